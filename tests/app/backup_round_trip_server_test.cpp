// A backup made by cloud_server_admin beside the real server while riders ride, restored
// into a fresh folder for a second server: the rows and files come back, the ride logs of
// live rides end with a complete line, rows name the restored files, and riders who come
// back to the restored server find their rides.
#include "support/test_server.hpp"

#include "common/json_read.hpp"
#include "db/database.hpp"
#include "storage/ride_store.hpp"
#include "support/db_fixture.hpp"
#include "support/file_text.hpp"
#include "support/processes.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

Json snapshot(std::int64_t seq) {
  return {{"type", "ride_snapshot"}, {"route_id", "route-1"}, {"seq", seq},          {"distance_m", 10.0 * seq},
          {"lat", 45.0},             {"lng", 7.0},            {"bearing", 90.0},      {"v_mps", 8.0},
          {"power", 210.0},          {"power_smoothed", 200.0}, {"grade_pct", 1.5},   {"state", "riding"},
          {"distance_ridden_m", 10.0 * seq}};
}

struct Rider {
  std::string token;
  std::string ride_id;
  std::unique_ptr<WsClient> ws;
  std::int64_t seq = 0;
};

Rider join(std::uint16_t port) {
  Rider rider;
  rider.token = http_request(port, "POST", "/auth/device").json()["token"].get<std::string>();
  rider.ws = std::make_unique<WsClient>(port);
  rider.ws->receive();
  rider.ws->send({{"type", "auth"}, {"token", rider.token}});
  rider.ws->receive_type("auth_ok");
  rider.ws->send({{"type", "join_route"}, {"route_id", "route-1"}});
  rider.ride_id = rider.ws->receive_type("ride_joined")["ride_id"].get<std::string>();
  return rider;
}

void ride(Rider& rider) {
  rider.ws->send(snapshot(++rider.seq));
  rider.ws->receive_type("nearby_riders");
}

std::string up_to_last_line(const std::string& text) { return text.substr(0, text.rfind('\n') + 1); }

using Rows = std::vector<std::vector<std::string>>;

