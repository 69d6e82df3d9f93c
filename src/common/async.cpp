/*
 * Implements cooperative locking and signalling for coroutines. AsyncMutex parks each blocked
 * lock() as a handler in a FIFO queue, and unlock() posts the first one. AsyncEvent parks its
 * waiters on one timer that never expires, and set() cancels that timer to wake them all.
 */
#include "common/async.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& other) noexcept {
  if (this != &other) {
    // Any mutex this guard already holds is unlocked before it takes over the other guard's mutex.
    release();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncLockGuard::release() {
  // The pointer is cleared before unlocking, so a second release() or the destructor afterwards
  // does nothing.
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
}

bool AsyncMutex::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<void> AsyncMutex::lock() {
  if (try_lock()) co_return;
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this, &executor](auto handler) {
        waiters_.push_back(Waiter{executor, std::move(handler)});
      },
      asio::use_awaitable);
  // Ownership was handed over by unlock(); locked_ stayed true.
}

asio::awaitable<AsyncLockGuard> AsyncMutex::scoped_lock() {
  co_await lock();
  co_return AsyncLockGuard(*this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes to the oldest waiter with locked_ left true, so a try_lock() between this
  // post and that waiter's resumption still fails.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  asio::post(next.executor, [resume = std::move(next.resume)]() mutable { std::move(resume)(); });
}

AsyncEvent::AsyncEvent(asio::any_io_executor executor, bool initially_set)
    : set_(initially_set), timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void AsyncEvent::set() {
  set_ = true;
  ++generation_;
  timer_.cancel();
}

asio::awaitable<void> AsyncEvent::wait() {
  const auto generation = generation_;
  while (!set_ && generation == generation_) {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The timer waits until time_point::max(), so normally only a cancellation completes it.
    if (ec != asio::error::operation_aborted) continue;
    // Either set() woke us, or our own wait was cancelled from outside (a deadline).
    if (set_ || generation != generation_) break;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace korvane
