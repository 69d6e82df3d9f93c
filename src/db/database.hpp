// The SQLite database of the process and its units of work.
//
// One `Database` per process, opened from the `database_url` setting. A `Session` is one
// unit of work (request, WebSocket operation, background step) on its own pooled
// connection. Reads run in autocommit. Writing needs `co_await session.begin_write()`
// first: it waits for the process-wide writer gate (FIFO) and then begins an immediate
// transaction, so two coroutines of this process never meet SQLITE_BUSY, and a write
// transaction may span network awaits. `commit()` / `rollback()` end the transaction and
// open the gate; a destroyed session rolls back. A writing statement outside a write
// transaction throws std::logic_error. Never await a lock or another task's progress while
// holding a write transaction: that task may be waiting for the gate (so a coroutine holds
// at most one write transaction at a time).
//
// Statements take bound parameters only. Date-times are bound as UTC text
// "YYYY-MM-DD HH:MM:SS.ffffff" and read back with or without the fraction (rows filled by
// CURRENT_TIMESTAMP have none). Everything here runs on the one event-loop thread.
#pragma once

#include "common/async.hpp"
#include "common/iso_time.hpp"
#include "common/json_text.hpp"
#include "common/metrics.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3_stmt;

namespace korvane::db {

// A failed database call. `code()` is SQLite's extended result code; a PostgreSQL error
// carries the nearest SQLite code (each kind of constraint maps to its own) and, in
// `sqlstate()`, its five-character SQLSTATE ("23505"); empty for SQLite.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code, std::string sqlstate = {})
      : std::runtime_error(message), code_(code), sqlstate_(std::move(sqlstate)) {}
  int code() const { return code_; }
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  int code_;
  std::string sqlstate_;
};

// A constraint violation (uniqueness, primary key, NOT NULL). The statement failed and
// changed nothing; on SQLite the write transaction stays open, so the caller may go on or
// undo a few earlier statements with a Savepoint.
class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  bool unique_violation() const;  // a UNIQUE constraint or a PRIMARY KEY
};

// The file a `database_url` names: a plain path, "sqlite:///path" (relative to the working
// directory) or "sqlite:////abs/path", optionally driver-qualified ("sqlite+aiosqlite:///").
// A query part ("?...") carries driver options and is ignored. In-memory databases
// ("sqlite://", ":memory:") are refused: every unit of work has its own connection, and
// each connection would see a database of its own. PostgreSQL URLs (database_url.hpp) are
// refused too: the server's units of work do not run on PostgreSQL yet. Throws
// std::invalid_argument; its text shows the URL without its password.
std::filesystem::path database_path(const std::string& database_url);

// One bound parameter: NULL, an integer, a double or text.
class Value {
 public:
  Value() = default;
  Value(std::nullopt_t) {}
  Value(std::nullptr_t) {}
  Value(std::string text) : data_(std::move(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(const char* text) : data_(std::string(text)) {}
  template <std::integral T>
  Value(T number) : data_(to_int64(number)) {}
  template <std::floating_point T>
  Value(T number) : data_(static_cast<double>(number)) {}
  Value(UtcTime time);
  template <class T>
    requires std::constructible_from<Value, const T&>
  Value(const std::optional<T>& value) {
    if (value) *this = Value(*value);
  }

  // A JSON document would otherwise convert implicitly through one of its own conversion
  // operators; JSON columns take their text from Value::json (compact).
  Value(const Json&) = delete;
  static Value json(const Json& document);
  static Value json(const std::optional<Json>& document);

  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  const std::variant<std::monostate, std::int64_t, double, std::string>& data() const { return data_; }

 private:
  template <std::integral T>
  static std::int64_t to_int64(T number) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (number > static_cast<T>(INT64_MAX)) throw std::out_of_range("integer too large for the database");
    }
    return static_cast<std::int64_t>(number);
  }

  std::variant<std::monostate, std::int64_t, double, std::string> data_;
};

template <class T>
concept Bindable = std::constructible_from<Value, const T&>;

