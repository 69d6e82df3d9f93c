/*
 * Runs PostgreSQL statements over one libpq connection driven asynchronously on an Asio executor.
 * connect builds a Connection on the heap and opens it: host names are resolved with Asio, libpq
 * gets both names and addresses, the handshake is polled by waiting on libpq's socket, and session
 * settings are sent. Statements enter through query_values or run, which mark the connection busy,
 * arm the deadline timer and send with libpq's non-blocking calls; finish_command flushes, drains
 * every result and throws on the first error. Shared state is broken_, busy_, limit_ and the
 * per-connection prepared-statement cache; Transaction and AdvisoryLock call retire on a
 * connection they leave unfinished.
 */
#include "db/postgres/connection.hpp"

#include "db/postgres/errors.hpp"
#include "db/postgres/statement_text.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>

namespace korvane::db::postgres {

namespace {

// Statement texts prepared per connection; more run unprepared.
constexpr std::size_t kMaxPreparedStatements = 256;
// Addresses of one host name handed to libpq, which tries them in turn.
constexpr std::size_t kMaxAddressesPerHost = 4;
// libpq's default port, for a host the URL gives without one.
constexpr const char* kDefaultPort = "5432";

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// An empty list gives one empty item and "a,,b" gives three, so hosts and ports keep their
// positions.
std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const auto comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// The value of `keyword` in the URL, else libpq's environment default, else empty.
std::string effective_option(const PostgresUrl& url, const char* keyword, const char* variable) {
  if (const std::string* value = url.find(keyword)) return *value;
  const char* from_environment = std::getenv(variable);
  return from_environment != nullptr ? from_environment : "";
}

}  // namespace

// Notices are not logged. A FATAL one is the server ending the session (shutdown,
// pg_terminate_backend) while the connection sat idle: the connection is done for.
void Connection::on_notice(void* self, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
    static_cast<Connection*>(self)->broken_ = true;
  }
}

