#include "db/database.hpp"

#include "support/db_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace korvane::db {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::run_async;
using testing::TempDatabaseFile;

TEST(DatabaseUrlTest, NamesTheDatabaseFile) {
  struct Case {
    std::string url;
    std::string path;
  };
  const Case cases[] = {
      {"sqlite:///./cloud.db", "./cloud.db"},
      {"sqlite:///cloud.db", "cloud.db"},
      {"sqlite:///data/cloud.db", "data/cloud.db"},
      {"sqlite:////var/lib/cloud.db", "/var/lib/cloud.db"},
      {"sqlite+aiosqlite:///./cloud.db", "./cloud.db"},
      {"sqlite+pysqlite:////abs/cloud.db?check_same_thread=false", "/abs/cloud.db"},
      {"cloud.db", "cloud.db"},
      {"/abs/cloud.db", "/abs/cloud.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(database_path(c.url), c.path) << c.url;
}

TEST(DatabaseUrlTest, RefusesInMemoryAndForeignUrls) {
  for (const std::string url :
       {"", ":memory:", "sqlite://", "sqlite:///", "sqlite:///:memory:", "sqlite://?x=1", "sqlite://host/cloud.db",
        "sqlite+:///cloud.db", "postgresql://u@h/db", "mysql+pymysql:///db"}) {
    EXPECT_THROW(database_path(url), std::invalid_argument) << url;
  }
}

TEST(DatabaseTest, RelativePathsResolveAgainstTheWorkingDirectory) {
  TempDatabaseFile file;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(file.path().parent_path());
  std::filesystem::path opened;
  {
    Database database("sqlite:///./" + file.path().filename().string());
    opened = database.path();
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(opened, file.path().parent_path() / "." / file.path().filename());
  EXPECT_TRUE(std::filesystem::exists(file.path()));
}

TEST(DatabaseTest, OpenFailureIsReported) {
  EXPECT_THROW(Database("sqlite:////nonexistent-dir-korvane/x/cloud.db"), DatabaseError);
}

TEST(DatabaseTest, ConnectionsUseWalFullSyncAndNoForeignKeys) {
  TempDatabaseFile file;
  Database database(file.url());
  auto session = database.session();
  RawConnection raw(file.path());
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");  // kept in the file
  EXPECT_EQ(session.scalar<std::int64_t>("PRAGMA foreign_keys"), 0);
  EXPECT_EQ(session.scalar<std::int64_t>("PRAGMA synchronous"), 2);  // FULL
  EXPECT_GE(session.scalar<std::int64_t>("PRAGMA busy_timeout"), 1000);

  // References are declared, never enforced.
  run_async(session.begin_write());
  session.execute("CREATE TABLE parent (id TEXT PRIMARY KEY)");
  session.execute("CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES parent (id) ON DELETE CASCADE)");
  session.execute("INSERT INTO child VALUES ('c', 'missing')");
  session.commit();
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM child"), 1);
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : database_(file_.url()) {
    auto session = database_.session();
    run_async(session.begin_write());
    session.execute("CREATE TABLE items (id TEXT PRIMARY KEY, n INTEGER, x REAL, flag BOOLEAN, at DATETIME, doc JSON)");
    session.commit();
  }

  std::int64_t count() {
    auto session = database_.session();
    return *session.scalar<std::int64_t>("SELECT COUNT(*) FROM items");
  }

  TempDatabaseFile file_;
  Database database_;
};

TEST_F(SessionTest, WritesNeedTheWriterGateFirst) {
  auto session = database_.session();
  EXPECT_THROW(session.execute("INSERT INTO items (id) VALUES ('a')"), std::logic_error);
  EXPECT_THROW(session.query("INSERT INTO items (id) VALUES ('a') RETURNING id"), std::logic_error);
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM items"), 0);  // reads need nothing

  run_async(session.begin_write());
  EXPECT_TRUE(database_.writer_gate().locked());
  run_async(session.begin_write());  // idempotent
  EXPECT_EQ(session.execute("INSERT INTO items (id) VALUES ('a'), ('b')"), 2);
  session.commit();
  EXPECT_FALSE(database_.writer_gate().locked());
  EXPECT_FALSE(session.in_write_transaction());
  // After a commit the next write needs the gate again.
  EXPECT_THROW(session.execute("DELETE FROM items"), std::logic_error);
  EXPECT_EQ(count(), 2);
}

TEST_F(SessionTest, RollbackAndDestructionLeaveNothingBehind) {
  {
    auto session = database_.session();
    run_async(session.begin_write());
    session.execute("INSERT INTO items (id) VALUES ('a')");
    session.rollback();
    EXPECT_FALSE(database_.writer_gate().locked());
    session.commit();  // nothing to commit any more
  }
  {
    auto session = database_.session();
    run_async(session.begin_write());
    session.execute("INSERT INTO items (id) VALUES ('b')");
  }
  EXPECT_FALSE(database_.writer_gate().locked());
  EXPECT_EQ(count(), 0);
}

TEST_F(SessionTest, UncommittedWritesAreInvisibleToOtherSessions) {
  auto writer = database_.session();
  auto reader = database_.session();
  run_async(writer.begin_write());
  writer.execute("INSERT INTO items (id) VALUES ('a')");
  EXPECT_EQ(writer.scalar<std::int64_t>("SELECT COUNT(*) FROM items"), 1);
  EXPECT_EQ(reader.scalar<std::int64_t>("SELECT COUNT(*) FROM items"), 0);
  writer.commit();
  EXPECT_EQ(reader.scalar<std::int64_t>("SELECT COUNT(*) FROM items"), 1);
}

// Two units of work write at once; the first waits on a timer inside its transaction. The
// second waits for the gate, then sees the first one's rows; both commit, in order.
TEST_F(SessionTest, ConcurrentWritersTakeTurnsAcrossAwaits) {
  boost::asio::io_context io;
  std::vector<std::string> events;
  std::optional<std::int64_t> seen_by_second_before;
  std::optional<std::int64_t> seen_by_second_inside;
  std::exception_ptr failure;
  const auto on_done = [&](std::exception_ptr error) {
    if (error) failure = error;
  };

  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto session = database_.session();
        co_await session.begin_write();
        events.push_back("first begins");
        session.execute("INSERT INTO items (id, n) VALUES ('a1', 1)");
        boost::asio::steady_timer timer(io, 30ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        session.execute("INSERT INTO items (id, n) VALUES ('a2', 2)");
        session.commit();
        events.push_back("first commits");
      },
      on_done);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto session = database_.session();
        seen_by_second_before = session.scalar<std::int64_t>("SELECT COUNT(*) FROM items");
        co_await session.begin_write();
        events.push_back("second begins");
        seen_by_second_inside = session.scalar<std::int64_t>("SELECT COUNT(*) FROM items");
        session.execute("INSERT INTO items (id, n) VALUES ('b1', 3)");
        session.commit();
        events.push_back("second commits");
      },
      on_done);
  io.run();

  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(events, (std::vector<std::string>{"first begins", "first commits", "second begins", "second commits"}));
  EXPECT_EQ(seen_by_second_before, 0);
  EXPECT_EQ(seen_by_second_inside, 2);
  RawConnection raw(file_.path());
  EXPECT_EQ(raw.rows("SELECT id FROM items ORDER BY n"),
            (std::vector<std::vector<std::string>>{{"a1"}, {"a2"}, {"b1"}}));
}

