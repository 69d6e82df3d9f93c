// The PostgreSQL driver against a real server (scripts/test starts a throw-away one).
#include "db/postgres/connection.hpp"
#include "db/postgres/pool.hpp"

#include "common/json_read.hpp"

#include "support/postgres_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::db::postgres {
namespace {

using namespace std::chrono_literals;
using testing::PostgresTestSchema;
using testing::run_async;

// The URL's password, which no error text may show.
std::string test_password() {
  const auto url = testing::postgres_test_url().value_or("");
  const auto start = url.find(':', url.find("://") + 3) + 1;
  return url.substr(start, url.find('@') - start);
}

// The test server's URL with another password.
std::string url_with_password(const std::string& password) {
  std::string url = testing::postgres_test_url().value_or("");
  const auto start = url.find(':', url.find("://") + 3) + 1;
  return url.replace(start, url.find('@') - start, password);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits (a bounded number of times) until `done()` holds.
template <class Condition>
asio::awaitable<bool> eventually(Condition done) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (co_await done()) co_return true;
    co_await sleep_for(10ms);
  }
  co_return false;
}

// A TCP port that accepts connections (the kernel completes them) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP relay to another port that can start dropping everything it receives, like a
// network that has gone away without closing anything.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  static std::shared_ptr<Relay> start(const asio::any_io_executor& executor, std::uint16_t target) {
    auto relay = std::shared_ptr<Relay>(new Relay(executor, target));
    asio::co_spawn(executor, relay->accept(), asio::detached);
    return relay;
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void drop_everything() { dropping_ = true; }
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& socket : sockets_) socket->close(ignored);
  }

 private:
  using tcp = asio::ip::tcp;
  Relay(const asio::any_io_executor& executor, std::uint16_t target)
      : acceptor_(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), target_(target) {}

  asio::awaitable<void> accept() {
    auto self = shared_from_this();
    try {
      while (true) {
        auto client = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
        auto server = std::make_shared<tcp::socket>(acceptor_.get_executor());
        co_await server->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_), asio::use_awaitable);
        sockets_.push_back(client);
        sockets_.push_back(server);
        asio::co_spawn(acceptor_.get_executor(), pump(self, client, server), asio::detached);
        asio::co_spawn(acceptor_.get_executor(), pump(self, server, client), asio::detached);
      }
    } catch (const boost::system::system_error&) {
      // stopped
    }
  }

  static asio::awaitable<void> pump(std::shared_ptr<Relay> self, std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    char buffer[16384];
    try {
      while (true) {
        const std::size_t n = co_await from->async_read_some(asio::buffer(buffer), asio::use_awaitable);
        if (!self->dropping_) co_await asio::async_write(*to, asio::buffer(buffer, n), asio::use_awaitable);
      }
    } catch (const boost::system::system_error&) {
      // closed
    }
  }

  tcp::acceptor acceptor_;
  std::uint16_t target_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  bool dropping_ = false;
};

class PostgresDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_POSTGRES();
    schema_.emplace();
  }
  ConnectionSettings settings() const { return schema_->settings(); }

  std::optional<PostgresTestSchema> schema_;
};

TEST_F(PostgresDriverTest, ConnectsWithTheSessionItNeeds) {
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::connect(settings());
    EXPECT_TRUE(connection->usable());
    EXPECT_GT(connection->backend_pid(), 0);
    const Result result = co_await connection->query(
        "SELECT current_setting('TimeZone'), current_setting('DateStyle'), current_setting('extra_float_digits'), "
        "current_setting('statement_timeout'), current_setting('application_name'), current_schema(), "
        "current_setting('client_encoding')");
    EXPECT_EQ(result.size(), 1);
    if (result.size() != 1) co_return;
    const ResultRow row = result[0];
    EXPECT_EQ(row.get<std::string>(0), "UTC");
    EXPECT_EQ(row.get<std::string>(1), "ISO, MDY");
    EXPECT_EQ(row.get<std::string>(2), "3");
    EXPECT_EQ(row.get<std::string>(3), "30s");
    EXPECT_EQ(row.get<std::string>(4), "korvane-cloud");
    EXPECT_EQ(row.get<std::string>(5), schema_->name());  // "options" from the URL reached the server
    EXPECT_EQ(row.get<std::string>(6), "UTF8");
  }());
}