// A list of texts bound as one parameter and compared with `column + kInTextList`
// ("x IN (SELECT value FROM json_each(?))"): a bulk statement stays at one bound value
// however many rows it names.
inline const std::string kInTextList = " IN (SELECT value FROM json_each(?))";
template <class Texts>
Value text_list(const Texts& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(text);
  return Value::json(list);
}

// The current row of a running statement; valid until the statement steps again.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

  int size() const;
  bool is_null(int column) const;
  std::string_view column_name(int column) const;
  // The type the table definition declares for the column ("DATETIME", "JSON", ...); empty
  // for an expression.
  std::string_view declared_type(int column) const;
  // How the value of the current row is stored.
  enum class Storage { Null, Integer, Float, Text, Blob };
  Storage storage(int column) const;

  // T: std::string, std::int64_t, int, double, bool, UtcTime, Json, or std::optional of
  // one of them (NULL gives no value). NULL read as a non-optional throws DatabaseError.
  template <class T>
  T get(int column) const {
    if constexpr (is_optional<T>::value) {
      if (is_null(column)) return std::nullopt;
      return get<typename T::value_type>(column);
    } else {
      require_value(column);
      T value{};
      read(column, value);
      return value;
    }
  }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  void require_value(int column) const;
  void read(int column, std::string& out) const;
  void read(int column, std::int64_t& out) const;
  void read(int column, int& out) const;
  void read(int column, double& out) const;
  void read(int column, bool& out) const;
  void read(int column, UtcTime& out) const;
  void read(int column, Json& out) const;

  sqlite3_stmt* statement_;
};

class Connection;
class Database;
class Session;

// A prepared statement, borrowed from a connection's cache or owned; reset (and returned
// or finalized) when destroyed.
class StatementHandle {
 public:
  StatementHandle(sqlite3_stmt* statement, bool* lease) : statement_(statement), lease_(lease) {}
  StatementHandle(StatementHandle&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)), lease_(std::exchange(other.lease_, nullptr)) {}
  StatementHandle& operator=(StatementHandle&&) = delete;
  StatementHandle(const StatementHandle&) = delete;
  ~StatementHandle();

  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
  bool* lease_;  // the cache entry's in-use flag; null for a statement owned outright
};

// The rows of one query, read lazily: `for (const Row& row : session.query(...))`.
// Must not outlive its session.
class Rows {
 public:
  Rows(Session& session, StatementHandle statement) : session_(&session), statement_(std::move(statement)) {}

  // Steps to the next row; no value when the statement is done.
  std::optional<Row> next();

  class Iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    explicit Iterator(Rows* rows) : rows_(rows) { advance(); }
    const Row& operator*() const { return *row_; }
    const Row* operator->() const { return &*row_; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(std::default_sentinel_t) const { return !row_.has_value(); }

   private:
    void advance() { row_ = rows_->next(); }
    Rows* rows_;
    std::optional<Row> row_;
  };
  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  Session* session_;
  StatementHandle statement_;
  bool done_ = false;
};

// One unit of work on one pooled connection. Movable (not while it has live Rows), not
// copyable.
class Session {
 public:
  explicit Session(Database& database);
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  ~Session();

  // Waits for the writer gate and begins an immediate transaction; a no-op inside one.
  // Throws DatabaseError when the transaction cannot begin, and after a statement error
  // that made SQLite roll the transaction back, until rollback() acknowledges it.
  asio::awaitable<void> begin_write();
  bool in_write_transaction() const { return in_write_; }

  // One consistent view for a series of reads (an export made beside a running server):
  // commits of other connections after begin_read() stay unseen until end_read(). Writes
  // (begin_write) are refused meanwhile; a destroyed session ends the view.
  void begin_read();
  void end_read();
  bool in_read_transaction() const { return in_read_; }

  // Commits the write transaction (a no-op outside one) and opens the gate. When the
  // commit fails, the transaction is rolled back, the gate opened, and the error thrown.
  void commit();
  // Rolls the write transaction back (a no-op outside one) and opens the gate.
  void rollback();