TEST_F(SessionTest, UniquenessViolationIsAnIntegrityErrorAndTheTransactionGoesOn) {
  auto session = database_.session();
  run_async(session.begin_write());
  session.execute("INSERT INTO items (id) VALUES ('a')");
  try {
    session.execute("INSERT INTO items (id) VALUES ('a')");
    FAIL() << "no error";
  } catch (const IntegrityError& error) {
    EXPECT_TRUE(error.unique_violation());
    EXPECT_NE(std::string(error.what()).find("UNIQUE"), std::string::npos);
  }
  session.execute("CREATE TABLE strict_items (id TEXT NOT NULL)");
  try {
    session.execute("INSERT INTO strict_items (id) VALUES (NULL)");
    FAIL() << "no error";
  } catch (const IntegrityError& error) {
    EXPECT_FALSE(error.unique_violation());
  }
  EXPECT_TRUE(session.in_write_transaction());
  session.execute("INSERT INTO items (id) VALUES ('b')");
  session.commit();
  EXPECT_EQ(count(), 2);
}

// When SQLite itself rolls the whole transaction back, the earlier writes are gone: a
// commit must fail rather than report success, until the caller rolls back.
TEST_F(SessionTest, TransactionRolledBackBySqliteCannotBeCommitted) {
  {
    auto session = database_.session();
    run_async(session.begin_write());
    session.execute(
        "CREATE TRIGGER abort_all BEFORE INSERT ON items WHEN NEW.id = 'boom' "
        "BEGIN SELECT RAISE(ROLLBACK, 'abandoned'); END");
    session.commit();
  }
  auto session = database_.session();
  run_async(session.begin_write());
  session.execute("INSERT INTO items (id) VALUES ('lost')");
  EXPECT_THROW(session.execute("INSERT INTO items (id) VALUES ('boom')"), DatabaseError);
  EXPECT_FALSE(session.in_write_transaction());
  EXPECT_FALSE(database_.writer_gate().locked());  // other units of work may write meanwhile
  EXPECT_THROW(session.commit(), DatabaseError);
  EXPECT_THROW(run_async(session.begin_write()), DatabaseError);
  session.rollback();
  run_async(session.begin_write());
  session.execute("INSERT INTO items (id) VALUES ('after')");
  session.commit();

  RawConnection raw(file_.path());
  EXPECT_EQ(raw.rows("SELECT id FROM items"), (std::vector<std::vector<std::string>>{{"after"}}));
}