TEST_F(PostgresDriverTest, EveryValueTypeRoundTrips) {
  struct Case {
    Value value;
    const char* column;  // the column it is stored in
    std::string text;    // what PostgreSQL holds, as text
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {Value(), "i", ""},
      {Value(std::numeric_limits<std::int64_t>::min()), "i", "-9223372036854775808"},
      {Value(std::numeric_limits<std::int64_t>::max()), "i", "9223372036854775807"},
      {Value(0), "i", "0"},
      {Value(-1), "i", "-1"},
      {Value(0.1), "d", "0.1"},
      {Value(-0.0), "d", "-0"},
      {Value(1e300), "d", "1e+300"},
      {Value(5e-324), "d", "5e-324"},
      {Value(nan), "d", "NaN"},
      {Value(inf), "d", "Infinity"},
      {Value(-inf), "d", "-Infinity"},
      {Value(nan), "t", "NaN"},  // a double into a text column keeps NaN
      {Value(2.5), "t", "2.5"},
      {Value(std::int64_t{42}), "t", "42"},
      {Value("it's \"quoted\" \\ and ; -- not SQL"), "t", "it's \"quoted\" \\ and ; -- not SQL"},
      {Value("Zoë rides the Stelvio 🚴 ×3"), "t", "Zoë rides the Stelvio 🚴 ×3"},
      {Value(""), "t", ""},
      {Value::json(Json::parse(R"({"w": [1, 2.5], "name": "x"})")), "t", R"({"w":[1,2.5],"name":"x"})"},
  };
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::connect(settings());
    co_await connection->run("CREATE TABLE v (id BIGINT PRIMARY KEY, i BIGINT, d DOUBLE PRECISION, t TEXT)");
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const auto& c = cases[n];
      const std::string column = c.column;
      co_await connection->execute("INSERT INTO v (id, " + column + ") VALUES (?, ?)", n, c.value);
      const Result result = co_await connection->query("SELECT " + column + " FROM v WHERE id = ?", n);
      const ResultRow row = result[0];
      EXPECT_EQ(row.is_null(0), c.value.is_null()) << n;
      EXPECT_EQ(row.text(0), c.text) << n;
      if (c.value.is_null()) {
        EXPECT_FALSE(row.get<std::optional<std::int64_t>>(0).has_value());
        EXPECT_THROW(row.get<std::int64_t>(0), DatabaseError);
      } else if (const auto* number = std::get_if<std::int64_t>(&c.value.data()); number && column == "i") {
        EXPECT_EQ(row.get<std::int64_t>(0), *number) << n;
      } else if (const auto* real = std::get_if<double>(&c.value.data()); real && column == "d") {
        const double back = row.get<double>(0);
        if (std::isnan(*real)) {
          EXPECT_TRUE(std::isnan(back)) << n;
        } else {
          EXPECT_EQ(back, *real) << n;
          EXPECT_EQ(std::signbit(back), std::signbit(*real)) << n;
        }
      } else {
        EXPECT_EQ(row.get<std::string>(0), c.text) << n;
      }
    }
    // Date-times, booleans and JSON read back as the SQLite side reads them.
    const UtcTime moment = *iso_time::parse_db("2024-05-01 07:08:09.123456");
    const Result typed = co_await connection->query(
        "SELECT CAST(? AS TIMESTAMP), CAST('2024-05-01 07:08:09' AS TIMESTAMP), true, false, 1, ?", moment,
        R"({"v": NaN})");
    const ResultRow row = typed[0];
    EXPECT_EQ(row.get<UtcTime>(0), moment);
    EXPECT_EQ(iso_time::format_db(row.get<UtcTime>(1)), "2024-05-01 07:08:09.000000");
    EXPECT_TRUE(row.get<bool>(2));
    EXPECT_FALSE(row.get<bool>(3));
    EXPECT_TRUE(row.get<bool>(4));
    EXPECT_TRUE(std::isnan(row.get<Json>(5)["v"].get<double>()));
    EXPECT_THROW(row.get<UtcTime>(2), DatabaseError);
    EXPECT_THROW(row.get<std::int64_t>(2), DatabaseError);

    // Placeholders the SQLite way: ":name" used twice is one parameter.
    const Result named = co_await connection->query("SELECT :a || ?, :a", "x", "y");
    EXPECT_EQ(named[0].get<std::string>(0), "xy");
    EXPECT_EQ(named[0].get<std::string>(1), "x");
    EXPECT_THROW(co_await connection->query("SELECT ?, ?", 1), std::logic_error);

    // Text PostgreSQL cannot hold is refused before it is sent; the connection goes on.
    EXPECT_THROW(co_await connection->execute("INSERT INTO v (id, t) VALUES (?, ?)", 999, std::string("a\0b", 3)),
                 DatabaseError);
    EXPECT_EQ((co_await connection->query("SELECT count(*) FROM v WHERE id = 999"))[0].get<std::int64_t>(0), 0);
    EXPECT_TRUE(connection->usable());
  }());
}