// libpq's socket, watched but not owned: released, never closed, when destroyed.
class Connection::Socket {
 public:
  Socket(const asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {}
  ~Socket() { descriptor_.release(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  asio::posix::stream_descriptor& descriptor() { return descriptor_; }

 private:
  asio::posix::stream_descriptor descriptor_;
};

Connection::Connection(asio::any_io_executor executor, const ConnectionSettings& settings)
    : executor_(std::move(executor)), settings_(settings), deadline_(executor_) {}

Connection::~Connection() {
  // The watch is dropped before PQfinish closes the socket, so it never refers to a closed
  // descriptor.
  socket_.reset();
  if (conn_ != nullptr) PQfinish(conn_);
}

asio::awaitable<std::unique_ptr<Connection>> Connection::connect(const ConnectionSettings& settings) {
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<Connection> connection(new Connection(executor, settings));
  // One Connect deadline covers name lookup, the handshake and the session setup; only after all
  // of them does the connection run without a limit.
  connection->arm(Limit::Connect);
  co_await connection->open();
  connection->limit_ = Limit::None;
  co_return connection;
}

void Connection::arm(Limit limit) {
  limit_ = limit;
  // With None the timer is left as it was; wait and wait_writable_or_readable ignore it while
  // limit_ is None.
  if (limit == Limit::None) return;
  deadline_.expires_after(limit_duration());
}

// Example: a 10 s connect and a 30 s statement time-out give a 40 s statement limit.
std::chrono::milliseconds Connection::limit_duration() const {
  // The server ends a statement at the statement time-out; past this longer limit the
  // server itself is not answering.
  return limit_ == Limit::Connect ? settings_.connect_timeout
                                  : settings_.statement_timeout + settings_.connect_timeout;
}

void Connection::fail_deadline() {
  // Marked broken before throwing, so reusable refuses the connection afterwards.
  broken_ = true;
  if (limit_ == Limit::Connect) {
    throw connection_error("no connection to the PostgreSQL server " + settings_.url.redacted + " within " +
                               seconds_text(limit_duration()),
                           kConnectionTimeout, true);
  }
  throw connection_error("no answer from the PostgreSQL server " + settings_.url.redacted + " within " +
                             seconds_text(limit_duration()) + "; the connection is closed",
                         kConnectionFailure, false);
}

asio::awaitable<void> Connection::wait(asio::posix::stream_descriptor& descriptor,
                                       asio::posix::descriptor_base::wait_type type) {
  if (limit_ == Limit::None) {
    co_await descriptor.async_wait(type, asio::use_awaitable);
    co_return;
  }
  // Whichever wait ends first cancels the other; order[0] is 1 when the timer won.
  auto [order, socket_error, timer_error] =
      co_await asio::experimental::make_parallel_group(descriptor.async_wait(type, asio::deferred),
                                                       deadline_.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) fail_deadline();
  if (socket_error) throw boost::system::system_error(socket_error);
}

asio::awaitable<void> Connection::open() {
  // Host names are looked up here, off the loop, and given to libpq as addresses (hostaddr)
  // beside the names (kept for TLS verification): libpq's own lookup would block.
  std::vector<std::pair<std::string, std::string>> options = settings_.url.options;
  const std::string host_list = effective_option(settings_.url, "host", "PGHOST");
  // No lookup when an address is already given, in the URL or in PGHOSTADDR, or when no host is
  // named.
  if (settings_.url.find("hostaddr") == nullptr && std::getenv("PGHOSTADDR") == nullptr && !host_list.empty()) {
    const auto hosts = split_list(host_list);
    auto ports = split_list(effective_option(settings_.url, "port", "PGPORT"));
    // One port serves every host: hosts "a,b,c" with port "5433" give "5433,5433,5433"; two hosts
    // with three ports fail.
    if (ports.size() == 1) ports.resize(hosts.size(), ports.front());
    if (ports.size() != hosts.size()) {
      throw connection_error("cannot connect to PostgreSQL at " + settings_.url.redacted +
                                 ": the URL names a different number of hosts and ports",
                             kConnectionFailure, true);
    }
    std::vector<std::string> out_hosts;
    std::vector<std::string> out_addresses;
    std::vector<std::string> out_ports;
    std::string lookup_failures;
    asio::ip::tcp::resolver resolver(executor_);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const std::string& host = hosts[i];
      const std::string port = ports[i].empty() ? std::string(kDefaultPort) : ports[i];
      boost::system::error_code not_numeric;
      const auto numeric = asio::ip::make_address(host, not_numeric);
      // Empty names, socket folders and names starting with "@" get an empty address and reach
      // libpq as they are, keeping the three lists aligned.
      if (host.empty() || host.front() == '/' || host.front() == '@') {
        out_addresses.emplace_back();  // a Unix socket: no address
      } else if (!not_numeric) {
        out_addresses.push_back(numeric.to_string());
      } else {
        std::set<std::string> seen;
        try {
          // The resolver does not stop when cancelled: the deadline can only end the wait
          // once the lookup returns (glibc gives up after its own time-outs).
          auto [order, lookup_error, endpoints, timer_error] =
              co_await asio::experimental::make_parallel_group(
                  resolver.async_resolve(host, port, asio::ip::tcp::resolver::numeric_service, asio::deferred),
                  deadline_.async_wait(asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
          if (order[0] == 1) fail_deadline();
          if (lookup_error) throw boost::system::system_error(lookup_error);
          // Each distinct address, at most four, becomes one entry repeating the name and port: a
          // name with six distinct addresses appears four times in the host list.
          for (const auto& entry : endpoints) {
            const std::string address = entry.endpoint().address().to_string();
            if (seen.size() >= kMaxAddressesPerHost || !seen.insert(address).second) continue;
            out_hosts.push_back(host);
            out_addresses.push_back(address);
            out_ports.push_back(port);
          }
        } catch (const boost::system::system_error& error) {
          // A cancelled coroutine propagates; any other lookup failure is recorded and the host
          // dropped, so connecting goes on with the hosts that resolved.
          if (error.code() == asio::error::operation_aborted) throw;
          lookup_failures += (lookup_failures.empty() ? "" : "; ") + host + ": " + error.code().message();
        }
        continue;
      }
      out_hosts.push_back(host);
      out_ports.push_back(port);
    }
    // Reached only when no host is left, every name having failed its lookup.
    if (out_hosts.empty()) {
      throw connection_error("cannot connect to PostgreSQL at " + settings_.url.redacted +
                                 ": cannot look the host up (" + lookup_failures + ")",
                             kConnectionFailure, true);
    }
    options.emplace_back("host", join_list(out_hosts));
    options.emplace_back("hostaddr", join_list(out_addresses));
    options.emplace_back("port", join_list(out_ports));
  }
  options.emplace_back("client_encoding", "UTF8");
  options.emplace_back("fallback_application_name", "korvane-cloud");

  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : options) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  // libpq takes both arrays null-terminated; the pointers point into options, which lives until
  // open returns.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // The last argument 0 keeps a dbname value from being read as a connection string.
  conn_ = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (conn_ == nullptr) throw std::bad_alloc();
  // The receiver is given this Connection's address, which stays fixed because connect holds it in
  // a unique_ptr.
  PQsetNoticeReceiver(conn_, &Connection::on_notice, this);

  const auto refused = [this] {
    return connection_error("cannot connect to PostgreSQL at " + settings_.url.redacted + ": " +
                                scrubbed(PQerrorMessage(conn_)),
                            kConnectionFailure, true);
  };
  if (PQstatus(conn_) == CONNECTION_BAD) throw refused();
  // Until the first poll, libpq waits to write (its connect() may still be in progress).
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) throw refused();
    if (status == PGRES_POLLING_READING || status == PGRES_POLLING_WRITING) {
      const int fd = PQsocket(conn_);
      if (fd < 0) throw refused();
      // A new watch each time: libpq may have closed the last socket and opened another
      // under the same number.
      Socket watch(executor_, fd);
      co_await wait(watch.descriptor(), status == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                                        : asio::posix::descriptor_base::wait_write);
    }
    status = PQconnectPoll(conn_);
  }
  // Non-blocking, so PQsendQuery and PQflush return instead of blocking the loop when the socket
  // is full.
  if (PQsetnonblocking(conn_, 1) != 0) throw refused();
  socket_ = std::make_unique<Socket>(executor_, PQsocket(conn_));

  // Sent while limit_ is still Connect, so a server that stalls here hits the connect deadline;
  // statement_timeout is given as a number of milliseconds.
  std::string setup =
      "SET TIME ZONE 'UTC'; SET DateStyle = 'ISO, MDY'; SET extra_float_digits = 3; SET statement_timeout = ";
  setup += std::to_string(settings_.statement_timeout.count());
  if (PQsendQuery(conn_, setup.c_str()) == 0) throw refused();
  co_await finish_command(setup);
}

std::string Connection::scrubbed(std::string text) const {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const std::string* password = settings_.url.find("password");
  // An empty password is skipped, since searching for it would match everywhere and never end;
  // after each replacement the search resumes past the "***".
  if (password == nullptr || password->empty()) return text;
  for (auto at = text.find(*password); at != std::string::npos; at = text.find(*password, at)) {
    text.replace(at, password->size(), "***");
    at += 3;
  }
  return text;
}

void Connection::fail_connection(const std::string& what) {
  broken_ = true;
  throw connection_error("the connection to the PostgreSQL server " + settings_.url.redacted + " failed: " +
                             scrubbed(what),
                         kConnectionFailure, false);
}

bool Connection::in_transaction() const {
  const auto status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

bool Connection::reusable() const {
  return !broken_ && !retired_ && !busy_ && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

int Connection::backend_pid() const { return PQbackendPID(conn_); }

bool Connection::still_open() {
  // A busy connection is not read here: its input belongs to the statement in progress.
  if (broken_ || busy_) return !broken_;
  // What an idle connection can hear: the server ending it (a FATAL notice, then the
  // close), or something harmless (a NOTICE, a TLS message). Read and parse it without
  // waiting; on_notice marks a FATAL.
  pollfd watch{PQsocket(conn_), POLLIN, 0};
  // A zero time-out makes poll return at once; notifications are freed since nothing here reads
  // them.
  if (::poll(&watch, 1, 0) != 0) {
    if (PQconsumeInput(conn_) == 0) broken_ = true;
    PQisBusy(conn_);  // parses what came in
    while (PGnotify* notification = PQnotifies(conn_)) PQfreemem(notification);
  }
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  return !broken_;
}

Connection::Prepared& Connection::prepared_for(const std::string& sql, Prepared& uncached) {
  // Keyed by the statement text as given, before placeholders are translated.
  if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
  TranslatedStatement translated = translate_placeholders(sql);
  Prepared entry{"", std::move(translated.text), translated.parameters, false};
  if (prepared_.size() >= kMaxPreparedStatements) {
    // Not kept: statement texts built with a varying number of parameters would otherwise
    // grow the cache without bound.
    uncached = std::move(entry);
    return uncached;
  }
  // Names run k1, k2 and on in cache order: with three entries cached this one is k4; ready stays
  // false until the server has prepared it.
  entry.name = "k" + std::to_string(prepared_.size() + 1);
  return prepared_.emplace(sql, std::move(entry)).first->second;
}

asio::awaitable<Result> Connection::query_values(std::string sql, std::vector<Value> params) {
  if (broken_) fail_connection("the connection was closed after an earlier failure");
  if (busy_) throw std::logic_error("a PostgreSQL connection runs one statement at a time: " + sql);
  busy_ = true;
  // Done clears busy_ on every way out, including an exception or a cancelled coroutine.
  struct Done {
    Connection& connection;
    ~Done() { connection.busy_ = false; }
  } done{*this};
  // A statement time-out of zero means no deadline at all.
  arm(settings_.statement_timeout.count() > 0 ? Limit::Statement : Limit::None);
  co_return co_await statement(sql, params);
}

asio::awaitable<std::int64_t> Connection::execute_values(std::string sql, std::vector<Value> params) {
  const Result result = co_await query_values(std::move(sql), std::move(params));
  co_return result.affected_rows();
}

asio::awaitable<Result> Connection::run(std::string sql) {
  if (broken_) fail_connection("the connection was closed after an earlier failure");
  if (busy_) throw std::logic_error("a PostgreSQL connection runs one statement at a time: " + sql);
  busy_ = true;
  struct Done {
    Connection& connection;
    ~Done() { connection.busy_ = false; }
  } done{*this};
  arm(settings_.statement_timeout.count() > 0 ? Limit::Statement : Limit::None);
  // Sent as a simple query, with no parameters and no prepared statement.
  if (PQsendQuery(conn_, sql.c_str()) == 0) fail_connection(PQerrorMessage(conn_));
  co_return co_await finish_command(sql);
}

asio::awaitable<Result> Connection::statement(const std::string& sql, std::span<const Value> params) {
  Prepared uncached;
  Prepared& prepared = prepared_for(sql, uncached);  // a cache entry stays put while in use
  // The count comes from translate_placeholders and is checked before anything is sent.
  if (static_cast<std::size_t>(prepared.parameters) != params.size()) {
    throw std::logic_error("statement takes " + std::to_string(prepared.parameters) + " parameters, got " +
                           std::to_string(params.size()) + ": " + sql);
  }
  const TextParameters text(params);
  // Prepared once per connection, on first use; ready is set only after the server accepts it, so
  // a failed prepare is tried again next time.
  if (!prepared.name.empty() && !prepared.ready) {
    if (PQsendPrepare(conn_, prepared.name.c_str(), prepared.text.c_str(), 0, nullptr) == 0) {
      fail_connection(PQerrorMessage(conn_));
    }
    co_await finish_command(sql);
    prepared.ready = true;
  }
  // Texts past the cache limit have no name and are parsed by the server on every run.
  const int sent = prepared.name.empty()
                       ? PQsendQueryParams(conn_, prepared.text.c_str(), text.size(), nullptr, text.values(), nullptr,
                                           nullptr, 0)
                       : PQsendQueryPrepared(conn_, prepared.name.c_str(), text.size(), text.values(), nullptr,
                                             nullptr, 0);
  if (sent == 0) fail_connection(PQerrorMessage(conn_));
  co_return co_await finish_command(sql);
}

asio::awaitable<Result> Connection::finish_command(std::string_view sql) {
  // Until every result is in, the connection is mid-exchange: leaving early (an error, a
  // cancelled coroutine) leaves it unusable.
  struct Exchange {
    Connection& connection;
    bool complete = false;
    ~Exchange() {
      if (!complete) connection.broken_ = true;
    }
  } exchange{*this};

  while (true) {
    // PQflush returns 1 while output remains; the server may need to be read before it takes more,
    // so input is consumed whenever the socket turns readable.
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) fail_connection(PQerrorMessage(conn_));
    const bool readable = co_await wait_writable_or_readable();
    if (readable && PQconsumeInput(conn_) == 0) fail_connection(PQerrorMessage(conn_));
  }
  Result last;
  std::optional<Result> error;
  while (true) {
    // Waits and reads until a whole result has arrived, so PQgetResult does not block.
    while (PQisBusy(conn_) != 0) {
      co_await wait(socket_->descriptor(), asio::posix::descriptor_base::wait_read);
      if (PQconsumeInput(conn_) == 0) fail_connection(PQerrorMessage(conn_));
    }
    PGresult* raw = PQgetResult(conn_);
    // A null result ends the command; every result before it is collected, so the connection is
    // idle afterwards.
    if (raw == nullptr) break;
    Result result(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        // Only the first error is kept; later results are still read and dropped.
        if (!error) error = std::move(result);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // fail_connection throws from inside the loop, so the exchange stays incomplete and the
        // connection is marked broken.
        fail_connection("COPY is not supported by this driver");
      default:
        last = std::move(result);
    }
  }
  exchange.complete = true;
  if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
  if (error) {
    // An error with no SQLSTATE on a broken connection is reported as a connection failure, not as
    // the statement's error.
    if (broken_ && PQresultErrorField(error->get(), PG_DIAG_SQLSTATE) == nullptr) {
      fail_connection(PQresultErrorMessage(error->get()));
    }
    throw_result_error(error->get(), sql);
  }
  co_return last;
}

asio::awaitable<bool> Connection::wait_writable_or_readable() {
  auto& descriptor = socket_->descriptor();
  using Wait = asio::posix::descriptor_base;
  if (limit_ == Limit::None) {
    auto [order, write_error, read_error] =
        co_await asio::experimental::make_parallel_group(descriptor.async_wait(Wait::wait_write, asio::deferred),
                                                         descriptor.async_wait(Wait::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // wait_for_one cancels the other wait, which then reports operation_aborted, so both are set
    // only when the first one failed.
    if (write_error && read_error) throw boost::system::system_error(order[0] == 0 ? write_error : read_error);
    co_return order[0] == 1;
  }
  auto [order, write_error, read_error, timer_error] =
      co_await asio::experimental::make_parallel_group(descriptor.async_wait(Wait::wait_write, asio::deferred),
                                                       descriptor.async_wait(Wait::wait_read, asio::deferred),
                                                       deadline_.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 2) fail_deadline();
  const auto& first_error = order[0] == 0 ? write_error : read_error;
  if (first_error) throw boost::system::system_error(first_error);
  // true means the socket became readable first.
  co_return order[0] == 1;
}

// ---------------------------------------------------------------------------------------
// Transaction

asio::awaitable<Transaction> Transaction::begin(Connection& connection, Isolation isolation) {
  const char* sql = isolation == Isolation::Serializable      ? "BEGIN ISOLATION LEVEL SERIALIZABLE"
                    : isolation == Isolation::RepeatableRead ? "BEGIN ISOLATION LEVEL REPEATABLE READ"
                                                              : "BEGIN";
  co_await connection.run(sql);
  co_return Transaction(connection);
}

// The moved-from transaction is left with no connection, so only one of the two retires it.
Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // A transaction destroyed before commit or rollback calls retire on its connection.
  if (connection_ != nullptr) connection_->retire();
}

asio::awaitable<void> Transaction::commit() {
  if (connection_ == nullptr) throw std::logic_error("the transaction is over");
  // The transaction is over before COMMIT is awaited, so a failed COMMIT does not lead to retire
  // in the destructor.
  Connection& connection = *std::exchange(connection_, nullptr);
  const Result result = co_await connection.run("COMMIT");
  // PostgreSQL answers a COMMIT of a transaction that had an error with the command tag ROLLBACK.
  if (result.command() == "ROLLBACK") {
    throw DatabaseError("the transaction was rolled back after an error; nothing was committed", SQLITE_ABORT,
                        "25P02");
  }
}

asio::awaitable<void> Transaction::rollback() {
  // Rolling back a finished transaction does nothing.
  if (connection_ == nullptr) co_return;
  Connection& connection = *std::exchange(connection_, nullptr);
  co_await connection.run("ROLLBACK");
}

asio::awaitable<void> Transaction::lock_advisory(std::int64_t key) {
  if (connection_ == nullptr) throw std::logic_error("the transaction is over");
  // A transaction-level lock: PostgreSQL releases it when the transaction ends.
  co_await connection_->query("SELECT pg_advisory_xact_lock($1)", key);
}

// ---------------------------------------------------------------------------------------
// AdvisoryLock

asio::awaitable<AdvisoryLock> AdvisoryLock::acquire(Connection& connection, std::int64_t key) {
  // A session-level lock, held until pg_advisory_unlock or the end of the session.
  co_await connection.query("SELECT pg_advisory_lock($1)", key);
  co_return AdvisoryLock(connection, key);
}

AdvisoryLock::AdvisoryLock(AdvisoryLock&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), key_(other.key_) {}

AdvisoryLock::~AdvisoryLock() {
  if (connection_ != nullptr) connection_->retire();
}

asio::awaitable<void> AdvisoryLock::release() {
  if (connection_ == nullptr) co_return;
  Connection& connection = *connection_;
  const Result result = co_await connection.query("SELECT pg_advisory_unlock($1)", key_);
  // Cleared only after the unlock returns, so a failed unlock leaves connection_ set and the
  // destructor retires the connection.
  connection_ = nullptr;
  // pg_advisory_unlock returns false for a lock this session does not hold.
  if (result.empty() || !result[0].get<bool>(0)) {
    throw std::logic_error("advisory lock " + std::to_string(key_) + " was not held");
  }
}

}  // namespace korvane::db::postgres