TEST_F(SessionTest, SavepointsUndoOnlyTheirOwnWrites) {
  auto session = database_.session();
  EXPECT_THROW(Savepoint{session}, std::logic_error);
  run_async(session.begin_write());
  session.execute("INSERT INTO items (id) VALUES ('kept')");
  {
    Savepoint savepoint(session);
    session.execute("INSERT INTO items (id) VALUES ('undone')");
    savepoint.rollback();
  }
  {
    Savepoint savepoint(session);
    session.execute("INSERT INTO items (id) VALUES ('released')");
    {
      Savepoint inner(session);
      session.execute("INSERT INTO items (id) VALUES ('inner dropped')");
    }  // destroyed without release: rolled back
    savepoint.release();
  }
  {
    // The usual pattern: try an insert, and on a duplicate go on with the transaction.
    Savepoint savepoint(session);
    EXPECT_THROW(session.execute("INSERT INTO items (id) VALUES ('kept')"), IntegrityError);
    savepoint.rollback();
  }
  session.commit();

  RawConnection raw(file_.path());
  EXPECT_EQ(raw.rows("SELECT id FROM items ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"kept"}, {"released"}}));
}

TEST_F(SessionTest, SavepointOutlivingItsTransactionDoesNothing) {
  auto session = database_.session();
  run_async(session.begin_write());
  Savepoint savepoint(session);
  session.execute("INSERT INTO items (id) VALUES ('a')");
  session.commit();
  savepoint.rollback();  // the commit already ended it
  EXPECT_EQ(count(), 1);
}

TEST_F(SessionTest, ValuesRoundTripThroughBoundParameters) {
  auto session = database_.session();
  run_async(session.begin_write());
  const UtcTime at = UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 7h + 8min + 9s + 123456us;
  const Json doc = {{"b", 1}, {"a", {1.5, "x"}}};
  session.execute("INSERT INTO items VALUES (?, ?, ?, ?, ?, ?)", std::string("a"), std::int64_t{9007199254740993}, 2.5,
                  true, at, Value::json(doc));
  session.execute("INSERT INTO items (id, n, x, flag, at, doc) VALUES (:id, :n, :x, :flag, :at, :doc)", "b",
                  std::optional<std::int64_t>(), std::optional<double>(), false, std::optional<UtcTime>(),
                  Value::json(std::optional<Json>()));
  session.commit();

  auto rows = session.query("SELECT id, n, x, flag, at, doc FROM items ORDER BY id");
  auto a = rows.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get<std::string>(0), "a");
  EXPECT_EQ(a->get<std::int64_t>(1), 9007199254740993);
  EXPECT_EQ(a->get<double>(2), 2.5);
  EXPECT_TRUE(a->get<bool>(3));
  EXPECT_EQ(a->get<UtcTime>(4), at);
  EXPECT_EQ(a->get<Json>(5), doc);
  auto b = rows.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->get<std::optional<std::int64_t>>(1), std::nullopt);
  EXPECT_EQ(b->get<std::optional<UtcTime>>(4), std::nullopt);
  EXPECT_EQ(b->get<std::optional<Json>>(5), std::nullopt);
  EXPECT_FALSE(b->get<bool>(3));
  EXPECT_THROW(b->get<std::int64_t>(1), DatabaseError);  // NULL into a non-optional
  EXPECT_FALSE(rows.next());

  // Stored text: six-digit date-times, compact JSON.
  RawConnection raw(file_.path());
  EXPECT_EQ(raw.rows("SELECT at, doc FROM items WHERE id = 'a'"),
            (std::vector<std::vector<std::string>>{{"2024-05-01 07:08:09.123456", R"({"b":1,"a":[1.5,"x"]})"}}));
}