TEST(BackupRoundTrip, ABackupMadeWhileRidersRideRestoresIntoAWorkingServer) {
  TempDir source;
  TempDir target;
  TempDir backups;
  ServerProcess server(source.path(), free_port());
  const RideStore source_logs((source.path() / "cloud_data").string());

  std::vector<Rider> riders;
  for (int i = 0; i < 3; ++i) {
    riders.push_back(join(server.port()));
    for (int n = 0; n < 5; ++n) ride(riders.back());
  }
  // A rider whose last sample is being written when the copy is made: its log ends in a
  // line that is not complete yet.
  Rider torn = join(server.port());
  for (int n = 0; n < 3; ++n) ride(torn);
  { std::ofstream(source_logs.log_path(torn.ride_id), std::ios::app) << R"({"t_ms": 99999, "wall_ts": "2026-01)"; }
  // A ride that ended.
  Rider done = join(server.port());
  ride(done);
  done.ws->send({{"type", "end_ride"}});
  done.ws->receive_type("ride_ended");
  // Feedback (a file and its index row), and a cached Strava document a row names beside
  // one whose file is gone.
  const auto feedback = http_request(server.port(), "POST", "/api/feedback",
                                     json_text::http({{"message", "hi"}, {"app_version", "1"}, {"machine_id", "m"}}),
                                     {{"Authorization", "Bearer " + riders[0].token}});
  ASSERT_EQ(feedback.status, 200) << feedback.body;
  const fs::path document = source.path() / "cloud_data" / "strava" / "activities" / "streams" / "5-aa.json";
  fs::create_directories(document.parent_path());
  std::ofstream(document) << R"({"watts": [200, 210]})";
  {
    db::Database database("sqlite:///" + (source.path() / "cloud.db").string());
    auto session = database.session();
    db::testing::run_async(session.begin_write());
    session.execute("INSERT INTO activities (id, source, source_id, user_id, name, has_streams, streams_file_path) "
                    "VALUES ('a1', 'strava', '5', NULL, 'Lunch', 1, ?), ('a2', 'strava', '6', NULL, 'Gone', 1, ?)",
                    document.string(), (document.parent_path() / "6-gone.json").string());
    session.commit();
  }

  // The riders keep riding while the backup is made, each well within the snapshot rate.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<bool> failed{false};
  std::string riding_failure;  // read after the join
  std::thread riding([&] {
    try {
      while (!stop) {
        for (auto& rider : riders) ride(rider);
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
    } catch (const std::exception& error) {
      riding_failure = error.what();
      failed = true;
    }
  });
  while (rounds == 0 && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const fs::path backup = backups.path() / "tonight";
  const auto made = run_admin(source.path(), {"backup", backup.string()});
  stop = true;
  riding.join();
  ASSERT_EQ(riding_failure, "");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Json report = json_read::parse(made.lines().back());
  EXPECT_EQ(report["backup"], backup.string());
  EXPECT_EQ(report["missing"], 1) << "the gone document";
  EXPECT_NE(made.err.find("[1/3] database: "), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("[2/3] storage: "), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("[3/3] manifest: "), std::string::npos) << made.err;
  for (auto& rider : riders) ride(rider);  // the server rides on after the backup

  // Restored into a folder of its own, for a server of its own.
  const auto restored = run_admin(target.path(), {"restore", backup.string()});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  const Json restore_report = json_read::parse(restored.lines().back());
  EXPECT_EQ(restore_report["missing"], 1);
  EXPECT_EQ(restore_report["paths_moved"], 2) << "the document paths now point into the new folder";

  db::testing::RawConnection copy(backup / "database.sqlite3");
  db::testing::RawConnection restored_db(target.path() / "cloud.db");
  const std::string rides = "SELECT id, user_id, status FROM rides ORDER BY id";
  EXPECT_EQ(restored_db.rows(rides), copy.rows(rides));
  EXPECT_EQ(restored_db.rows("SELECT id FROM users ORDER BY id"), copy.rows("SELECT id FROM users ORDER BY id"));
  EXPECT_EQ(restored_db.value("SELECT status FROM rides WHERE id = '" + riders[0].ride_id + "'"), "active");
  EXPECT_EQ(restored_db.value("SELECT status FROM rides WHERE id = '" + done.ride_id + "'"), "ended");
  EXPECT_EQ(restored_db.value("SELECT COUNT(*) FROM feedback_files"), "1");

  // Every log ends with a complete line, and holds the source's log up to there.
  const RideStore target_logs((target.path() / "cloud_data").string());
  for (const auto* rider : {&riders[0], &riders[1], &riders[2], &torn, &done}) {
    const std::string restored_log = read_file_text(target_logs.log_path(rider->ride_id));
    const std::string source_log = read_file_text(source_logs.log_path(rider->ride_id));
    ASSERT_FALSE(restored_log.empty()) << rider->ride_id;
    EXPECT_EQ(restored_log.back(), '\n') << rider->ride_id;
    EXPECT_EQ(source_log.substr(0, restored_log.size()), restored_log) << rider->ride_id;
  }
  EXPECT_EQ(read_file_text(target_logs.log_path(torn.ride_id)),
            up_to_last_line(read_file_text(source_logs.log_path(torn.ride_id))));
  EXPECT_EQ(target_logs.read_all(torn.ride_id).size(), 3u);
  EXPECT_GE(target_logs.read_all(riders[0].ride_id).size(), 5u);

  const std::string moved = restored_db.value("SELECT streams_file_path FROM activities WHERE id = 'a1'");
  EXPECT_EQ(moved, (target.path() / "cloud_data" / "strava" / "activities" / "streams" / "5-aa.json").string());
  EXPECT_EQ(read_file_text(moved), R"({"watts": [200, 210]})");

  // The restored server serves the riders: their tokens, rides and logs are there.
  ServerProcess restored_server(target.path(), free_port());
  const auto listed = http_request(restored_server.port(), "GET", "/api/rides/" + riders[1].ride_id + "/samples", "",
                                   {{"Authorization", "Bearer " + riders[1].token}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json().size(), target_logs.read_all(riders[1].ride_id).size());
  EXPECT_GE(listed.json().size(), 5u);
  Rider back = join(restored_server.port());
  ride(back);

  // A second restore finds data and changes nothing.
  const auto again = run_admin(target.path(), {"restore", backup.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("already exists: restore only into a server without data"), std::string::npos) << again.err;
  restored_server.kill(SIGTERM);
  server.kill(SIGTERM);
}

}  // namespace
}  // namespace korvane::testing