TEST_F(PostgresDriverTest, ConstraintViolationsAreIntegrityErrorsWithoutRowValues) {
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::connect(settings());
    co_await connection->run("CREATE TABLE tokens (id BIGINT PRIMARY KEY, token TEXT UNIQUE, owner TEXT NOT NULL)");
    co_await connection->execute("INSERT INTO tokens VALUES (?, ?, ?)", 1, "tok-value-7f3a", "a");
    struct Case {
      std::int64_t id;
      std::string token;
      std::optional<std::string> owner;
      bool unique;
      int code;
      std::string sqlstate;
    };
    const Case cases[] = {
        {2, "tok-value-7f3a", "b", true, SQLITE_CONSTRAINT_UNIQUE, "23505"},
        {1, "tok-value-other", "b", true, SQLITE_CONSTRAINT_UNIQUE, "23505"},  // the primary key
        {3, "tok-value-third", std::nullopt, false, SQLITE_CONSTRAINT_NOTNULL, "23502"},
    };
    const std::string insert = "INSERT INTO tokens VALUES (?, ?, ?)";
    for (const auto& c : cases) {
      try {
        co_await connection->execute(insert, c.id, c.token, c.owner);
        ADD_FAILURE() << "no error: " << c.id;
      } catch (const IntegrityError& error) {
        const std::string text = error.what();
        EXPECT_EQ(error.unique_violation(), c.unique) << text;
        EXPECT_EQ(error.code(), c.code) << text;
        EXPECT_EQ(error.sqlstate(), c.sqlstate) << text;
        EXPECT_NE(text.find("[SQL: " + insert + "]"), std::string::npos) << text;
        // PostgreSQL's DETAIL line would quote the row ("Key (token)=(...)"); values stay out.
        EXPECT_EQ(text.find("tok-value"), std::string::npos) << text;
      }
    }
    // Other failures are plain DatabaseErrors; the connection stays usable after each.
    try {
      co_await connection->query("SELECT * FROM no_such_table");
      ADD_FAILURE() << "no error";
    } catch (const IntegrityError&) {
      ADD_FAILURE() << "not a constraint";
    } catch (const DatabaseError& error) {
      EXPECT_EQ(error.sqlstate(), "42P01");
      EXPECT_EQ(error.code(), SQLITE_ERROR);
    }
    EXPECT_TRUE(connection->usable());
    EXPECT_EQ((co_await connection->query("SELECT count(*) FROM tokens"))[0].get<std::int64_t>(0), 1);
  }());
}

