/*
 * Opens the SQLite file that a database URL names, pools its connections, caches prepared
 * statements per connection, and runs units of work as sessions. A session takes a connection from
 * the Database's idle pool and prepares each statement through that connection's cache. It binds
 * Values and steps the statement through Rows, and Row reads the columns; each StatementHandle
 * hands its statement back to the cache when destroyed. Writes need begin_write(), which holds the
 * Database's writer gate until commit() or rollback(). The session's transaction counter lets
 * Savepoints tell whether their transaction is still the open one. A destroyed session ends its
 * read view or rolls back its write, then returns its connection to the pool.
 */
#include "db/database.hpp"

#include "db/database_url.hpp"

#include "common/json_read.hpp"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <unordered_map>

namespace korvane::db {

namespace {

// Connections kept open for reuse; more may be open at once while sessions overlap.
constexpr std::size_t kMaxIdleConnections = 8;
// Statements cached per connection. Statements built with a varying number of
// parameters (IN lists) would otherwise grow the cache without bound.
constexpr std::size_t kMaxCachedStatements = 256;
// Only another process (an admin command) can hold the write lock; wait for it a while.
constexpr int kBusyTimeoutMs = 5000;

// Reads the handle's most recent error, so it is called right after the failing call. The low byte
// of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE (2067) & 0xff is 19,
// SQLITE_CONSTRAINT, so every constraint kind becomes an IntegrityError.
[[noreturn]] void throw_error(sqlite3* handle, std::string_view sql) {
  const int code = sqlite3_extended_errcode(handle);
  std::string message = sqlite3_errmsg(handle);
  if (!sql.empty()) {
    message += " [SQL: ";
    message += sql;
    message += "]";
  }
  if ((code & 0xff) == SQLITE_CONSTRAINT) throw IntegrityError(message, code);
  throw DatabaseError(message, code);
}

// Checks the text that follows the first statement: "SELECT 1; " passes, while "SELECT 1; SELECT
// 2" fails. An empty range passes.
bool only_space_or_semicolons(const char* begin, const char* end) {
  for (const char* p = begin; p != end; ++p) {
    if (*p != ';' && std::isspace(static_cast<unsigned char>(*p)) == 0) return false;
  }
  return true;
}

// Positions are 1-based. SQLITE_TRANSIENT makes SQLite copy the text, so the Value need not
// outlive the binding.
void bind(sqlite3_stmt* statement, int index, const Value& value) {
  const int rc = std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(statement, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(statement, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(statement, index, v);
        } else {
          return sqlite3_bind_text64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
      },
      value.data());
  if (rc != SQLITE_OK) throw_error(sqlite3_db_handle(statement), sqlite3_sql(statement));
}

}  // namespace

// A non-empty SQLSTATE marks a PostgreSQL error. Otherwise the SQLite extended code separates
// UNIQUE and PRIMARY KEY from the other constraints, such as NOT NULL.
bool IntegrityError::unique_violation() const {
  if (!sqlstate().empty()) return sqlstate() == "23505";
  return code() == SQLITE_CONSTRAINT_UNIQUE || code() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

std::filesystem::path database_path(const std::string& database_url) {
  const auto refuse_memory = [] {
    throw std::invalid_argument("in-memory databases are not supported; name a database file");
  };
  if (database_url.empty() || database_url == ":memory:") refuse_memory();
  const auto separator = database_url.find("://");
  if (separator == std::string::npos) return database_url;

  if (is_postgres_url(database_url)) {
    throw std::invalid_argument("the server does not run on PostgreSQL yet (only its database driver is built): " +
                                redact_database_url(database_url));
  }
  const std::string_view scheme(database_url.data(), separator);
  // The size check demands a driver name after "sqlite+"; "sqlite+" alone is refused.
  const bool sqlite_scheme = scheme == "sqlite" || (scheme.starts_with("sqlite+") && scheme.size() > 7);
  if (!sqlite_scheme) throw std::invalid_argument("unsupported database URL: " + redact_database_url(database_url));

  std::string_view rest(database_url);
  rest.remove_prefix(separator + 3);
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty()) refuse_memory();
  if (rest.front() != '/') {
    throw std::invalid_argument("a database URL names no host: " + redact_database_url(database_url));
  }
  rest.remove_prefix(1);
  if (rest.empty() || rest == ":memory:") refuse_memory();
  return std::filesystem::path(rest);
}

// Bound as text in the database's date-time format, so it sorts and compares as text.
Value::Value(UtcTime time) : data_(iso_time::format_db(time)) {}

Value Value::json(const Json& document) { return Value(json_text::dump(document, json_text::Options{})); }

Value Value::json(const std::optional<Json>& document) { return document ? json(*document) : Value(); }

// ---------------------------------------------------------------------------------------
// Connection

class Connection {
 public:
  // NOMUTEX leaves out SQLite's per-connection locking, since everything runs on one thread. A
  // failed open can still allocate a handle, which is closed before throwing.
  explicit Connection(const std::filesystem::path& path) {
    const int rc = sqlite3_open_v2(path.c_str(), &handle_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
      sqlite3_close(handle_);
      throw DatabaseError("cannot open database " + path.string() + ": " + message, rc);
    }
    // Extended codes are what throw_error and unique_violation() tell constraint kinds by.
    sqlite3_extended_result_codes(handle_, 1);
    sqlite3_busy_timeout(handle_, kBusyTimeoutMs);
    try {
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA foreign_keys=OFF");
      exec("PRAGMA synchronous=FULL");
    } catch (...) {
      sqlite3_close(handle_);
      throw;
    }
  }

