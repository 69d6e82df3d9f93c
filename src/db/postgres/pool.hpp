// A pool of at most `size` PostgreSQL connections, opened on demand and kept for reuse.
//
// acquire() hands out an idle connection, opens a new one while fewer than `size` are
// open, and otherwise waits: waiters are served strictly in the order they came (a
// released connection goes straight to the longest waiter). A connection that cannot be
// reused (broken, retired, still inside a transaction) is closed when its lease ends, and
// its place goes to the next waiter, who opens a new one; an idle connection the server
// has ended meanwhile (restart, pg_terminate_backend) is noticed on acquire and replaced.
// The pool must outlive its leases and waiters. Everything runs on one event-loop thread.
#pragma once

#include "db/postgres/connection.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace korvane::db::postgres {

class Pool;

// One connection borrowed from the pool; returned when destroyed.
class Lease {
 public:
  Lease(Lease&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  friend class Pool;
  Lease(Pool& pool, std::unique_ptr<Connection> connection) : pool_(&pool), connection_(std::move(connection)) {}

  Pool* pool_;
  std::unique_ptr<Connection> connection_;
};

class Pool {
 public:
  // Throws std::invalid_argument for a size of 0.
  Pool(ConnectionSettings settings, std::size_t size);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Throws what Connection::connect throws when a new connection cannot be opened.
  asio::awaitable<Lease> acquire();

  std::size_t size() const { return size_; }
  std::size_t open() const { return open_; }  // connections open or being opened
  std::size_t idle() const { return idle_.size(); }
  std::size_t waiting() const { return waiters_.size(); }
  const ConnectionSettings& settings() const { return settings_; }

 private:
  friend class Lease;

  // What a waiter is handed: a connection, or (null) a free place to open one in.
  using Handoff = std::unique_ptr<Connection>;
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(Handoff)> resume;
  };

  asio::awaitable<Handoff> wait_turn();
  void hand_over(Handoff handoff);
  void release(std::unique_ptr<Connection> connection);
  void give_up_place();

  ConnectionSettings settings_;
  std::size_t size_;
  std::size_t open_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::deque<Waiter> waiters_;
};

}  // namespace korvane::db::postgres
