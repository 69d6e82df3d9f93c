// A user's data export on an account with one of everything the service keeps, beside a
// second account whose data must stay out: what each file holds, and that no secret
// (installation secret hash, Strava tokens, sign-in state, codes and claims) is written.
#include "backup/user_export.hpp"

#include "backup/backup_fixture.hpp"
#include "backup/file_copy.hpp"
#include "backup/manifest.hpp"
#include "common/json_read.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

namespace korvane::backup {
namespace {

namespace fs = std::filesystem;

using db::testing::RawConnection;
using testing::TempFolder;
using testing::tree;
using testing::write_text;

// Puts the database file and the storage folder under one temporary folder. dir_ is declared
// before database_, so it is built first and its path is ready when the database URL is formed in
// the initializer list.
class UserExportTest : public ::testing::Test {
 protected:
  UserExportTest() : database_("sqlite:///" + (dir_.path() / "cloud.db").string()) {
    // storage_dir is an absolute string. stored joins onto it to make file paths the way the
    // seeded rows hold them.
    layout_.storage_dir = (dir_.path() / "data").string();
    // run_async waits for the schema to be created before seed inserts rows into its tables.
    db::testing::run_async(db::init_db(database_));
    seed();
  }

  // Joining with "/" as strings yields exactly the text written into route and activity rows,
  // which is also the form the manifest's missing record reports back.
  std::string stored(const std::string& relative) const { return layout_.storage_dir + "/" + relative; }