  ~Connection() {
    // Every cached statement is finalized before the close; sqlite3_close refuses a connection
    // with unfinalized statements.
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.statement);
    sqlite3_close(handle_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return handle_; }

  void exec(const char* sql) {
    if (sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw_error(handle_, sql);
  }

  // A cached statement is reused only while no one holds it. A nested query with the same SQL, run
  // while an outer Rows is still stepping, gets a fresh statement.
  StatementHandle prepare(std::string_view sql) {
    const std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end() && !it->second.in_use) {
      it->second.in_use = true;
      return StatementHandle(it->second.statement, &it->second.in_use);
    }
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           &tail) != SQLITE_OK) {
      throw_error(handle_, sql);
    }
    // SQL with nothing but whitespace or comments prepares to a null statement with SQLITE_OK.
    if (statement == nullptr) throw std::logic_error("no SQL statement in: " + key);
    if (!only_space_or_semicolons(tail, sql.data() + sql.size())) {
      sqlite3_finalize(statement);
      throw std::logic_error("one SQL statement per call: " + key);
    }
    // The cache is full, or its entry for this SQL is leased: the new statement gets no lease, so
    // its handle finalizes it.
    if (cache_.size() >= kMaxCachedStatements || cache_.contains(key)) return StatementHandle(statement, nullptr);
    auto& entry = cache_[key];
    entry = Cached{statement, true};
    return StatementHandle(statement, &entry.in_use);
  }

 private:
  // in_use is the lease flag that a StatementHandle clears when destroyed.
  struct Cached {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };

  sqlite3* handle_ = nullptr;
  std::unordered_map<std::string, Cached> cache_;  // node-based: in_use flags stay put
};

// Reset and cleared bindings let the next borrower start from the first row with no parameters
// left over. The statement is either handed back to the cache or finalized when owned outright.
StatementHandle::~StatementHandle() {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  if (lease_ != nullptr) {
    *lease_ = false;
  } else {
    sqlite3_finalize(statement_);
  }
}

// ---------------------------------------------------------------------------------------
// Row

int Row::size() const { return sqlite3_column_count(statement_); }

