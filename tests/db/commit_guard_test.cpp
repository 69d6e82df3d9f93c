// The commit guard of a unit of work: checked inside the write transaction before COMMIT.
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
  int checks = 0;
  const auto write = [&](const std::string& v) {
    return run_async([&, v]() -> asio::awaitable<void> {
      auto session = database.session();
      session.set_commit_guard([&](Session& s) {
        ++checks;
        EXPECT_TRUE(s.in_write_transaction()) << "checked inside the transaction";
        if (!allow) throw std::runtime_error("account gone");
      });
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
  EXPECT_EQ(checks, 2);

  // Outside a write transaction there is nothing to commit and nothing is checked; the
  // check can still be run on its own (before writing files).
  auto session = database.session();
  allow = false;
  session.set_commit_guard([&](Session&) { throw std::runtime_error("account gone"); });
  EXPECT_NO_THROW(session.commit());
  EXPECT_THROW(session.check_commit_guard(), std::runtime_error);
  session.set_commit_guard({});
  EXPECT_NO_THROW(session.check_commit_guard());
}

}  // namespace
}  // namespace korvane::db