TEST_F(PostgresDriverTest, TransactionsCommitRollBackAndNeverReportAFailedOneAsCommitted) {
  run_async([&]() -> asio::awaitable<void> {
    Pool pool(settings(), 2);
    {
      auto lease = co_await pool.acquire();
      co_await lease->run("CREATE TABLE t (k TEXT PRIMARY KEY)");
      auto kept = co_await Transaction::begin(*lease);
      co_await lease->execute("INSERT INTO t VALUES ('kept')");
      EXPECT_TRUE(lease->in_transaction());
      co_await kept.commit();
      EXPECT_FALSE(lease->in_transaction());

      auto undone = co_await Transaction::begin(*lease, Isolation::Serializable);
      co_await lease->execute("INSERT INTO t VALUES ('undone')");
      co_await undone.rollback();

      // A failed statement fails the whole transaction on PostgreSQL: its COMMIT is
      // answered with ROLLBACK, which must not pass for success.
      auto failed = co_await Transaction::begin(*lease);
      co_await lease->execute("INSERT INTO t VALUES ('lost')");
      EXPECT_THROW(co_await lease->execute("INSERT INTO t VALUES ('kept')"), IntegrityError);
      try {
        co_await lease->query("SELECT 1");
        ADD_FAILURE() << "a failed transaction ran a statement";
      } catch (const DatabaseError& error) {
        EXPECT_EQ(error.sqlstate(), "25P02");
      }
      try {
        co_await failed.commit();
        ADD_FAILURE() << "a failed transaction committed";
      } catch (const DatabaseError& error) {
        EXPECT_EQ(error.code(), SQLITE_ABORT);
        EXPECT_EQ(error.sqlstate(), "25P02");
      }
      EXPECT_FALSE(lease->in_transaction());
      EXPECT_TRUE(lease->reusable());

      // A transaction dropped while open retires its connection; the server undoes it.
      auto abandoned = co_await Transaction::begin(*lease);
      co_await lease->execute("INSERT INTO t VALUES ('abandoned')");
    }
    EXPECT_EQ(pool.open(), 0u);
    EXPECT_EQ(pool.idle(), 0u);
    auto lease = co_await pool.acquire();
    const Result rows = co_await lease->query("SELECT k FROM t ORDER BY k");
    EXPECT_EQ(rows.size(), 1);
    if (rows.size() != 1) co_return;
    EXPECT_EQ(rows[0].get<std::string>(0), "kept");
  }());
}

TEST_F(PostgresDriverTest, RefusedPasswordNamesNoPassword) {
  const std::string wrong = "Wr0ng-pass-" + std::to_string(::getpid());
  run_async([&]() -> asio::awaitable<void> {
    ConnectionSettings refused = settings();
    refused.url = parse_postgres_url(url_with_password(wrong));
    try {
      co_await Connection::connect(refused);
      ADD_FAILURE() << "connected with a wrong password";
    } catch (const DatabaseError& error) {
      const std::string text = error.what();
      EXPECT_EQ(error.code(), SQLITE_CANTOPEN);
      EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
      EXPECT_NE(text.find(":***@127.0.0.1"), std::string::npos) << text;
      EXPECT_EQ(text.find(wrong), std::string::npos) << text;
      EXPECT_EQ(text.find(test_password()), std::string::npos) << text;
    }
  }());
}