  // u1 gets a row in each table the export covers and u2 gets a few rows that must stay out. Every
  // value containing SECRET must be dropped, and since the test scans the export for "u2", no
  // value belonging to u1 may contain that text.
  void seed() {
    RawConnection raw(dir_.path() / "cloud.db");
    raw.exec("INSERT INTO users (id, strava_id, name, nickname, email, weight_kg, ftp, created_at) VALUES "
             "('u1', 777, 'Ann Rider', 'ann', 'ann@example.org', 61.5, 230, '2026-01-02 03:04:05'), "
             "('u2', NULL, 'Other', NULL, 'other@example.org', 80, NULL, '2026-01-02 03:04:05')");
    raw.exec("INSERT INTO user_auth_providers (id, user_id, provider, provider_user_id, display_name) VALUES "
             "('p1', 'u1', 'strava', '777', 'Ann R.')");
    // Only expires_at and the row's timestamps may reach the export; both tokens must be left out.
    raw.exec("INSERT INTO strava_tokens (user_id, access_token, refresh_token, expires_at) VALUES "
             "('u1', 'SECRET-access-token', 'SECRET-refresh-token', '2026-02-01 00:00:00')");
    // One installation per account, so exactly one, without its hash, may appear.
    raw.exec("INSERT INTO device_installations (installation_id, secret_hash, user_id) VALUES "
             "('inst-1', 'SECRET-installation-hash', 'u1'), ('inst-2', 'SECRET-other-hash', 'u2')");
    raw.exec("INSERT INTO rider_profiles (user_id, weight_kg, bike_weight_kg, cda, crr, drivetrain_eta, max_power_w) "
             "VALUES ('u1', 61.5, 7.5, 0.3, 0.004, 0.97, 500)");
    // The state key, confirmation hash, tokens and claims are all secret, while the requester
    // address is expected in the export.
    raw.exec("INSERT INTO strava_sign_ins (state_key, request_user_id, status, requester_address, requested_at, "
             "expires_at, confirmation_hash, athlete_id, athlete_name, access_token, refresh_token, session_claims) "
             "VALUES ('SECRET-state-key', 'u1', 'completed', '203.0.113.5', '2026-01-03 00:00:00', "
             "'2026-01-03 00:15:00', 'SECRET-confirmation-hash', 777, 'Ann R.', 'SECRET-signin-access', "
             "'SECRET-signin-refresh', '{\"sub\": \"u1\", \"jti\": \"SECRET-claims\"}')");
    // Both rides use route r1, which u1 created. u2's ride-9 must stay out, and so must its log
    // file. The fractional started_at checks that microseconds survive the timestamp conversion.
    for (const auto& [ride, user] : {std::pair{"ride-1", "u1"}, std::pair{"ride-9", "u2"}}) {
      raw.exec(std::string("INSERT INTO rides (id, user_id, route_id, name, status, started_at, distance_m, "
                           "duration_s, elevation_gain_m, avg_power_w, avg_speed_mps) VALUES ('") +
               ride + "', '" + user + "', 'r1', 'Morning', 'ended', '2026-01-04 06:00:00.250000', 1000, 300, 5, 200, "
               "3.3)");
    }
    raw.exec("INSERT INTO ride_summary (ride_id, distance_ridden_m, moving_time_s, total_time_s, avg_speed_mps, "
             "max_speed_mps, elevation_gain_m, end_reason) VALUES ('ride-1', 1000, 290, 300, 3.4, 9.1, 5, 'finished')");
    raw.exec("INSERT INTO ride_environments (ride_id, user_id, trainer_name) VALUES ('ride-1', 'u1', 'Kickr')");
    // r1's summary file is never written, which gives the single missing record, while its streams
    // file exists. r9 belongs to u2 and must be left out.
    raw.exec("INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m, created_by, "
             "summary_file_path, streams_file_path, detail_json) VALUES ('r1', 'Col', 'strava_route', '41', 1000, 50, "
             "'u1', '" + stored("strava/routes/summary/41-gone.json") + "', '" + stored("strava/routes/streams/41-aa.json") +
             "', '{\"points\": [[45.0, 7.0]]}'), ('r9', 'Theirs', 'gpx', NULL, 1, 1, 'u2', NULL, NULL, NULL)");
    raw.exec("INSERT INTO activities (id, source, source_id, user_id, name, has_streams, streams_file_path) VALUES "
             "('a1', 'strava', '55', 'u1', 'Lunch ride', 1, '" + stored("strava/activities/streams/55-bb.json") + "')");
    raw.exec("INSERT INTO client_sessions (session_id, user_id, machine_id, app_version) VALUES "
             "('s1', 'u1', 'machine-1', '2.0'), ('s9', 'u2', 'machine-9', '2.0')");
    // e2 has no user_id but belongs to u1's session s1, so the export holds two events. e9 belongs
    // to u2's session.
    raw.exec("INSERT INTO analytics_events (id, event_type, session_id, user_id, metadata_json) VALUES "
             "('e1', 'ride_started', 's1', 'u1', '{\"route\": \"r1\"}'), ('e2', 'app_opened', 's1', NULL, NULL), "
             "('e9', 'app_opened', 's9', 'u2', NULL)");
    raw.exec("INSERT INTO dialog_dismissals (id, dialog_type, app_version, machine_id, user_id, dismissed_at) VALUES "
             "('d1', 'whats_new', '2.0', 'machine-1', 'u1', '2026-01-05 00:00:00')");
    // The message itself has no owner; only delivery md1 ties it to u1.
    raw.exec("INSERT INTO client_messages (id, html) VALUES ('m1', '<p>Hi</p>')");
    raw.exec("INSERT INTO client_message_deliveries (id, message_id, user_id, machine_id, app_version) VALUES "
             "('md1', 'm1', 'u1', 'machine-1', '2.0')");
    raw.exec("INSERT INTO ride_sessions (id, route_id, host_user_id, state) VALUES ('g1', 'r1', 'u1', 'finished')");
    raw.exec("INSERT INTO session_riders (id, session_id, user_id, state, distance_m) VALUES "
             "('sr1', 'g1', 'u1', 'joined', 12)");
    raw.exec("INSERT INTO feedback_files (file_name, user_id) VALUES ('feedback-2026-01-06T00-00-00-f1.json', 'u1'), "
             "('feedback-2026-01-06T00-00-00-f9.json', 'u2')");

    const fs::path data = dir_.path() / "data";
    // The last line is torn, so the exported log holds just the first two lines.
    write_text(data / "rides" / "ride-1.jsonl", "{\"t_ms\": 1}\n{\"t_ms\": 2}\n{\"t_ms\": 3");
    write_text(data / "rides" / "ride-9.jsonl", "{\"t_ms\": 1}\n");
    write_text(data / "strava" / "routes" / "streams" / "41-aa.json", "{\"latlng\": [[45.0, 7.0]]}");
    write_text(data / "strava" / "activities" / "streams" / "55-bb.json", "{\"watts\": [200]}");
    // Sync metadata is told apart only by the user id in the file name, and only u1's file may be
    // exported.
    write_text(data / "strava" / "sync_meta" / "u1_activities.json", "{\"synced\": 1}");
    write_text(data / "strava" / "sync_meta" / "u2_activities.json", "{\"synced\": 9}");
    write_text(data / "feedback" / "feedback-2026-01-06T00-00-00-f1.json", "{\"user_id\": \"u1\", \"message\": \"hi\"}");
    write_text(data / "feedback" / "feedback-2026-01-06T00-00-00-f9.json", "{\"user_id\": \"u2\"}");
  }

