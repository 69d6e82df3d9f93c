/*
 * Exercises the ride-deletion functions against a fresh database seeded with two ended rides on
 * route r1, one for u1 and one for u2. Each ride carries a summary, an environment row, two
 * analytics events and a log file in the ride store. delete_owned_ride_records runs inside a write
 * transaction the test opens and then commits or rolls back. It returns the ride ids, route ids
 * and file paths to remove, or nothing when the ride is missing or belongs to someone else, and it
 * leaves files in place. remove_files is checked on its own: it skips missing paths and logs a
 * failed removal, then goes on.
 */
#include "rides/ride_deletion.hpp"

#include "common/log.hpp"
#include "rides/ride_db_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace korvane {
namespace {

using db::testing::run_async;
namespace fs = std::filesystem;

// Creates the parent directories first, since log paths and the busy directory lie under
// directories that may not exist yet; the content only has to make the file exist.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "{}\n";
}

class RideDeletionTest : public testing::RideDbTest {
 protected:
  // add() fills in each ride's key, so both rides go in first and the dependants below are built
  // from the filled-in ride ids.
  RideDeletionTest() {
    mine_ = db::Ride{.user_id = "u1", .route_id = "r1", .status = "ended"};
    theirs_ = db::Ride{.user_id = "u2", .route_id = "r1", .status = "ended"};
    add(mine_, theirs_);
    for (const auto* ride : {&mine_, &theirs_}) {
      db::RideSummary summary{.ride_id = ride->id, .end_reason = "user_button"};
      db::RideEnvironment environment{.ride_id = ride->id};
      db::AnalyticsEvent event{.event_type = "ride_end", .ride_id = ride->id};
      db::AnalyticsEvent other{.event_type = "ride_start", .ride_id = ride->id};
      add(summary, environment, event, other);
      // Each ride gets a real log file, so the tests can tell that deleting records leaves files
      // alone and that remove_files takes them away.
      touch(store_.log_path(ride->id));
    }
  }

  // Rows of the ride in each dependent table and in rides.
  std::vector<std::string> rows_of(const db::Ride& ride) {
    // The generated id is quoted as an SQL string literal; the four counts come in the order of
    // kAllRows and kNoRows: analytics events, environments, summaries, then the ride row.
    const std::string id = "'" + ride.id + "'";
    return {count("analytics_events", "ride_id = " + id), count("ride_environments", "ride_id = " + id),
            count("ride_summary", "ride_id = " + id), count("rides", "id = " + id)};
  }

  db::Ride mine_, theirs_;
};

// Counts come back as text from the raw connection, so expectations are strings; the 2 is the
// ride_end plus ride_start events each ride gets in the constructor.
const std::vector<std::string> kAllRows = {"2", "1", "1", "1"};
const std::vector<std::string> kNoRows = {"0", "0", "0", "0"};

// The test opens the write transaction itself, then checks that the function leaves it open and
// the log file untouched before committing and counting rows.
TEST_F(RideDeletionTest, DeletesTheOwnedRideWithItsDependantsAndTouchesNoFile) {
  auto db = database_.session();
  const auto artifacts = run_async([&]() -> boost::asio::awaitable<std::optional<DeletionArtifacts>> {
    co_await db.begin_write();
    co_return delete_owned_ride_records(db, mine_.id, "u1", store_);
  }());
  ASSERT_TRUE(artifacts);
  EXPECT_EQ(artifacts->ride_ids, std::set<std::string>{mine_.id});
  // Stays empty here although the ride has route r1.
  EXPECT_TRUE(artifacts->route_ids.empty());
  EXPECT_EQ(artifacts->file_paths, std::set<fs::path>{store_.log_path(mine_.id)});
  EXPECT_TRUE(db.in_write_transaction()) << "the caller owns the transaction";
  EXPECT_TRUE(fs::exists(store_.log_path(mine_.id))) << "files go only after the commit";
  db.commit();
  EXPECT_EQ(rows_of(mine_), kNoRows);
  EXPECT_EQ(rows_of(theirs_), kAllRows);
}

TEST_F(RideDeletionTest, AnotherUsersRideIsTreatedAsMissing) {
  // One transaction per case: another rider's ride asked for by u1, then an id that does not
  // exist; both give no artifacts, and committing afterwards removes no row of either ride.
  for (const auto& [ride_id, user_id] : {std::pair{theirs_.id, std::string("u1")},
                                         std::pair{std::string("no-such-ride"), std::string("u1")}}) {
    auto db = database_.session();
    const auto artifacts = run_async([&]() -> boost::asio::awaitable<std::optional<DeletionArtifacts>> {
      co_await db.begin_write();
      co_return delete_owned_ride_records(db, ride_id, user_id, store_);
    }());
    EXPECT_FALSE(artifacts) << ride_id;
    db.commit();
  }
  EXPECT_EQ(rows_of(mine_), kAllRows);
  EXPECT_EQ(rows_of(theirs_), kAllRows);
}