bool Row::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::string_view Row::column_name(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::string_view Row::declared_type(int column) const {
  const char* type = sqlite3_column_decltype(statement_, column);
  return type != nullptr ? std::string_view(type) : std::string_view();
}

// Reports how the current row's value is stored, which can differ from the declared column type.
Row::Storage Row::storage(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER: return Storage::Integer;
    case SQLITE_FLOAT: return Storage::Float;
    case SQLITE_TEXT: return Storage::Text;
    case SQLITE_BLOB: return Storage::Blob;
    default: return Storage::Null;
  }
}

// Row::get calls this for non-optional types: first the bounds check, then the NULL check.
void Row::require_value(int column) const {
  if (column < 0 || column >= size()) {
    throw std::out_of_range("no column " + std::to_string(column) + " in the result");
  }
  if (is_null(column)) {
    throw DatabaseError("unexpected NULL in column " + std::string(column_name(column)), SQLITE_MISMATCH);
  }
}

void Row::read(int column, std::string& out) const {
  // The text is fetched before its byte count, so the count matches the converted text. A null
  // pointer gives an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) {
    out.clear();
    return;
  }
  out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

void Row::read(int column, std::int64_t& out) const { out = sqlite3_column_int64(statement_, column); }

void Row::read(int column, int& out) const { out = sqlite3_column_int(statement_, column); }

void Row::read(int column, double& out) const { out = sqlite3_column_double(statement_, column); }

void Row::read(int column, bool& out) const { out = sqlite3_column_int64(statement_, column) != 0; }

void Row::read(int column, UtcTime& out) const {
  std::string text;
  read(column, text);
  // Parsing accepts values with or without the fractional seconds.
  auto parsed = iso_time::parse_db(text);
  if (!parsed) {
    throw DatabaseError("invalid date-time '" + text + "' in column " + std::string(column_name(column)),
                        SQLITE_MISMATCH);
  }
  out = *parsed;
}

void Row::read(int column, Json& out) const {
  std::string text;
  read(column, text);
  try {
    out = json_read::parse(text);
  } catch (const json_read::ParseError& error) {
    throw DatabaseError("invalid JSON in column " + std::string(column_name(column)) + ": " + error.what(),
                        SQLITE_MISMATCH);
  }
}

// ---------------------------------------------------------------------------------------
// Rows

std::optional<Row> Rows::next() {
  // done_ stops any stepping after DONE or an error.
  if (done_) return std::nullopt;
  sqlite3_stmt* statement = statement_.get();
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return Row(statement);
  done_ = true;
  if (rc == SQLITE_DONE) return std::nullopt;
  // The handle and the SQL are taken first; after_error then settles the session's transaction
  // state, and the error is thrown.
  sqlite3* handle = sqlite3_db_handle(statement);
  const std::string sql = sqlite3_sql(statement);
  session_->after_error();
  throw_error(handle, sql);
}

// ---------------------------------------------------------------------------------------
// Session

Session::Session(Database& database) : database_(&database), connection_(database.acquire()) {}

// Flags are swapped out and connection_ is moved, so the moved-from destructor returns at once.
Session::Session(Session&& other) noexcept
    : database_(other.database_),
      connection_(std::move(other.connection_)),
      gate_(std::move(other.gate_)),
      commit_guard_(std::move(other.commit_guard_)),
      in_write_(std::exchange(other.in_write_, false)),
      in_read_(std::exchange(other.in_read_, false)),
      aborted_(std::exchange(other.aborted_, false)),
      transaction_(other.transaction_),
      next_savepoint_(other.next_savepoint_) {}

// A connection whose read view or rollback failed is closed here rather than pooled. Closing it
// ends any open transaction.
Session::~Session() {
  if (!connection_) return;
  if (in_read_) {
    try {
      end_read();
    } catch (...) {
      connection_.reset();  // closing the connection ends its read transaction
      return;
    }
  }
  if (in_write_) {
    try {
      rollback();
    } catch (...) {
      // The connection's state is unknown: close it rather than pool it.
      end_transaction();
      connection_.reset();
      return;
    }
  }
  database_->release(std::move(connection_));
}