  // A condition that the unit of work's durable output depends on, such as "the account
  // this request works for still exists". commit() runs it for GuardPoint::Commit inside
  // the write transaction, just before COMMIT (the writer gate is held, so no other write
  // can slip in between); when it throws, the transaction is rolled back and the error
  // propagates. Work that writes files calls check_before_file_write() right before
  // writing them (GuardPoint::FileWrite). Setting another guard replaces the first; an
  // empty function removes it.
  enum class GuardPoint { Commit, FileWrite };
  using Guard = std::function<void(Session&, GuardPoint)>;
  void set_commit_guard(Guard guard) { commit_guard_ = std::move(guard); }
  void check_before_file_write() {
    if (commit_guard_) commit_guard_(*this, GuardPoint::FileWrite);
  }

  // Runs one statement to its end; returns the number of rows an INSERT, UPDATE or DELETE
  // changed (0 for a query). Parameters bind in the order of their first appearance
  // ("?", ":name"); their count must match.
  template <Bindable... Args>
  std::int64_t execute(std::string_view sql, const Args&... args) {
    const Value values[] = {Value(), Value(args)...};
    return execute(sql, std::span<const Value>(values + 1, sizeof...(Args)));
  }
  std::int64_t execute(std::string_view sql, std::span<const Value> params);

  // Runs one statement and returns its rows, read lazily.
  template <Bindable... Args>
  Rows query(std::string_view sql, const Args&... args) {
    const Value values[] = {Value(), Value(args)...};
    return query(sql, std::span<const Value>(values + 1, sizeof...(Args)));
  }
  Rows query(std::string_view sql, std::span<const Value> params);

  // The first column of the first row, if there is a row (its value may be an empty
  // optional when T is an optional and the value is NULL).
  template <class T, Bindable... Args>
  std::optional<T> scalar(std::string_view sql, const Args&... args) {
    Rows rows = query(sql, args...);
    std::optional<Row> row = rows.next();
    if (!row) return std::nullopt;
    return row->get<T>(0);
  }

  Database& database() const { return *database_; }

 private:
  friend class Rows;
  friend class Savepoint;

  StatementHandle prepare(std::string_view sql, std::span<const Value> params);
  // Called after a failed step: notices a transaction that SQLite rolled back by itself.
  void after_error();
  void run(std::string_view sql);  // transaction control, no parameters
  void end_transaction();

  Database* database_;
  std::unique_ptr<Connection> connection_;
  AsyncLockGuard gate_;
  Guard commit_guard_;
  bool in_write_ = false;
  bool in_read_ = false;
  bool aborted_ = false;           // SQLite rolled the transaction back after an error
  std::uint64_t transaction_ = 0;  // counts write transactions, so stale savepoints no-op
  std::uint64_t next_savepoint_ = 0;
};

// A nested transaction inside a session's write transaction: RELEASE keeps its changes,
// rollback() undoes only them. Destroyed without release() it rolls back.
class Savepoint {
 public:
  explicit Savepoint(Session& session);  // std::logic_error outside a write transaction
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  void release();
  void rollback();

 private:
  bool active() const;

  Session& session_;
  std::string name_;
  std::uint64_t transaction_;
  bool ended_ = false;
};

// The process's database: connection pool and writer gate. Sessions must not outlive it.
// Buckets of the wait to begin a write, in seconds.
inline constexpr double kWriteWaitBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                              0.025,  0.05,    0.1,    0.25,  0.5,   1.0,   5.0};

class Database {
 public:
  // Opens (creating if needed) the file that `database_url` names and checks that it can
  // be used; throws std::invalid_argument for a bad URL and DatabaseError otherwise.
  explicit Database(const std::string& database_url);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Session session() { return Session(*this); }
  const std::filesystem::path& path() const { return path_; }
  AsyncMutex& writer_gate() { return writer_gate_; }
  // Seconds each begin_write waited for the writer gate and SQLite's write lock.
  const metrics::Histogram& write_wait() const { return write_wait_; }

 private:
  friend class Session;

  std::unique_ptr<Connection> acquire();
  void release(std::unique_ptr<Connection> connection);

  std::filesystem::path path_;
  AsyncMutex writer_gate_;
  metrics::Histogram write_wait_{kWriteWaitBounds};
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace korvane::db