TEST_F(RideDeletionTest, ARollbackKeepsEveryRow) {
  {
    auto db = database_.session();
    run_async([&]() -> boost::asio::awaitable<void> {
      co_await db.begin_write();
      EXPECT_TRUE(delete_owned_ride_records(db, mine_.id, "u1", store_));
      db.rollback();
    }());
  }
  EXPECT_EQ(rows_of(mine_), kAllRows);
}

TEST_F(RideDeletionTest, TheLogPathColumnIsCollectedWhenSet) {
  // ride_file_paths always includes the store's log path; the log_path column adds its value only
  // when set and not empty, so the empty and null cases give the same single path.
  for (const auto& [column, expected] :
       {std::pair{std::optional<std::string>("/old/logs/ride.jsonl"),
                  std::set<fs::path>{store_.log_path(mine_.id), "/old/logs/ride.jsonl"}},
        std::pair{std::optional<std::string>(""), std::set<fs::path>{store_.log_path(mine_.id)}},
        std::pair{std::optional<std::string>(), std::set<fs::path>{store_.log_path(mine_.id)}}}) {
    db::Ride ride = mine_;
    ride.log_path = column;
    EXPECT_EQ(ride_file_paths(ride, store_), expected) << column.value_or("(null)");
  }
  // Writes the column through the raw connection, so the deletion must read it from the database,
  // not from mine_, to report both paths.
  raw().exec("UPDATE rides SET log_path = '/old/logs/ride.jsonl' WHERE id = '" + mine_.id + "'");
  auto db = database_.session();
  const auto artifacts = run_async([&]() -> boost::asio::awaitable<std::optional<DeletionArtifacts>> {
    co_await db.begin_write();
    co_return delete_owned_ride_records(db, mine_.id, "u1", store_);
  }());
  ASSERT_TRUE(artifacts);
  EXPECT_EQ(artifacts->file_paths, (std::set<fs::path>{store_.log_path(mine_.id), "/old/logs/ride.jsonl"}));
}

TEST_F(RideDeletionTest, DeleteRideRecordsTakesAnySetOfIds) {
  std::set<std::string> many = {mine_.id, theirs_.id, "unknown"};
  for (int i = 0; i < 40000; ++i) many.insert("filler-" + std::to_string(i));  // beyond SQLite's parameter limit
  auto db = database_.session();
  run_async([&]() -> boost::asio::awaitable<void> {
    co_await db.begin_write();
    // An empty set deletes nothing, as the count of 2 right after shows; the large set, mixed with
    // an unknown id, then removes both rides and all their dependants.
    delete_ride_records(db, {});
    EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM rides"), 2);
    delete_ride_records(db, many);
    db.commit();
  }());
  EXPECT_EQ(rows_of(mine_), kNoRows);
  EXPECT_EQ(rows_of(theirs_), kNoRows);
}

class RemoveFilesTest : public RideDeletionTest {
 protected:
  // Calls log::set_outputs with false for the life of each test and with true afterwards;
  // captured_ collects the Warning-level lines that log::captured_lines() returns.
  RemoveFilesTest() { log::set_outputs("", false); }
  ~RemoveFilesTest() override { log::set_outputs("", true); }
  const testing::LogCapture captured_{log::Level::Warning};
};

TEST_F(RemoveFilesTest, AMissingFileIsSkippedSilently) {
  const auto existing = store_.log_path(mine_.id);
  // The missing path comes first, so the removal of the existing file after it shows that a
  // missing file neither logs nor stops the loop.
  remove_files({dir_ / "missing.jsonl", existing});
  EXPECT_FALSE(fs::exists(existing));
  EXPECT_TRUE(log::captured_lines().empty());
}

TEST_F(RemoveFilesTest, AFailedRemovalIsLoggedWithItsTextAndTheNextPathFollows) {
  // A directory that is not empty cannot be removed as a file.
  const auto busy = dir_ / "a-busy-dir";
  // The file inside keeps the directory non-empty, so removing it fails while the directory and
  // its content stay.
  touch(busy / "inside");
  const auto existing = store_.log_path(theirs_.id);
  // The busy path comes first, so the later removal of the existing file shows that a failure does
  // not stop the loop.
  remove_files({busy, existing});
  EXPECT_TRUE(fs::exists(busy / "inside"));
  EXPECT_FALSE(fs::exists(existing));
  const auto lines = log::captured_lines();
  // Exactly one line: the failed path; the successful removal after it logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARNING] [cloud-backend] cloud.services.data_deletion: Failed to delete account/ride "
                          "file: " + busy.string()),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("Traceback"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("not empty"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace korvane
