#include "common/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>
#include <vector>

namespace korvane {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs `task` on `io` and fails the test if it throws.
void spawn(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "task failed: " << ex.what();
      }
    }
  });
}

// Runs the loop until it has no more work; a bug that leaves a coroutine waiting forever
// makes the test fail after a while instead of hanging it.
void run(asio::io_context& io) {
  io.restart();
  io.run_for(5s);
}

// Lets every ready handler run once more, so that waiting coroutines reach their co_await.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, HandsOffInFifoOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> events;

  // "a" takes the lock first, yields with it, and asks for it again after releasing:
  // the coroutines already queued ("b", then "c") must get it before "a" does again.
  auto worker = [&](std::string name, int rounds) -> asio::awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      co_await mutex.lock();
      events.push_back(name + " in");
      co_await yield_once();
      co_await yield_once();
      events.push_back(name + " out");
      mutex.unlock();
    }
  };
  spawn(io, worker("a", 2));
  spawn(io, worker("b", 1));
  spawn(io, worker("c", 1));
  run(io);

  const std::vector<std::string> expected = {"a in", "a out", "b in", "b out", "c in", "c out", "a in", "a out"};
  EXPECT_EQ(events, expected);
  EXPECT_FALSE(mutex.locked());
  EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(AsyncMutex, WaitersQueueWhileLocked) {
  asio::io_context io;
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  int acquired = 0;
  // Coroutine lambdas are named: their frames refer to the captures of the lambda object.
  auto acquire = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.scoped_lock();
    ++acquired;
  };
  spawn(io, acquire());
  spawn(io, acquire());
  io.restart();
  io.poll();
  EXPECT_EQ(acquired, 0);
  EXPECT_EQ(mutex.waiting(), 2u);

  mutex.unlock();  // hands over to the first waiter; the lock never becomes free in between
  EXPECT_TRUE(mutex.locked());
  EXPECT_FALSE(mutex.try_lock());
  run(io);
  EXPECT_EQ(acquired, 2);
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, GuardReleasesOnScopeExitMoveAndRelease) {
  asio::io_context io;
  AsyncMutex mutex;
  auto task = [&]() -> asio::awaitable<void> {
    {
      auto guard = co_await mutex.scoped_lock();
      EXPECT_TRUE(guard.owns_lock());
      EXPECT_TRUE(mutex.locked());
    }
    EXPECT_FALSE(mutex.locked());

    auto first = co_await mutex.scoped_lock();
    AsyncLockGuard moved(std::move(first));
    EXPECT_FALSE(first.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    first.release();  // a moved-from guard holds nothing to release
    EXPECT_TRUE(mutex.locked());

    AsyncLockGuard assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(mutex.locked());
    assigned.release();
    EXPECT_FALSE(assigned.owns_lock());
    EXPECT_FALSE(mutex.locked());
    assigned.release();
    EXPECT_FALSE(mutex.locked());

    // Assigning over a guard that holds a lock releases that lock.
    AsyncMutex other;
    auto holder = co_await mutex.scoped_lock();
    holder = co_await other.scoped_lock();
    EXPECT_FALSE(mutex.locked());
    EXPECT_TRUE(other.locked());
  };
  spawn(io, task());
  run(io);
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncEvent, SetClearWait) {
  asio::io_context io;
  AsyncEvent event(io.get_executor());
  EXPECT_FALSE(event.is_set());
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await event.wait();
    ++woken;
  };
  for (int i = 0; i < 3; ++i) spawn(io, waiter());
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 0);

  event.set();
  EXPECT_TRUE(event.is_set());
  run(io);
  EXPECT_EQ(woken, 3);

  // While set, wait() returns at once; after clear() it blocks again.
  spawn(io, waiter());
  run(io);
  EXPECT_EQ(woken, 4);

  event.clear();
  EXPECT_FALSE(event.is_set());
  spawn(io, waiter());
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 4);
  event.set();
  run(io);
  EXPECT_EQ(woken, 5);

  AsyncEvent initially_set(io.get_executor(), true);
  EXPECT_TRUE(initially_set.is_set());
}

TEST(AsyncEvent, WaiterWokenBySetReturnsEvenIfClearedBeforeItResumes) {
  asio::io_context io;
  AsyncEvent event(io.get_executor());
  bool returned = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await event.wait();
    returned = true;
  };
  spawn(io, waiter());
  io.restart();
  io.poll();
  ASSERT_FALSE(returned);

  event.set();
  event.clear();  // runs before the waiter's completion is dispatched
  run(io);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(event.is_set());
}

TEST(AsyncEvent, WaitCanBeCancelledByATimer) {
  asio::io_context io;
  AsyncEvent event(io.get_executor());
  bool timed_out = false;
  bool other_woken = false;

  // A second waiter without deadline must not be disturbed by the first one's cancellation.
  auto patient = [&]() -> asio::awaitable<void> {
    co_await event.wait();
    other_woken = true;
  };
  auto hurried = [&]() -> asio::awaitable<void> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, 5ms);
    auto result = co_await (event.wait() || deadline.async_wait(asio::use_awaitable));
    timed_out = result.index() == 1;
    EXPECT_FALSE(other_woken);

    // The event still works after a cancelled wait.
    asio::steady_timer later(co_await asio::this_coro::executor, 5ms);
    co_await later.async_wait(asio::use_awaitable);
    event.set();
    asio::steady_timer long_deadline(co_await asio::this_coro::executor, 10s);
    auto second = co_await (event.wait() || long_deadline.async_wait(asio::use_awaitable));
    EXPECT_EQ(second.index(), 0u);
  };
  spawn(io, patient());
  spawn(io, hurried());
  run(io);
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(other_woken);
}

TEST(AsyncEvent, SetWinsOverADeadline) {
  asio::io_context io;
  AsyncEvent event(io.get_executor());
  std::size_t winner = 99;
  auto waiter = [&]() -> asio::awaitable<void> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, 10s);
    auto result = co_await (event.wait() || deadline.async_wait(asio::use_awaitable));
    winner = result.index();
  };
  auto setter = [&]() -> asio::awaitable<void> {
    co_await yield_once();
    event.set();
  };
  spawn(io, waiter());
  spawn(io, setter());
  run(io);
  EXPECT_EQ(winner, 0u);
}

}  // namespace
}  // namespace korvane
