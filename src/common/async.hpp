// Coroutine synchronisation for the one event-loop thread. These types order coroutines
// across their co_await points; they are not thread-safe and need not be, because every
// coroutine runs on the same io_context thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <utility>

namespace korvane {

namespace asio = boost::asio;

class AsyncMutex;

// Releases the mutex it holds when destroyed; movable, not copyable.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit AsyncLockGuard(AsyncMutex& mutex) : mutex_(&mutex) {}
  AsyncLockGuard(AsyncLockGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept;
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { release(); }

  void release();
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  AsyncMutex* mutex_ = nullptr;
};

// A FIFO mutex for coroutines. An unlock hands ownership straight to the longest waiter,
// so a coroutine that keeps re-locking cannot starve the others.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  bool try_lock();
  asio::awaitable<void> lock();
  asio::awaitable<AsyncLockGuard> scoped_lock();
  void unlock();

  bool locked() const { return locked_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    asio::any_io_executor executor;  // where the waiting coroutine resumes
    asio::any_completion_handler<void()> resume;
  };
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

// A manual-reset event: wait() returns at once while set and otherwise until set() is
// called. Waiting honours per-operation cancellation (e.g. awaitable operators with a
// timer), so an event can be waited for with a deadline.
class AsyncEvent {
 public:
  explicit AsyncEvent(asio::any_io_executor executor, bool initially_set = false);

  void set();
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  asio::awaitable<void> wait();

 private:
  bool set_;
  unsigned long generation_ = 0;  // bumped by set(): a waiter woken by it returns even
                                  // when clear() ran before the waiter resumed
  asio::steady_timer timer_;
};

}  // namespace korvane