TEST_F(SessionTest, DateTimesReadInBothStoredLayouts) {
  RawConnection raw(file_.path());
  raw.exec(
      "INSERT INTO items (id, at) VALUES ('whole', '2024-05-01 07:08:09'), "
      "('fraction', '2024-05-01 07:08:09.000250'), ('bad', 'yesterday')");
  const UtcTime base = UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 7h + 8min + 9s;
  auto session = database_.session();
  EXPECT_EQ(session.scalar<UtcTime>("SELECT at FROM items WHERE id = ?", "whole"), base);
  EXPECT_EQ(session.scalar<UtcTime>("SELECT at FROM items WHERE id = ?", "fraction"), base + 250us);
  EXPECT_THROW(session.scalar<UtcTime>("SELECT at FROM items WHERE id = ?", "bad"), DatabaseError);
}

TEST_F(SessionTest, StatementMistakesAreCaught) {
  auto session = database_.session();
  EXPECT_THROW(session.query("SELECT * FROM items WHERE id = ?"), std::logic_error);            // too few
  EXPECT_THROW(session.query("SELECT * FROM items WHERE id = ?", "a", "b"), std::logic_error);  // too many
  EXPECT_THROW(session.query("SELECT 1; SELECT 2"), std::logic_error);                          // two statements
  EXPECT_THROW(session.query("SELECT * FROM no_such_table"), DatabaseError);
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT 1;  "), 1);
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT n FROM items WHERE id = 'none'"), std::nullopt);
}

TEST_F(SessionTest, RowsIterateLazilyAndStatementsAreReused) {
  auto session = database_.session();
  run_async(session.begin_write());
  for (int i = 0; i < 5; ++i) session.execute("INSERT INTO items (id, n) VALUES (?, ?)", "i" + std::to_string(i), i);
  session.commit();

  std::int64_t total = 0;
  for (const Row& row : session.query("SELECT n FROM items WHERE n >= ?", 1)) {
    total += row.get<std::int64_t>(0);
    // The same statement again while the outer one is still running.
    EXPECT_EQ(session.scalar<std::int64_t>("SELECT n FROM items WHERE n >= ?", 4), 4);
  }
  EXPECT_EQ(total, 1 + 2 + 3 + 4);
}

TEST_F(SessionTest, SessionsReuseConnectionsAndSurviveAMove) {
  auto first = database_.session();
  run_async(first.begin_write());
  first.execute("INSERT INTO items (id) VALUES ('moved')");
  Session moved = std::move(first);
  EXPECT_TRUE(moved.in_write_transaction());
  moved.commit();
  EXPECT_EQ(count(), 1);
  for (int i = 0; i < 20; ++i) {
    auto session = database_.session();
    EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM items"), 1);
  }
}

}  // namespace
}  // namespace korvane::db
