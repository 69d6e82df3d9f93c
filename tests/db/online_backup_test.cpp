#include "db/online_backup.hpp"

#include "db/database.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::db {
namespace {

using testing::RawConnection;
using testing::run_async;
using testing::TempDatabaseFile;

TEST(OnlineBackup, CopiesTheDatabaseAsOfTheMomentItBeganWhileOthersWrite) {
  TempDatabaseFile source;
  TempDatabaseFile copy;
  {
    Database database(source.url());
    run_async(init_db(database));
  }
  RawConnection writer(source.path());
  writer.exec("PRAGMA journal_mode=WAL");
  writer.exec("CREATE TABLE samples (n INTEGER, padding TEXT)");
  // Enough pages for several steps of the copy.
  writer.exec("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 20000) "
              "INSERT INTO samples SELECT n, printf('%.400c', 'x') FROM k");

  std::vector<std::int64_t> seen;
  online_backup(source.path(), copy.path(), [&](std::int64_t copied, std::int64_t total) {
    seen.push_back(copied);
    EXPECT_LE(copied, total);
    // Another connection commits between the steps; the copy does not start over and does
    // not take the new rows.
    writer.exec("INSERT INTO samples VALUES (-1, 'later')");
  });
  ASSERT_GE(seen.size(), 2u) << "the copy ran in steps";
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << "it never started over";

  RawConnection copied(copy.path());
  EXPECT_EQ(copied.value("SELECT COUNT(*) FROM samples"), "20000");
  EXPECT_EQ(copied.value("SELECT COUNT(*) FROM samples WHERE n = -1"), "0");
  EXPECT_EQ(copied.value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(copied.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'rides'"), "1");
  EXPECT_EQ(writer.value("SELECT COUNT(*) FROM samples WHERE n = -1"), std::to_string(seen.size()));
}

TEST(OnlineBackup, NeverCreatesTheSourceNorReplacesTheCopy) {
  TempDatabaseFile missing;
  TempDatabaseFile copy;
  EXPECT_THROW(online_backup(missing.path(), copy.path(), {}), DatabaseError);
  EXPECT_FALSE(std::filesystem::exists(missing.path()));
  EXPECT_FALSE(std::filesystem::exists(copy.path()));

  TempDatabaseFile source;
  { Database database(source.url()); }
  { RawConnection taken(copy.path()); taken.exec("CREATE TABLE keep (x)"); }
  EXPECT_THROW(online_backup(source.path(), copy.path(), {}), DatabaseError);
  EXPECT_EQ(RawConnection(copy.path()).value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'keep'"), "1");
}

TEST(OnlineBackup, MovesTheStoredFilePathsOfARestoredCopy) {
  TempDatabaseFile file;
  {
    Database database(file.url());
    run_async(init_db(database));
  }
  {
    RawConnection raw(file.path());
    raw.exec("INSERT INTO routes (id, name, source, total_distance_m, total_elevation_m, summary_file_path, "
             "streams_file_path) VALUES ('r1', 'R', 'strava', 0, 0, 'old/strava/routes/summary/1-a.json', "
             "'/elsewhere/x.json'), ('r2', 'R', 'gpx', 0, 0, NULL, 'old-data/y.json')");
    raw.exec("INSERT INTO activities (id, source, source_id, name, has_streams, streams_file_path) VALUES "
             "('a1', 'strava', '5', 'A', 1, 'old/strava/activities/streams/5-b.json')");
    raw.exec("INSERT INTO rides (id, user_id, route_id, name, status, distance_m, duration_s, elevation_gain_m, "
             "avg_power_w, avg_speed_mps, log_path) VALUES ('ride', 'u', 'r1', 'Ride', 'ended', 0, 0, 0, 0, 0, "
             "'old/rides/ride.jsonl')");
  }
  EXPECT_EQ(move_file_paths(file.path(), "old/", "/srv/new data/"), 3);
  RawConnection raw(file.path());
  EXPECT_EQ(raw.rows("SELECT id, summary_file_path, streams_file_path FROM routes ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"r1", "/srv/new data/strava/routes/summary/1-a.json", "/elsewhere/x.json"},
                {"r2", "NULL", "old-data/y.json"}}));
  EXPECT_EQ(raw.value("SELECT streams_file_path FROM activities"), "/srv/new data/strava/activities/streams/5-b.json");
  EXPECT_EQ(raw.value("SELECT log_path FROM rides"), "/srv/new data/rides/ride.jsonl");
  // From the working directory itself (no prefix): relative paths only.
  EXPECT_EQ(move_file_paths(file.path(), "", "data/"), 1);
  EXPECT_EQ(raw.value("SELECT streams_file_path FROM routes WHERE id = 'r2'"), "data/old-data/y.json");
  EXPECT_EQ(move_file_paths(file.path(), "data/", "data/"), 0);
}

TEST(DatabaseReadView, KeepsOneViewWhileOthersCommit) {
  TempDatabaseFile file;
  Database database(file.url());
  run_async(init_db(database));
  RawConnection other(file.path());
  other.exec("INSERT INTO dialog_dismissals (id, dialog_type, app_version, machine_id, dismissed_at) "
             "VALUES ('d1', 'x', '1', 'm', '2026-01-01 00:00:00')");
  auto session = database.session();
  session.begin_read();
  EXPECT_TRUE(session.in_read_transaction());
  other.exec("INSERT INTO dialog_dismissals (id, dialog_type, app_version, machine_id, dismissed_at) "
             "VALUES ('d2', 'x', '1', 'm', '2026-01-01 00:00:00')");
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM dialog_dismissals"), 1);
  EXPECT_THROW(run_async(session.begin_write()), std::logic_error);
  EXPECT_THROW(session.begin_read(), std::logic_error);
  session.end_read();
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM dialog_dismissals"), 2);
  // A session destroyed inside its view ends it; its connection serves the next session.
  {
    auto viewing = database.session();
    viewing.begin_read();
  }
  auto writing = database.session();
  run_async(writing.begin_write());
  writing.execute("DELETE FROM dialog_dismissals");
  writing.commit();
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM dialog_dismissals"), 0);
}

}  // namespace
}  // namespace korvane::db
