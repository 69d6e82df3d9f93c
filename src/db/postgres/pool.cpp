/*
 * Lends connections from a bounded pool. open_ counts connections in use, idle or being opened.
 * acquire reuses the most recently idle live connection, opens one while open_ is below size_, or
 * else queues. release and give_up_place pass a connection or a free place to the front waiter
 * through hand_over.
 */
#include "db/postgres/pool.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace korvane::db::postgres {

Lease::~Lease() {
  if (pool_ != nullptr && connection_) pool_->release(std::move(connection_));
}

Pool::Pool(ConnectionSettings settings, std::size_t size) : settings_(std::move(settings)), size_(size) {
  if (size_ == 0) throw std::invalid_argument("a connection pool needs a size of at least 1");
}

Pool::~Pool() = default;

asio::awaitable<Lease> Pool::acquire() {
  // Idle connections are taken only while nobody waits, so a newcomer cannot jump the queue; each
  // dead one found lowers open_ before the next is tried.
  while (waiters_.empty() && !idle_.empty()) {
    std::unique_ptr<Connection> connection = std::move(idle_.back());  // the most recently used
    idle_.pop_back();
    if (connection->still_open()) co_return Lease(*this, std::move(connection));
    --open_;
  }
  Handoff handoff;
  if (waiters_.empty() && open_ < size_) {
    ++open_;  // this place is ours: open a connection in it
  } else {
    // A connection handed over was checked on its release a moment ago.
    handoff = co_await wait_turn();
  }
  if (handoff) co_return Lease(*this, std::move(handoff));
  try {
    co_return Lease(*this, co_await Connection::connect(settings_));
  } catch (...) {
    // A failed connect frees its place: the front waiter gets it, or open_ drops back.
    give_up_place();
    throw;
  }
}

asio::awaitable<Pool::Handoff> Pool::wait_turn() {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Handoff)>(
      [this, &executor](auto handler) {
        waiters_.push_back(Waiter{executor, std::move(handler)});
      },
      asio::use_awaitable);
}

void Pool::hand_over(Handoff handoff) {
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  // Resumption is posted rather than called, so the waiter continues on its own executor after
  // release has returned.
  asio::post(next.executor, [resume = std::move(next.resume), handoff = std::move(handoff)]() mutable {
    std::move(resume)(std::move(handoff));
  });
}

void Pool::release(std::unique_ptr<Connection> connection) {
  if (!connection->reusable()) {
    connection.reset();
    give_up_place();
    return;
  }
  if (!waiters_.empty()) {
    hand_over(std::move(connection));
  } else {
    idle_.push_back(std::move(connection));
  }
}

void Pool::give_up_place() {
  if (!waiters_.empty()) {
    hand_over(nullptr);
  } else {
    --open_;
  }
}

}  // namespace korvane::db::postgres