// The gate guard moves into gate_ only after BEGIN IMMEDIATE succeeds. If BEGIN throws, the local
// guard opens the gate again. The measured wait covers the gate and SQLite's busy wait on another
// process's lock.
asio::awaitable<void> Session::begin_write() {
  if (aborted_) {
    throw DatabaseError("the transaction was rolled back after an error; roll the session back first", SQLITE_ABORT);
  }
  if (in_write_) co_return;
  if (in_read_) throw std::logic_error("a read view is open: end_read() before begin_write()");
  const auto waiting_since = std::chrono::steady_clock::now();
  AsyncLockGuard gate = co_await database_->writer_gate_.scoped_lock();
  run("BEGIN IMMEDIATE");
  database_->write_wait_.observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - waiting_since).count());
  gate_ = std::move(gate);
  in_write_ = true;
  // A new transaction number makes every Savepoint of an earlier transaction inactive.
  ++transaction_;
}

void Session::commit() {
  if (aborted_) {
    throw DatabaseError("the transaction was rolled back after an error; nothing was committed", SQLITE_ABORT);
  }
  if (!in_write_) return;
  try {
    // The guard runs inside the open transaction while the gate is held.
    if (commit_guard_) commit_guard_(*this, GuardPoint::Commit);
  } catch (...) {
    rollback();
    throw;
  }
  try {
    run("COMMIT");
  } catch (...) {
    // ROLLBACK goes through sqlite3_exec directly, so that a second failure neither throws over
    // the COMMIT error nor runs after_error. The transaction is over either way, so aborted_ is
    // cleared.
    if (in_write_ && sqlite3_get_autocommit(connection_->handle()) == 0) {
      sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    end_transaction();
    aborted_ = false;
    throw;
  }
  end_transaction();
}

void Session::rollback() {
  // Clearing aborted_ even outside a transaction is how a caller acknowledges an abort and can
  // begin_write() again.
  aborted_ = false;
  if (!in_write_) return;
  // SQLite may have rolled back on its own already; ROLLBACK then would fail.
  if (sqlite3_get_autocommit(connection_->handle()) == 0) {
    try {
      run("ROLLBACK");
    } catch (...) {
      end_transaction();
      throw;
    }
  }
  end_transaction();
}

void Session::begin_read() {
  if (in_write_ || in_read_) throw std::logic_error("begin_read() inside a transaction");
  // BEGIN DEFERRED takes no snapshot yet; the count query that follows makes it read, which fixes
  // the snapshot.
  run("BEGIN DEFERRED");
  in_read_ = true;
  // A deferred transaction takes its snapshot at its first read.
  try {
    run("SELECT COUNT(*) FROM sqlite_master");
  } catch (...) {
    end_read();
    throw;
  }
}

void Session::end_read() {
  if (!in_read_) return;
  // The flag is cleared before ROLLBACK, so a failing ROLLBACK does not leave a read view marked
  // as open.
  in_read_ = false;
  if (sqlite3_get_autocommit(connection_->handle()) == 0) run("ROLLBACK");
}

void Session::end_transaction() {
  in_write_ = false;
  gate_.release();
}

void Session::after_error() {
  // Autocommit on means no transaction is open on the connection.
  if (in_write_ && sqlite3_get_autocommit(connection_->handle()) != 0) {
    // SQLite ended the transaction itself (I/O error, full disk): its earlier writes are
    // gone, so a later commit must not report success.
    end_transaction();
    aborted_ = true;
  }
}

void Session::run(std::string_view sql) {
  // The copy gives sqlite3_exec the null-terminated text it needs.
  const std::string text(sql);
  if (sqlite3_exec(connection_->handle(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3* handle = connection_->handle();
    after_error();
    throw_error(handle, sql);
  }
}

StatementHandle Session::prepare(std::string_view sql, std::span<const Value> params) {
  if (!connection_) throw std::logic_error("the session was moved from");
  StatementHandle statement = connection_->prepare(sql);
  // A writing statement is refused outside a write transaction, so every write waits for the
  // writer gate.
  if (!in_write_ && sqlite3_stmt_readonly(statement.get()) == 0) {
    throw std::logic_error("a writing statement needs begin_write() first: " + std::string(sql));
  }
  // SQLite counts the largest parameter index, and a repeated ":name" counts once. "?1, ?3"
  // expects 3.
  const int expected = sqlite3_bind_parameter_count(statement.get());
  if (static_cast<std::size_t>(expected) != params.size()) {
    throw std::logic_error("statement takes " + std::to_string(expected) + " parameters, got " +
                           std::to_string(params.size()) + ": " + std::string(sql));
  }
  for (std::size_t i = 0; i < params.size(); ++i) bind(statement.get(), static_cast<int>(i + 1), params[i]);
  return statement;
}

std::int64_t Session::execute(std::string_view sql, std::span<const Value> params) {
  StatementHandle statement = prepare(sql, params);
  // sqlite3_changes64 reports the last finished INSERT, UPDATE or DELETE. For a read-only
  // statement that count would belong to an earlier statement, so 0 is returned instead.
  const bool writes = sqlite3_stmt_readonly(statement.get()) == 0;
  Rows rows(*this, std::move(statement));
  while (rows.next()) {
  }
  return writes ? sqlite3_changes64(connection_->handle()) : 0;
}

Rows Session::query(std::string_view sql, std::span<const Value> params) { return Rows(*this, prepare(sql, params)); }

// ---------------------------------------------------------------------------------------
// Savepoint

Savepoint::Savepoint(Session& session) : session_(session), transaction_(session.transaction_) {
  // Names count up per session (sp_1, sp_2, ...), so nested savepoints never share a name.
  if (!session.in_write_) throw std::logic_error("a savepoint needs a write transaction");
  name_ = "sp_" + std::to_string(++session.next_savepoint_);
  session_.run("SAVEPOINT " + name_);
}

Savepoint::~Savepoint() {
  // A savepoint whose transaction has already ended is left alone.
  if (ended_ || !active()) return;
  try {
    rollback();
  } catch (...) {
    // Destruction must not throw; the enclosing transaction reports the failure.
  }
}

// After commit, rollback or a later begin_write, the numbers differ and the savepoint turns
// inactive.
bool Savepoint::active() const { return session_.in_write_ && session_.transaction_ == transaction_; }

void Savepoint::release() {
  if (ended_) return;
  ended_ = true;
  if (active()) session_.run("RELEASE " + name_);
}

void Savepoint::rollback() {
  if (ended_) return;
  ended_ = true;
  if (!active()) return;
  // ROLLBACK TO undoes the changes but keeps the savepoint open; RELEASE then removes it.
  session_.run("ROLLBACK TO " + name_);
  session_.run("RELEASE " + name_);
}

// ---------------------------------------------------------------------------------------
// Database

Database::Database(const std::string& database_url) : path_(std::filesystem::absolute(database_path(database_url))) {
  idle_.push_back(std::make_unique<Connection>(path_));
}

Database::~Database() = default;

// Idle connections are reused last in, first out. A new connection opens whenever the pool is
// empty.
std::unique_ptr<Connection> Database::acquire() {
  if (idle_.empty()) return std::make_unique<Connection>(path_);
  auto connection = std::move(idle_.back());
  idle_.pop_back();
  return connection;
}

void Database::release(std::unique_ptr<Connection> connection) {
  // A connection still inside a transaction (a failed rollback) is not reused.
  if (sqlite3_get_autocommit(connection->handle()) == 0) return;
  // Beyond kMaxIdleConnections the connection is dropped, which closes it.
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(connection));
}

}  // namespace korvane::db