TEST_F(PostgresDriverTest, ConnectGivesUpAfterItsTimeOut) {
  SilentListener silent;
  run_async([&]() -> asio::awaitable<void> {
    ConnectionSettings settings;
    settings.url = parse_postgres_url("postgresql://korvane:Silent-s3cret@127.0.0.1:" + std::to_string(silent.port()) +
                                      "/db");
    settings.connect_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    try {
      co_await Connection::connect(settings);
      ADD_FAILURE() << "connected to a port that never answers";
    } catch (const DatabaseError& error) {
      const std::string text = error.what();
      EXPECT_EQ(error.sqlstate(), "08001");
      EXPECT_NE(text.find("within 0.3 s"), std::string::npos) << text;
      EXPECT_EQ(text.find("Silent-s3cret"), std::string::npos) << text;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // Nothing listening at all: refused at once, and said so.
    ConnectionSettings closed = settings;
    closed.url = parse_postgres_url("postgresql://korvane:Silent-s3cret@127.0.0.1:1/db");
    closed.connect_timeout = 10s;
    try {
      co_await Connection::connect(closed);
      ADD_FAILURE() << "connected to a closed port";
    } catch (const DatabaseError& error) {
      EXPECT_EQ(error.sqlstate(), "08006");
      EXPECT_EQ(std::string(error.what()).find("Silent-s3cret"), std::string::npos) << error.what();
    }
  }());
}

TEST_F(PostgresDriverTest, StatementTimeOutEndsTheStatementNotTheConnection) {
  run_async([&]() -> asio::awaitable<void> {
    ConnectionSettings quick = settings();
    quick.statement_timeout = 200ms;
    auto connection = co_await Connection::connect(quick);
    try {
      co_await connection->query("SELECT pg_sleep(5)");
      ADD_FAILURE() << "the statement was not timed out";
    } catch (const DatabaseError& error) {
      EXPECT_EQ(error.sqlstate(), "57014");
      EXPECT_EQ(error.code(), SQLITE_INTERRUPT);
    }
    EXPECT_TRUE(connection->usable());
    EXPECT_EQ((co_await connection->query("SELECT 7"))[0].get<int>(0), 7);
  }());
}

// A server that stops answering altogether (the network went away) does not hold the
// statement forever: past the statement time-out plus the connect time-out the client gives
// up and closes the connection.
TEST_F(PostgresDriverTest, AServerThatStopsAnsweringIsGivenUpOn) {
  run_async([&]() -> asio::awaitable<void> {
    ConnectionSettings relayed = settings();
    const auto executor = co_await asio::this_coro::executor;
    const auto relay = Relay::start(executor, static_cast<std::uint16_t>(std::stoi(*relayed.url.find("port"))));
    for (auto& [keyword, value] : relayed.url.options) {
      if (keyword == "port") value = std::to_string(relay->port());
    }
    relayed.statement_timeout = 200ms;
    relayed.connect_timeout = 300ms;
    auto connection = co_await Connection::connect(relayed);
    EXPECT_EQ((co_await connection->query("SELECT 1"))[0].get<int>(0), 1);
    relay->drop_everything();
    try {
      co_await connection->query("SELECT 2");
      ADD_FAILURE() << "an answer came through a relay that drops everything";
    } catch (const DatabaseError& error) {
      const std::string text = error.what();
      EXPECT_EQ(error.sqlstate(), "08006");
      EXPECT_NE(text.find("no answer from the PostgreSQL server"), std::string::npos) << text;
      EXPECT_NE(text.find("within 0.5 s"), std::string::npos) << text;
      EXPECT_EQ(text.find(test_password()), std::string::npos) << text;
    }
    EXPECT_FALSE(connection->usable());
    relay->stop();
  }());
}

// While a statement runs on the server the loop serves everyone else.
TEST_F(PostgresDriverTest, LoopStaysResponsiveDuringAStatement) {
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await Connection::connect(settings());
    struct Ticker {
      bool done = false;
      int ticks = 0;
    };
    auto ticker = std::make_shared<Ticker>();
    // The executor first: GCC 12 loses a lambda temporary across a co_await in the same
    // full expression.
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [ticker]() -> asio::awaitable<void> {
          while (!ticker->done) {
            co_await sleep_for(20ms);
            ++ticker->ticks;
          }
        },
        asio::detached);
    co_await connection->query("SELECT pg_sleep(0.5)");
    ticker->done = true;
    EXPECT_GE(ticker->ticks, 10);  // 25 would fit; a blocked loop manages at most 1
  }());
}

TEST_F(PostgresDriverTest, PoolWaitersAreServedInOrder) {
  run_async([&]() -> asio::awaitable<void> {
    Pool pool(settings(), 1);
    std::vector<int> order;
    int finished = 0;
    auto executor = co_await asio::this_coro::executor;
    {
      auto held = co_await pool.acquire();
      const int first_pid = held->backend_pid();
      for (int waiter = 0; waiter < 3; ++waiter) {
        asio::co_spawn(
            executor,
            [&, waiter]() -> asio::awaitable<void> {
              auto lease = co_await pool.acquire();
              order.push_back(waiter);
              EXPECT_EQ(lease->backend_pid(), first_pid);  // the one connection, passed on
              co_await lease->query("SELECT pg_sleep(0.02)");
              ++finished;
            },
            asio::detached);
      }
      EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> { co_return pool.waiting() == 3; }));
      EXPECT_EQ(pool.open(), 1u);
      // A newcomer queues behind them, though the connection comes back right after.
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            auto lease = co_await pool.acquire();
            order.push_back(3);
            ++finished;
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> { co_return finished == 4; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(pool.open(), 1u);
    EXPECT_EQ(pool.idle(), 1u);
  }());
}