  ExportReport run(const std::string& user_id, const fs::path& target) {
    auto session = database_.session();
    return export_user(session, ExportOptions{user_id, layout_, target}, {});
  }

  // Reads a document from dir_/export, so it only applies to runs that targeted that folder.
  Json document(const std::string& name) const {
    return json_read::parse(read_file_text(dir_.path() / "export" / name));
  }

  TempFolder dir_;
  db::Database database_;
  StorageLayout layout_;
};

TEST_F(UserExportTest, WritesEverythingHeldAboutTheUserAndNoSecret) {
  const auto report = run("u1", dir_.path() / "export");
  EXPECT_EQ(report.rides, 1u);
  EXPECT_EQ(report.routes, 1u);
  EXPECT_EQ(report.activities, 1u);
  // The one missing file is r1's summary file, which the rows name but storage does not hold.
  EXPECT_EQ(report.missing, 1u);

  const auto files = tree(dir_.path() / "export");
  std::vector<std::string> names;
  for (const auto& [name, text] : files) names.push_back(name);
  // The comparison is order-sensitive. Stored files appear under files/ at their path relative to
  // storage, and u2's ride log, sync file and feedback file are absent.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "account.json", "activities.json", "analytics_events.json", "client_sessions.json",
                       "dialog_dismissals.json", "files/feedback/feedback-2026-01-06T00-00-00-f1.json",
                       "files/rides/ride-1.jsonl", "files/strava/activities/streams/55-bb.json",
                       "files/strava/routes/streams/41-aa.json", "files/strava/sync_meta/u1_activities.json",
                       "group_rides.json", "installations.json", "manifest.json", "message_deliveries.json",
                       "ride_environments.json", "rides.json", "routes.json", "strava_link.json"}));
  // These are plain substring scans over every file, the manifest included.
  for (const auto& [name, text] : files) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << name << " holds a secret: " << text;
    EXPECT_EQ(text.find("u2"), std::string::npos) << name << " holds the other account's data: " << text;
  }

  const Json account = document("account.json");
  EXPECT_EQ(account["user"]["name"], "Ann Rider");
  EXPECT_EQ(account["user"]["email"], "ann@example.org");
  // The stored space separator comes out as T.
  EXPECT_EQ(account["user"]["created_at"], "2026-01-02T03:04:05");
  EXPECT_EQ(account["user"]["device_identity_initialized"], false);
  EXPECT_EQ(account["rider_profile"]["max_power_w"], 500);
  const Json installations = document("installations.json");
  ASSERT_EQ(installations.size(), 1u);
  EXPECT_EQ(installations[0]["installation_id"], "inst-1");
  EXPECT_FALSE(installations[0].contains("secret_hash"));

  const Json strava = document("strava_link.json");
  EXPECT_EQ(strava["strava_id"], 777);
  EXPECT_EQ(strava["providers"][0]["display_name"], "Ann R.");
  // The exact comparison allows only these three members, so any leaked token fails. The two
  // timestamps are taken from the result because the seed does not fix them.
  EXPECT_EQ(strava["tokens"], (Json{{"expires_at", "2026-02-01T00:00:00"},
                                    {"created_at", strava["tokens"]["created_at"]},
                                    {"updated_at", strava["tokens"]["updated_at"]}}));
  ASSERT_EQ(strava["sign_ins"].size(), 1u);
  EXPECT_EQ(strava["sign_ins"][0]["requester_address"], "203.0.113.5");
  EXPECT_FALSE(strava["sign_ins"][0].contains("state_key"));

  const Json rides = document("rides.json");
  ASSERT_EQ(rides.size(), 1u);
  EXPECT_EQ(rides[0]["started_at"], "2026-01-04T06:00:00.250000");
  EXPECT_EQ(rides[0]["summary"]["end_reason"], "finished");
  EXPECT_EQ(rides[0]["log"], "files/rides/ride-1.jsonl");
  EXPECT_EQ(files.at("files/rides/ride-1.jsonl"), "{\"t_ms\": 1}\n{\"t_ms\": 2}\n") << "up to its last complete line";
  EXPECT_EQ(document("ride_environments.json")[0]["trainer_name"], "Kickr");

  const Json routes = document("routes.json");
  ASSERT_EQ(routes.size(), 1u);
  // detail_json is stored as text but exported as parsed JSON, not as a string.
  EXPECT_EQ(routes[0]["detail_json"], (Json{{"points", Json::array({Json::array({45.0, 7.0})})}}));
  // Each file column becomes a path inside the export. A file that could not be found becomes null
  // and is listed among the missing files.
  EXPECT_EQ(routes[0]["files"], (Json{{"summary_file_path", nullptr},
                                      {"streams_file_path", "files/strava/routes/streams/41-aa.json"}}));
  EXPECT_EQ(document("activities.json")[0]["files"]["streams_file_path"], "files/strava/activities/streams/55-bb.json");

  const Json events = document("analytics_events.json");
  ASSERT_EQ(events.size(), 2u) << "their own and their sessions' events";
  // Event order is not fixed, so the parsed metadata object may be in either position. e2's
  // metadata is null.
  EXPECT_EQ(events[0]["metadata_json"].is_object() || events[1]["metadata_json"].is_object(), true);
  EXPECT_EQ(document("client_sessions.json").size(), 1u);
  EXPECT_EQ(document("dialog_dismissals.json")[0]["dialog_type"], "whats_new");
  EXPECT_EQ(document("message_deliveries.json")[0]["message_id"], "m1");
  EXPECT_EQ(document("group_rides.json")["hosted"][0]["id"], "g1");
  EXPECT_EQ(document("group_rides.json")["joined"][0]["distance_m"], 12.0);

  const Manifest manifest = read_manifest(dir_.path() / "export");
  EXPECT_EQ(manifest.format, kExportFormat);
  EXPECT_EQ(manifest.user_id, "u1");
  // Every other file is listed, and each listed size and digest is checked against the bytes on
  // disk.
  EXPECT_EQ(manifest.files.size(), files.size() - 1) << "every file but the manifest itself";
  for (const auto& file : manifest.files) {
    EXPECT_EQ(digest_file(dir_.path() / "export" / file.path), (FileDigest{file.size, file.sha256})) << file.path;
  }
  ASSERT_EQ(manifest.missing.size(), 1u);
  // The missing record keeps the absolute stored path exactly as the row held it, along with the
  // route's table, row id and column.
  EXPECT_EQ(manifest.missing[0], (MissingFile{stored("strava/routes/summary/41-gone.json"), "routes", "r1",
                                              "summary_file_path"}));
}

// An unknown account throws NoSuchAccountError and leaves no target folder behind.
TEST_F(UserExportTest, AnAccountThatDoesNotExistWritesNothing) {
  try {
    run("nobody", dir_.path() / "export");
    FAIL() << "exported";
  } catch (const NoSuchAccountError& error) {
    EXPECT_EQ(std::string(error.what()), "no account nobody");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "export"));
  write_text(dir_.path() / "taken" / "x", "1");
  // A non-empty target is refused, and its single file is left as it was.
  EXPECT_THROW(run("u1", dir_.path() / "taken"), std::runtime_error);
  EXPECT_EQ(tree(dir_.path() / "taken").size(), 1u);
  // A target inside the storage folder is refused and is not created.
  EXPECT_THROW(run("u1", dir_.path() / "data" / "export"), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "export"));
}

}  // namespace
}  // namespace korvane::backup
