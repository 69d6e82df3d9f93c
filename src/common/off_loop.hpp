// Work that would stall the event loop (reading a whole ride log, summarising it) runs on
// a thread pool; the calling coroutine waits for it and resumes on its own executor with
// the result or the failure, while the loop serves everyone else.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvane {

// Runs `work()` on `pool`. The work must not touch state of the loop thread (database
// sessions, the riders map): it gets what it needs by value and hands back its result.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_off_loop(boost::asio::thread_pool& pool, Work work) {
  using Result = std::invoke_result_t<Work&>;
  namespace asio = boost::asio;
  if constexpr (std::is_void_v<Result>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&pool, &work](auto handler) {
          auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool, [&work, handler = std::move(handler), guard = std::move(guard)]() mutable {
            std::exception_ptr failure;
            try {
              work();
            } catch (...) {
              failure = std::current_exception();
            }
            auto loop = guard.get_executor();
            asio::post(loop, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
            guard.reset();
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<Result> result;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&pool, &work, &result](auto handler) {
          auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool, [&work, &result, handler = std::move(handler), guard = std::move(guard)]() mutable {
            std::exception_ptr failure;
            try {
              result.emplace(work());
            } catch (...) {
              failure = std::current_exception();
            }
            auto loop = guard.get_executor();
            asio::post(loop, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
            guard.reset();
          });
        },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace korvane
