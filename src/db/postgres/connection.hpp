// One connection to a PostgreSQL server, driven by the event loop
// (see docs/architecture.md#the-postgresql-driver for the design and why).
//
// libpq runs non-blocking; a coroutine that issues a statement waits on the connection's
// socket through an asio descriptor that watches but never owns it (released, not closed,
// before PQfinish). Host names are looked up by asio's resolver before libpq connects, and
// handed to it as `hostaddr`: libpq's own lookup would block the loop.
//
// Every connection sets its session up the same way: time zone UTC, DateStyle ISO,
// extra_float_digits 3, client encoding UTF-8, the statement time-out. Statements are
// prepared once per connection (up to 256 texts) and run by name afterwards.
//
// Time-outs: connecting (lookup included) must finish within the connect time-out. The
// server ends a statement past the statement time-out (SQLSTATE 57014; the connection
// stays usable); a server that does not answer at all is given up on after the statement
// time-out plus the connect time-out, and the connection closed.
//
// A connection whose statement was cut short (lost connection, the client-side time-out,
// a cancelled coroutine) is broken: it refuses further statements and the pool drops it.
// One statement at a time per connection. Everything here runs on one event-loop thread.
#pragma once

#include "db/database.hpp"
#include "db/database_url.hpp"
#include "db/postgres/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

struct pg_conn;

namespace korvane::db::postgres {

struct ConnectionSettings {
  PostgresUrl url;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds statement_timeout{30000};  // 0: none
};

class Connection {
 public:
  // Connects within settings.connect_timeout. Throws DatabaseError (code SQLITE_CANTOPEN,
  // SQLSTATE 08001 for the time-out, 08006 or the server's for a refusal) whose text names
  // the URL in its redacted form and never holds the password.
  static asio::awaitable<std::unique_ptr<Connection>> connect(const ConnectionSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement and returns its rows. Parameters: "?", ":name" or "$n"
  // (statement_text.hpp); their count must match (std::logic_error otherwise). A failed
  // statement throws IntegrityError for a constraint, DatabaseError otherwise; inside a
  // transaction it leaves the transaction failed (PostgreSQL undoes nothing by itself,
  // but runs nothing more until the transaction is rolled back, fully or to a savepoint).
  template <Bindable... Args>
  asio::awaitable<Result> query(std::string sql, const Args&... args) {
    return query_values(std::move(sql), std::vector<Value>{Value(args)...});
  }
  asio::awaitable<Result> query_values(std::string sql, std::vector<Value> params);

  // As query; returns the rows an INSERT, UPDATE or DELETE changed.
  template <Bindable... Args>
  asio::awaitable<std::int64_t> execute(std::string sql, const Args&... args) {
    return execute_values(std::move(sql), std::vector<Value>{Value(args)...});
  }
  asio::awaitable<std::int64_t> execute_values(std::string sql, std::vector<Value> params);

  // Runs statements without parameters through the simple protocol (transaction control,
  // SET, DDL; several separated by ";" run as one implicit transaction). Returns the last
  // statement's result.
  asio::awaitable<Result> run(std::string sql);

  // False once the connection cannot be used any more (see above), or the server ended it.
  bool usable() const { return !broken_; }
  // Inside BEGIN ... COMMIT (also a failed one).
  bool in_transaction() const;
  // Fit to hand to the next unit of work: usable, not retired, outside any transaction.
  bool reusable() const;
  // Marks the connection as not to be reused: closing it is the way to undo its session
  // state (an open transaction, a session advisory lock).
  void retire() { retired_ = true; }

  // Checks, without waiting, that the server has not ended an idle connection (a server
  // shutting down, pg_terminate_backend): it then has said so on the socket.
  bool still_open();

  int backend_pid() const;

 private:
  struct Prepared {
    std::string name;  // empty: not cached, run unnamed
    std::string text;  // with $n parameters
    int parameters = 0;
    bool ready = false;  // PQprepare done on this connection
  };
  class Socket;

  Connection(asio::any_io_executor executor, const ConnectionSettings& settings);

  static void on_notice(void* self, const pg_result* notice);

  // What the deadline timer bounds now: nothing, connecting, or a statement.
  enum class Limit { None, Connect, Statement };

  asio::awaitable<void> open();
  asio::awaitable<Result> statement(const std::string& sql, std::span<const Value> params);
  // Sends what libpq has queued and collects the results of the command sent; throws the
  // first error after the last result is in.
  asio::awaitable<Result> finish_command(std::string_view sql);
  void arm(Limit limit);
  std::chrono::milliseconds limit_duration() const;
  [[noreturn]] void fail_deadline();
  // Waits until `descriptor` is ready, or throws when the deadline passes first.
  asio::awaitable<void> wait(asio::posix::stream_descriptor& descriptor, asio::posix::descriptor_base::wait_type type);
  // True when readable, false when writable.
  asio::awaitable<bool> wait_writable_or_readable();
  // The cache entry for `sql`, or `uncached` filled in when the cache is full.
  Prepared& prepared_for(const std::string& sql, Prepared& uncached);
  [[noreturn]] void fail_connection(const std::string& what);
  std::string scrubbed(std::string text) const;

  asio::any_io_executor executor_;
  ConnectionSettings settings_;
  pg_conn* conn_ = nullptr;
  std::unique_ptr<Socket> socket_;
  asio::steady_timer deadline_;
  Limit limit_ = Limit::None;
  std::unordered_map<std::string, Prepared> prepared_;
  bool busy_ = false;
  bool broken_ = false;
  bool retired_ = false;
};

enum class Isolation { ReadCommitted, RepeatableRead, Serializable };

// BEGIN ... COMMIT on one connection. Destroyed while open, it retires the connection (the
// server rolls the transaction back when the connection closes): a destructor cannot wait
// for a ROLLBACK.
class Transaction {
 public:
  static asio::awaitable<Transaction> begin(Connection& connection, Isolation isolation = Isolation::ReadCommitted);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Throws DatabaseError when the server did not commit: a statement of the transaction
  // failed (SQLITE_ABORT, SQLSTATE 25P02: PostgreSQL answers such a COMMIT with ROLLBACK),
  // a serialization failure (SQLITE_BUSY, 40001), or the connection was lost. The
  // transaction is over either way.
  asio::awaitable<void> commit();
  asio::awaitable<void> rollback();
  bool open() const { return connection_ != nullptr; }

  // Takes a transaction-scoped advisory lock (pg_advisory_xact_lock), waiting for it while
  // the loop serves everyone else; released by commit or rollback.
  asio::awaitable<void> lock_advisory(std::int64_t key);

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// A session-level advisory lock (pg_advisory_lock) on one connection: several server
// processes creating or upgrading one schema take it in turn. Destroyed without release()
// it retires the connection, whose closing releases the lock.
class AdvisoryLock {
 public:
  static asio::awaitable<AdvisoryLock> acquire(Connection& connection, std::int64_t key);
  AdvisoryLock(AdvisoryLock&& other) noexcept;
  AdvisoryLock& operator=(AdvisoryLock&&) = delete;
  ~AdvisoryLock();

  asio::awaitable<void> release();

 private:
  AdvisoryLock(Connection& connection, std::int64_t key) : connection_(&connection), key_(key) {}
  Connection* connection_;
  std::int64_t key_;
};

}  // namespace korvane::db::postgres