TEST_F(PostgresDriverTest, PoolReplacesAKilledBackend) {
  run_async([&]() -> asio::awaitable<void> {
    Pool pool(settings(), 1);
    auto admin = co_await Connection::connect(settings());
    const auto terminate = [&](int pid) -> asio::awaitable<void> {
      co_await admin->query("SELECT pg_terminate_backend(?)", pid);
      EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> {
        const Result left = co_await admin->query("SELECT count(*) FROM pg_stat_activity WHERE pid = ?", pid);
        co_return left[0].get<std::int64_t>(0) == 0;
      }));
    };

    // Killed while idle in the pool: noticed on acquire, replaced.
    int first_pid = 0;
    {
      auto lease = co_await pool.acquire();
      first_pid = lease->backend_pid();
    }
    co_await terminate(first_pid);
    int second_pid = 0;
    {
      auto lease = co_await pool.acquire();
      second_pid = lease->backend_pid();
      EXPECT_NE(second_pid, first_pid);
      EXPECT_EQ((co_await lease->query("SELECT 1"))[0].get<int>(0), 1);
    }
    EXPECT_EQ(pool.open(), 1u);

    // Killed while leased: the holder's statement fails, the connection is dropped on
    // return, and the next unit of work gets a new one.
    {
      auto lease = co_await pool.acquire();
      EXPECT_EQ(lease->backend_pid(), second_pid);
      co_await terminate(second_pid);
      EXPECT_THROW(co_await lease->query("SELECT 1"), DatabaseError);
      EXPECT_FALSE(lease->usable());
      EXPECT_THROW(co_await lease->query("SELECT 1"), DatabaseError);
    }
    EXPECT_EQ(pool.open(), 0u);
    auto lease = co_await pool.acquire();
    EXPECT_NE(lease->backend_pid(), second_pid);
    EXPECT_EQ((co_await lease->query("SELECT 2"))[0].get<int>(0), 2);
  }());
}

TEST_F(PostgresDriverTest, AdvisoryLocksAreTakenInTurn) {
  constexpr std::int64_t kKey = 0x6b6f7276616e65;  // any key: each test has its own server-wide
  run_async([&]() -> asio::awaitable<void> {
    auto first = co_await Connection::connect(settings());
    auto second = co_await Connection::connect(settings());
    auto observer = co_await Connection::connect(settings());
    const auto key = kKey + ::getpid();
    AdvisoryLock held = co_await AdvisoryLock::acquire(*first, key);

    bool second_has_it = false;
    bool second_released = false;
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          AdvisoryLock lock = co_await AdvisoryLock::acquire(*second, key);
          second_has_it = true;
          co_await lock.release();
          second_released = true;
        },
        asio::detached);
    // The second connection waits on the server, and the loop goes on meanwhile.
    const auto waiting = [&]() -> asio::awaitable<bool> {
      const Result rows = co_await observer->query(
          "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND pid = ?",
          second->backend_pid());
      co_return rows[0].get<std::int64_t>(0) == 1;
    };
    EXPECT_TRUE(co_await eventually(waiting));
    EXPECT_FALSE(second_has_it);
    co_await held.release();
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> { co_return second_released; }));
    EXPECT_TRUE(second_has_it);
    EXPECT_TRUE(first->reusable());

    // Unreleased, the lock goes with its connection.
    {
      AdvisoryLock forgotten = co_await AdvisoryLock::acquire(*first, key);
    }
    EXPECT_FALSE(first->reusable());

    // Transaction-scoped locks end with the transaction.
    auto transaction = co_await Transaction::begin(*observer);
    co_await transaction.lock_advisory(key + 1);
    const Result locked = co_await second->query(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = ?", observer->backend_pid());
    EXPECT_EQ(locked[0].get<std::int64_t>(0), 1);
    co_await transaction.commit();
    const Result after = co_await second->query(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = ?", observer->backend_pid());
    EXPECT_EQ(after[0].get<std::int64_t>(0), 0);
  }());
}

}  // namespace
}  // namespace korvane::db::postgres
