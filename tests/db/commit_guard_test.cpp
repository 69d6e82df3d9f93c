// The guard of a unit of work: checked inside the write transaction before COMMIT, and on
// request before files are written.
#include "db/database.hpp"

#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvane::db {
namespace {

using testing::RawConnection;
using testing::run_async;
using testing::TempDatabaseFile;

TEST(CommitGuard, ARefusingGuardRollsBackAndTheGateOpensAgain) {
  TempDatabaseFile file;
  Database database(file.url());
  RawConnection(file.path()).exec("CREATE TABLE t (v TEXT)");
  bool allow = false;
  std::vector<Session::GuardPoint> points;
  const auto guard = [&](Session& s, Session::GuardPoint point) {
    points.push_back(point);
    if (point == Session::GuardPoint::Commit) {
      EXPECT_TRUE(s.in_write_transaction()) << "checked inside it";
    }
    if (!allow) throw std::runtime_error("account gone");
  };
  const auto write = [&](const std::string& v) {
    return run_async([&, v]() -> asio::awaitable<void> {
      auto session = database.session();
      session.set_commit_guard(guard);
      co_await session.begin_write();
      session.execute("INSERT INTO t (v) VALUES (?)", v);
      session.commit();
    }());
  };
  EXPECT_THROW(write("refused"), std::runtime_error);
  EXPECT_EQ(RawConnection(file.path()).value("SELECT COUNT(*) FROM t"), "0");
  EXPECT_FALSE(database.writer_gate().locked());
  allow = true;
  write("kept");
  EXPECT_EQ(RawConnection(file.path()).value("SELECT v FROM t"), "kept");
  EXPECT_EQ(points, (std::vector<Session::GuardPoint>{Session::GuardPoint::Commit, Session::GuardPoint::Commit}));

  // Outside a write transaction there is nothing to commit and nothing is checked; before
  // a file write the guard runs on request.
  auto session = database.session();
  allow = false;
  points.clear();
  session.set_commit_guard(guard);
  EXPECT_NO_THROW(session.commit());
  EXPECT_THROW(session.check_before_file_write(), std::runtime_error);
  EXPECT_EQ(points, (std::vector<Session::GuardPoint>{Session::GuardPoint::FileWrite}));
  session.set_commit_guard({});
  EXPECT_NO_THROW(session.check_before_file_write());
}

}  // namespace
}  // namespace korvane::db
