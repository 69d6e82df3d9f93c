// Account deletion: the rows of the account and everything it owns (others untouched), the
// files collected and removed only after the commit, and the deletion as the endpoint runs
// it against a scripted live ride engine (fence, drain, restore on failure, rider_left).
#include "auth/account_deletion.hpp"

#include "auth/live_fake.hpp"
#include "auth/sign_in_entries.hpp"
#include "db/schema.hpp"
#include "storage/feedback_files.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using db::testing::RawConnection;
using db::testing::run_async;
using db::testing::TempDatabaseFile;
using testing::FakeLiveAccounts;
using Rows = std::vector<std::vector<std::string>>;

const std::string A = "user-a";  // the account deleted
const std::string O = "user-o";  // someone else

class AccountDeletionTest : public ::testing::Test {
 protected:
  static fs::path make_root() {
    static std::atomic<int> counter{0};
    return fs::temp_directory_path() /
           ("korvane_account_deletion_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  }
  AccountDeletionTest() : root_(make_root()), database_(db_file_.url()), ride_store_(storage_dir(), "rides") {
    fs::create_directories(strava_dir());
    run_async(db::init_db(database_));
    for (const auto& id : {A, O}) exec("INSERT INTO users (id, name, weight_kg) VALUES ('" + id + "', 'N', 75.0)");
  }
  ~AccountDeletionTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string storage_dir() const { return (root_ / "cloud_data").string(); }
  std::string strava_dir() const { return (root_ / "cloud_data" / "strava").string(); }

  void exec(const std::string& sql) { RawConnection(db_file_.path()).exec(sql); }
  Rows rows(const std::string& sql) { return RawConnection(db_file_.path()).rows(sql); }
  std::string value(const std::string& sql) { return RawConnection(db_file_.path()).value(sql); }

  std::string file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "{}";
    return path.string();
  }
  std::string strava_file(const std::string& relative) { return file(fs::path(strava_dir()) / relative); }

  std::string write_feedback(const std::string& id, const std::string& user_id) {
    feedback_files::Feedback f;
    f.feedback_id = id;
    f.submitted_at = UtcTime(std::chrono::seconds(1714547289));
    f.app_version = "1.2.3";
    f.machine_id = "machine";
    f.user_id = user_id;
    f.message = "Nice";
    const auto path = feedback_files::write_feedback_file(storage_dir(), f);
    // As the feedback endpoint does: the file's row in the index by account.
    exec("INSERT INTO feedback_files (file_name, user_id) VALUES ('" + fs::path(path).filename().string() + "', '" +
         user_id + "')");
    return path;
  }

  void add_ride(const std::string& id, const std::string& user_id, const std::string& route_id,
                const std::string& log_path = "") {
    exec("INSERT INTO rides (id, user_id, route_id, name, status, distance_m, duration_s, elevation_gain_m, "
         "avg_power_w, avg_speed_mps, log_path) VALUES ('" + id + "', '" + user_id + "', '" + route_id +
         "', 'R', 'ended', 0, 0, 0, 0, 0, '" + log_path + "')");
    exec("INSERT INTO ride_summary (ride_id, distance_ridden_m, moving_time_s, total_time_s, avg_speed_mps, "
         "max_speed_mps, elevation_gain_m) VALUES ('" + id + "', 0, 0, 0, 0, 0, 0)");
    file(ride_store_.log_path(id));
  }

  std::optional<DeletionArtifacts> delete_records(const std::string& user_id) {
    return run_async([&]() -> asio::awaitable<std::optional<DeletionArtifacts>> {
      auto session = database_.session();
      auto artifacts = co_await delete_account_records(session, user_id, ride_store_, storage_dir(), strava_dir());
      session.commit();
      co_return artifacts;
    }());
  }

  // The deletion as the endpoint runs it; the error text when it fails.
  std::string delete_account_now(const std::string& user_id) {
    try {
      run_async([&]() -> asio::awaitable<void> {
        auto session = database_.session();
        co_await delete_account(session, live_, user_id,
                                AccountStores(ride_store_, storage_dir(), strava_dir()));
      }());
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  // Everything an account can own, for A and (as a control) for O.
  struct Seeded {
    std::vector<std::string> a_files;
    std::vector<std::string> o_files;
  };
  Seeded seed() {
    Seeded s;
    exec("CREATE TABLE route_points (id INTEGER PRIMARY KEY, route_id VARCHAR(36))");
    const auto a_route_summary = strava_file("routes/summary/1-a.json");
    const auto a_activity_streams = strava_file("activities/streams/2-a.json");
    const auto o_route_summary = strava_file("routes/summary/1-o.json");
    exec("INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m, created_by, "
         "summary_file_path, detail_file_path, streams_file_path) VALUES "
         "('r-a', 'A', 'strava_route', '1', 0, 0, '" + A + "', '" + a_route_summary + "', '', NULL),"
         "('r-o', 'O', 'strava_route', '1', 0, 0, '" + O + "', '" + o_route_summary + "', NULL, NULL)");
    exec("INSERT INTO route_points (route_id) VALUES ('r-a'), ('r-a'), ('r-o')");
    exec("INSERT INTO activities (id, source, source_id, user_id, name, has_streams, streams_file_path) VALUES "
         "('act-a', 'strava', '2', '" + A + "', 'A', 1, '" + a_activity_streams + "'),"
         "('act-o', 'strava', '2', '" + O + "', 'O', 0, NULL)");
    const auto legacy_log = file(root_ / "legacy" / "ride-a1.jsonl");
    add_ride("ride-a1", A, "r-o", legacy_log);
    add_ride("ride-a2", A, "r-a");
    add_ride("ride-o1", O, "r-a");  // another account's ride on A's route keeps its route
    exec("INSERT INTO ride_sessions (id, route_id, host_user_id, state) VALUES "
         "('gs-host-a', 'r-o', '" + A + "', 'lobby'), ('gs-on-a-route', 'r-a', '" + O + "', 'lobby'),"
         "('gs-other', 'r-o', '" + O + "', 'lobby')");
    exec("INSERT INTO session_riders (id, session_id, user_id, state, distance_m) VALUES "
         "('sr-1', 'gs-host-a', '" + O + "', 'joined', 0), ('sr-2', 'gs-on-a-route', '" + O + "', 'joined', 0),"
         "('sr-3', 'gs-other', '" + A + "', 'joined', 0), ('sr-4', 'gs-other', '" + O + "', 'joined', 0)");
    exec("INSERT INTO client_sessions (session_id, user_id, machine_id, app_version) VALUES "
         "('cs-a', '" + A + "', 'm', '1'), ('cs-o', '" + O + "', 'm', '1')");
    // Events of A's rides or sessions count as A's even without its user id.
    exec("INSERT INTO analytics_events (id, event_type, user_id, ride_id, session_id) VALUES "
         "('ev-a', 'x', '" + A + "', NULL, NULL), ('ev-ride', 'x', NULL, 'ride-a1', NULL),"
         "('ev-session', 'x', NULL, NULL, 'cs-a'), ('ev-o', 'x', '" + O + "', 'ride-o1', 'cs-o')");
    exec("INSERT INTO ride_environments (ride_id, user_id, session_id) VALUES "
         "('ride-a2', NULL, NULL), ('env-x', NULL, 'cs-a'), ('ride-o1', '" + O + "', 'cs-o')");
    exec("INSERT INTO client_messages (id, html, user_ids_json) VALUES "
         "('m-only-a', 'x', '[\"" + A + "\"]'), ('m-both', 'x', '[\"" + A + "\", \"" + O + "\"]'),"
         "('m-o', 'x', '[\"" + O + "\"]')");
    exec("INSERT INTO client_message_deliveries (id, message_id, user_id, machine_id, app_version) VALUES "
         "('d-a', 'm-both', '" + A + "', 'm', '1'), ('d-o', 'm-both', '" + O + "', 'm', '1')");
    exec("INSERT INTO dialog_dismissals (id, dialog_type, app_version, machine_id, user_id, dismissed_at) VALUES "
         "('dd-a', 'help', '1', 'm', '" + A + "', '2024-01-01 00:00:00'),"
         "('dd-o', 'help', '1', 'm', '" + O + "', '2024-01-01 00:00:00')");
    exec("INSERT INTO rider_profiles (user_id, weight_kg, bike_weight_kg, cda, crr, drivetrain_eta, max_power_w) "
         "VALUES ('" + A + "', 60, 8, 0.3, 0.005, 0.97, 300), ('" + O + "', 60, 8, 0.3, 0.005, 0.97, 300)");
    exec("INSERT INTO strava_tokens (user_id, access_token, refresh_token, expires_at) VALUES "
         "('" + A + "', 'a', 'r', '2030-01-01 00:00:00'), ('" + O + "', 'a', 'r', '2030-01-01 00:00:00')");
    exec("INSERT INTO user_auth_providers (id, user_id, provider, provider_user_id) VALUES "
         "('p-a', '" + A + "', 'strava', '11'), ('p-o', '" + O + "', 'strava', '12')");
    exec("INSERT INTO device_installations (installation_id, secret_hash, user_id) VALUES "
         "('inst-a', 'h', '" + A + "'), ('inst-o', 'h', '" + O + "')");
    const auto a_meta = strava_file("sync_meta/" + A + "_routes.json");
    const auto o_meta = strava_file("sync_meta/" + O + "_routes.json");
    s.a_files = {a_route_summary,
                 a_activity_streams,
                 legacy_log,
                 ride_store_.log_path("ride-a1").string(),
                 ride_store_.log_path("ride-a2").string(),
                 a_meta,
                 write_feedback("aaaaaaaa-1", A),
                 write_feedback("aaaaaaaa-2", A)};
    s.o_files = {o_route_summary, ride_store_.log_path("ride-o1").string(), o_meta, write_feedback("bbbbbbbb-1", O)};
    return s;
  }

  fs::path root_;
  TempDatabaseFile db_file_;
  db::Database database_;
  RideStore ride_store_;
  FakeLiveAccounts live_;
};

TEST_F(AccountDeletionTest, EverythingOfTheAccountGoesAndOthersAreUntouched) {
  const auto seeded = seed();
  const auto artifacts = delete_records(A);
  ASSERT_TRUE(artifacts.has_value());
  EXPECT_EQ(artifacts->ride_ids, (std::set<std::string>{"ride-a1", "ride-a2"}));
  EXPECT_EQ(artifacts->route_ids, (std::set<std::string>{"r-a"}));
  std::set<fs::path> expected(seeded.a_files.begin(), seeded.a_files.end());
  expected.insert(fs::path(strava_dir()) / "sync_meta" / (A + "_activities.json"));  // listed though missing
  EXPECT_EQ(artifacts->file_paths, expected);
  for (const auto& path : seeded.a_files) EXPECT_TRUE(fs::exists(path)) << "only collected: " << path;

  EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id = '" + A + "'"), "0");
  EXPECT_EQ(rows("SELECT id, route_id FROM rides"), (Rows{{"ride-o1", "r-a"}}));
  EXPECT_EQ(rows("SELECT ride_id FROM ride_summary"), (Rows{{"ride-o1"}}));
  EXPECT_EQ(rows("SELECT id FROM routes"), (Rows{{"r-o"}}));
  EXPECT_EQ(rows("SELECT route_id FROM route_points"), (Rows{{"r-o"}}));
  EXPECT_EQ(rows("SELECT id FROM activities"), (Rows{{"act-o"}}));
  EXPECT_EQ(rows("SELECT id FROM ride_sessions"), (Rows{{"gs-other"}}));
  EXPECT_EQ(rows("SELECT id FROM session_riders"), (Rows{{"sr-4"}}));
  EXPECT_EQ(rows("SELECT session_id FROM client_sessions"), (Rows{{"cs-o"}}));
  EXPECT_EQ(rows("SELECT id FROM analytics_events"), (Rows{{"ev-o"}}));
  EXPECT_EQ(rows("SELECT ride_id FROM ride_environments"), (Rows{{"ride-o1"}}));
  EXPECT_EQ(rows("SELECT id, user_ids_json, enabled, deleted_at IS NOT NULL FROM client_messages ORDER BY id"),
            (Rows{{"m-both", "[\"" + O + "\"]", "1", "0"}, {"m-o", "[\"" + O + "\"]", "1", "0"},
                  {"m-only-a", "NULL", "0", "1"}}));
  for (const std::string table : {"client_message_deliveries", "dialog_dismissals"}) {
    EXPECT_EQ(rows("SELECT user_id FROM " + table), (Rows{{O}})) << table;
  }
  for (const std::string table : {"rider_profiles", "strava_tokens", "user_auth_providers", "device_installations",
                                   "feedback_files"}) {
    EXPECT_EQ(rows("SELECT user_id FROM " + table), (Rows{{O}})) << table;
  }

  remove_files(artifacts->file_paths);
  for (const auto& path : seeded.a_files) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : seeded.o_files) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(AccountDeletionTest, AnAccountWithNothingOrNoAccountAtAll) {
  // No rides, routes or sessions: the empty id lists leave out their conditions.
  exec("INSERT INTO analytics_events (id, event_type, user_id) VALUES ('ev-o', 'x', '" + O + "')");
  const auto artifacts = delete_records(A);
  ASSERT_TRUE(artifacts.has_value());
  EXPECT_TRUE(artifacts->ride_ids.empty());
  EXPECT_TRUE(artifacts->route_ids.empty());
  EXPECT_EQ(artifacts->file_paths.size(), 2u) << "the two sync metadata paths";
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM analytics_events"), "1");
  EXPECT_FALSE(delete_records(A).has_value());
  EXPECT_FALSE(delete_records("nobody").has_value());
}

TEST_F(AccountDeletionTest, TheEndpointFencesDeletesAndTellsTheRoute) {
  const auto seeded = seed();
  live_.riders[A] = {testing::rider("ride-a1", "r-o", A)};
  // The connection of the removed rider and a second connection still riding another ride.
  live_.connections[A] = {ClosedConnection{A, "r-o", "ride-a1"}, ClosedConnection{A, "r-a", "ride-a2"},
                          ClosedConnection{A, std::nullopt, std::nullopt}};
  // Strava sign-ins A started or was to be signed into go with it; O's stays.
  for (const auto& [state, requester, target] : {std::tuple{"state-a", A, A}, std::tuple{"state-o", O, O},
                                                 std::tuple{"state-o-into-a", O, A}}) {
    exec("INSERT INTO strava_sign_ins (state_key, request_user_id, status, requested_at, expires_at, target_user_id) "
         "VALUES ('" + sign_in_key(state) + "', '" + requester + "', 'pending', '2030-01-01 00:00:00', "
         "'2030-01-01 00:15:00', '" + target + "')");
  }

  EXPECT_EQ(delete_account_now(A), "");
  EXPECT_EQ(live_.calls,
            (std::vector<std::string>{
                "revoke " + A, "close " + A, "wait " + A, "close " + A, "cancel ride-a1", "cancel ride-a2", "invalidate r-a",
                "rider_left r-a ride-a2 " + A, "rider_left r-o ride-a1 " + A}));
  EXPECT_TRUE(live_.revoked.contains(A)) << "stays revoked";
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "1");
  for (const auto& path : seeded.a_files) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : seeded.o_files) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(rows("SELECT state_key FROM strava_sign_ins"), (Rows{{sign_in_key("state-o")}}));
}

TEST_F(AccountDeletionTest, RefusalsAndFailuresChangeNothing) {
  const auto seeded = seed();
  const auto before = rows("SELECT id FROM rides ORDER BY id");

  // A deletion or recovery of the account is already running.
  live_.revoked.insert(A);
  EXPECT_EQ(delete_account_now(A), "Account deletion already in progress");
  EXPECT_EQ(live_.calls, (std::vector<std::string>{"revoke " + A}));
  live_.revoked.clear();
  live_.calls.clear();

  EXPECT_EQ(delete_account_now("nobody"), "Account not found");
  EXPECT_TRUE(live_.calls.empty()) << "looked up before the fence";

  // The database refuses a statement of the deletion: rolled back, the rider put back.
  live_.riders[A] = {testing::rider("ride-a1", "r-o", A)};
  exec("CREATE TRIGGER refuse BEFORE DELETE ON routes BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  EXPECT_NE(delete_account_now(A), "");
  EXPECT_EQ(live_.calls.back(), "restore " + A + " 1");
  EXPECT_FALSE(live_.revoked.contains(A));
  EXPECT_EQ(live_.riders[A].size(), 1u);
  EXPECT_EQ(rows("SELECT id FROM rides ORDER BY id"), before);
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "2");
  EXPECT_EQ(value("SELECT COUNT(*) FROM analytics_events"), "4");
  for (const auto& path : seeded.a_files) EXPECT_TRUE(fs::exists(path)) << path;

  // Once the database takes it again, the deletion goes through.
  exec("DROP TRIGGER refuse");
  EXPECT_EQ(delete_account_now(A), "");
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "1");
}

}  // namespace
}  // namespace korvane
