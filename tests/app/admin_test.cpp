// The maintenance command against the real binary: each test on its own temporary database
// and storage directory, importing the shipped sample catalogue (local tracks only).
#include "common/iso_time.hpp"
#include "common/json_read.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "storage/ride_store.hpp"
#include "support/db_fixture.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::clean_environment;
using testing::Outcome;
using testing::run_to_end;
using testing::SpawnOptions;

// The path of the admin executable comes from the KORVANE_CLOUD_ADMIN_BIN build macro, and every
// test starts this binary as a separate process.
const char* const kAdminBin = KORVANE_CLOUD_ADMIN_BIN;

// Gives each test a new directory of its own under the system temp path. The test's cloud.db and
// data directory live inside it, so no two tests share a database or ride logs, and the whole tree
// is deleted when the test ends.
class AdminCommandTest : public ::testing::Test {
 protected:
  AdminCommandTest() {
    // mkdtemp swaps the trailing XXXXXX for a unique name in place and creates the directory. That
    // is why the pattern sits in a mutable std::string whose buffer is passed through data().
    std::string pattern = (fs::temp_directory_path() / "korvane-admin-XXXXXX").string();
    // Throwing here fails the test before its body runs, so no test runs against an empty dir_.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~AdminCommandTest() override {
    // The error_code overload keeps remove_all from throwing inside a destructor, and a failed
    // cleanup is dropped quietly.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Points the binary at the fixture's own cloud.db and data directory, which need not exist yet.
  // Several tests check that a refused command line still leaves cloud.db absent.
  Outcome admin(std::vector<std::string> arguments) const {
    return admin_with(dir_ / "cloud.db", dir_ / "data", std::move(arguments));
  }

  // With the settings of a server whose database and storage directory lie elsewhere.
  Outcome admin_with(const fs::path& database, const fs::path& storage, std::vector<std::string> arguments) const {
    // The binary path goes in front so that run_to_end gets a full argv, with the program at
    // position zero.
    arguments.insert(arguments.begin(), kAdminBin);
    auto env = clean_environment();
    env.push_back("KORVANE_CLOUD_DATABASE_URL=sqlite:///" + database.string());
    env.push_back("KORVANE_CLOUD_STORAGE_DIR=" + storage.string());
    SpawnOptions options;
    // With the temp directory as working directory, any relative path the tool resolves lands
    // inside it and is removed with it.
    options.working_dir = dir_;
    return run_to_end(arguments, env, options);
  }

  // The tool prints its report as the last line of standard output. Empty output gives a default
  // Json that is not an object, so is_object or at() in the caller catches it.
  static Json last_line_json(const Outcome& outcome) {
    const auto lines = outcome.lines();
    if (lines.empty()) return Json();
    return json_read::parse(lines.back());
  }

  fs::path dir_;
};

// Each case breaks the command line in its own way: no command, an unknown command, an unknown
// flag, a flag without its value, and a timeout that is not a number or is negative. Every case
// must exit 2, print nothing to standard output and print the usage to standard error.
TEST_F(AdminCommandTest, BadCommandLinesPrintTheUsageAndExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"export-classic"},
      {"import-classic", "--fast"},
      {"import-classic", "--catalog"},
      {"import-classic", "--timeout", "soon"},
      {"import-classic", "--timeout", "-1"},
  };
  for (const auto& arguments : cases) {
    const auto outcome = admin(arguments);
    // The empty case has no last argument, so "(none)" labels the failure instead of calling
    // back() on an empty vector.
    const std::string shown = arguments.empty() ? "(none)" : arguments.back();
    EXPECT_EQ(outcome.exit_code, 2) << shown;
    EXPECT_TRUE(outcome.out.empty()) << shown;
    EXPECT_NE(outcome.err.find("usage: cloud_server_admin import-classic"), std::string::npos) << outcome.err;
  }
}

// The values 0, 0.5, -30 and inf are refused as day counts, while 2.5 is accepted later on. A
// trailing unknown flag fails too. The same usage text, holding both the import-classic and
// end-stale-rides lines, is printed in every case.
TEST_F(AdminCommandTest, BadStaleRideCommandLinesPrintTheUsageAndExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"end-stale-rides"},
      {"end-stale-rides", "--older-than"},
      {"end-stale-rides", "--older-than", "soon"},
      {"end-stale-rides", "--older-than", "0"},
      {"end-stale-rides", "--older-than", "0.5"},
      {"end-stale-rides", "--older-than", "-30"},
      {"end-stale-rides", "--older-than", "inf"},
      {"end-stale-rides", "--older-than", "30", "--now"},
  };
  for (const auto& arguments : cases) {
    const auto outcome = admin(arguments);
    const std::string shown = arguments.back();
    EXPECT_EQ(outcome.exit_code, 2) << shown;
    EXPECT_TRUE(outcome.out.empty()) << shown;
    EXPECT_TRUE(outcome.err.starts_with("cloud_server_admin: ")) << outcome.err;
    EXPECT_NE(outcome.err.find("usage: cloud_server_admin import-classic"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("cloud_server_admin end-stale-rides --older-than DAYS"), std::string::npos)
        << outcome.err;
  }
  // This check runs only after all the cases, so it shows that each refusal happens before the
  // database file is created.
  EXPECT_FALSE(fs::exists(dir_ / "cloud.db")) << "nothing is opened for a bad command line";
}

// Two active rides are seeded, started 45 and 3 days ago, plus a log for the older one whose file
// time is moved back 45 days. With a 30-day cutoff only stale-1 is ended. Its summary takes its
// values from that log.
TEST_F(AdminCommandTest, EndsStaleRidesAndSaysWhatItDid) {
  const auto now = iso_time::now();
  // The store is rooted at dir_/data, the same storage directory admin() passes to the binary, so
  // the log is found where the tool reads it.
  const RideStore logs((dir_ / "data").string(), "rides");
  logs.ensure_dir();
  {
    // This block closes the Database handle before the binary opens the same file.
    db::Database database("sqlite:///" + (dir_ / "cloud.db").string());
    // init_db creates the schema and is waited on through run_async, so the tables exist before
    // the raw inserts.
    db::testing::run_async(db::init_db(database));
    db::testing::RawConnection raw(dir_ / "cloud.db");
    for (const auto& [id, age_days] : std::vector<std::pair<std::string, int>>{{"stale-1", 45}, {"fresh", 3}}) {
      // started_at is now minus 24 times age_days hours. For example, 45 days gives now minus 1080
      // hours, well past a 30-day cutoff, while 3 days gives 72 hours.
      raw.exec("INSERT INTO rides (id, user_id, route_id, name, status, started_at, distance_m, duration_s, "
               "elevation_gain_m, avg_power_w, avg_speed_mps) VALUES ('" + id + "', 'user-1', 'route-1', 'Ride', "
               "'active', '" + iso_time::format_db(now - std::chrono::hours(24 * age_days)) + "', 0, 0, 0, 0, 0)");
    }
    // This single sample is what the summary later shows: t_ms 61000 becomes duration_s 61.0, and
    // distance_ridden_m 512.5 is copied as is.
    RideSample sample;
    sample.t_ms = 61000;
    sample.wall_ts = "2026-01-01T00:00:00+00:00";
    sample.distance_ridden_m = 512.5;
    logs.append("stale-1", std::span<const RideSample>(&sample, 1));
    const auto long_ago = now - std::chrono::hours(24 * 45);
    // The log's modification time is set to the same 45-day age as the ride's start.
    fs::last_write_time(logs.log_path("stale-1"), std::chrono::file_clock::from_sys(long_ago));
  }

  const auto first = admin({"end-stale-rides", "--older-than", "30"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const Json report = last_line_json(first);
  ASSERT_TRUE(report.is_object()) << first.out;
  // The report is checked as raw text, not only as parsed JSON. This fixes the member order
  // (cutoff, stale, ended, skipped, failed, rides, errors) and the ", " and ": " spacing.
  EXPECT_TRUE(first.out.starts_with("{\"cutoff\": \"")) << first.out;
  EXPECT_NE(first.out.find(R"(", "stale": 1, "ended": 1, "skipped": 0, "failed": 0, "rides": ["stale-1"], )"
                           R"("errors": []})"),
            std::string::npos)
      << first.out;
  // Not a terminal: one plain progress line per ride on standard error.
  EXPECT_NE(first.err.find("[1/1] ended: stale-1 (user user-1, last active "), std::string::npos) << first.err;

  db::testing::RawConnection raw(dir_ / "cloud.db");
  // The LEFT JOIN keeps the fresh ride, which has no summary row, so its summary columns read back
  // as the text NULL.
  EXPECT_EQ(raw.rows("SELECT r.id, r.status, s.end_reason, s.distance_ridden_m, r.duration_s FROM rides r "
                     "LEFT JOIN ride_summary s ON s.ride_id = r.id ORDER BY r.id"),
            (std::vector<std::vector<std::string>>{{"fresh", "active", "NULL", "NULL", "0.0"},
                                                   {"stale-1", "ended", "stale", "512.5", "61.0"}}));

  // A decimal number of days; nothing is left that old.
  const auto again = admin({"end-stale-rides", "--older-than", "2.5"});
  // At 2.5 days the 3-day-old ride is past the cutoff. stale-1 is already ended and no longer
  // counts, which leaves exactly one stale ride.
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(last_line_json(again).at("stale"), 1);
  EXPECT_EQ(last_line_json(again).at("rides"), Json::array({"fresh"}));
}

// A YAML file with a syntax error and a path that does not exist must both exit 1, a runtime
// failure rather than the usage code 2, with the message prefixed by the program name.
TEST_F(AdminCommandTest, ACatalogueThatDoesNotLoadExitsOneWithTheReason) {
  const fs::path broken = dir_ / "broken.yaml";
  std::ofstream(broken) << "title: [unclosed\n";
  for (const fs::path& catalog : {broken, dir_ / "missing.yaml"}) {
    const auto outcome = admin({"import-classic", "--catalog", catalog.string()});
    EXPECT_EQ(outcome.exit_code, 1) << catalog;
    EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    EXPECT_TRUE(outcome.err.starts_with("cloud_server_admin: ")) << outcome.err;
  }
  // The thumbnail folder is checked only after both failures, so a catalogue that cannot be read
  // leaves no output files behind.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "classic" / "thumbnails")) << "nothing is written when the import cannot run";
}

TEST_F(AdminCommandTest, ImportsTheCatalogueThenSkipsWhatIsUnchanged) {
  // The shipped catalogue lives in the backend source tree. Without this variable the test skips
  // rather than fails.
  const char* backend = std::getenv("KORVANE_CLOUD_BACKEND_DIR");
  if (backend == nullptr || *backend == '\0') GTEST_SKIP() << "KORVANE_CLOUD_BACKEND_DIR is not set (ctest sets it)";
  const std::string catalog = (fs::path(backend) / "cloud" / "curated_routes" / "classic.yaml").string();

  const auto first = admin({"import-classic", "--catalog", catalog});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const Json summary = last_line_json(first);
  ASSERT_TRUE(summary.is_object()) << first.out;
  // catalog_rides counts the rides in the catalogue, and on an empty database every one of them
  // must be imported.
  const auto rides = summary.at("catalog_rides").get<int>();
  EXPECT_GT(rides, 0);
  EXPECT_EQ(summary.at("imported"), rides);
  EXPECT_EQ(summary.at("failed"), 0);
  EXPECT_EQ(summary.at("errors"), Json::array());
  // The JSON form: ", " and ": " separators, members in their order.
  EXPECT_TRUE(first.out.starts_with("{\"imported\": ")) << first.out;
  EXPECT_NE(first.out.find(", \"updated\": 0, \"skipped\": 0, \"failed\": 0, \"catalog_pages\": "), std::string::npos)
      << first.out;
  // Not a terminal: one plain progress line per ride on standard error.
  EXPECT_NE(first.err.find("[1/" + std::to_string(rides) + "] imported: "), std::string::npos) << first.err;
  // The progress counter must run from 1 up to the ride count, so both the first and the last line
  // are checked.
  EXPECT_NE(first.err.find("[" + std::to_string(rides) + "/" + std::to_string(rides) + "] imported: "),
            std::string::npos)
      << first.err;
  // No carriage return means no bar was redrawn in place, as expected when standard error is a
  // pipe.
  EXPECT_EQ(first.err.find('\r'), std::string::npos);
  EXPECT_FALSE(fs::is_empty(dir_ / "data" / "classic" / "thumbnails"));

  // A second import into the same database finds every ride unchanged and skips it. --force then
  // rewrites each one, and the report counts them as updated, not imported.
  const auto again = admin({"import-classic", "--catalog", catalog});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(last_line_json(again).at("skipped"), rides);
  EXPECT_EQ(last_line_json(again).at("imported"), 0);

  const auto forced = admin({"import-classic", "--catalog", catalog, "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(last_line_json(forced).at("updated"), rides);
}

TEST_F(AdminCommandTest, RevokeInstallationsEndsEveryInstallationAndSessionOfTheAccount) {
  // No id, two ids, a flag and an empty id are all refused with exit 2 and the rule that exactly
  // one USER_ID is needed.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"revoke-installations"}, {"revoke-installations", "u1", "u2"},
        {"revoke-installations", "--all"}, {"revoke-installations", ""}}) {
    const auto outcome = admin(arguments);
    EXPECT_EQ(outcome.exit_code, 2) << arguments.size();
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_NE(outcome.err.find("revoke-installations needs exactly one USER_ID"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("cloud_server_admin revoke-installations USER_ID"), std::string::npos);
  }

  const auto database_path = dir_ / "cloud.db";
  {
    db::Database database("sqlite:///" + database_path.string());
    db::testing::run_async(db::init_db(database));
  }
  db::testing::RawConnection raw(database_path);
  // u1 starts at token_version 3 with two installations, and u2 at version 1 with one. Revoking u1
  // must remove only u1's two rows and raise its version to 4, leaving u2 as it was.
  raw.exec("INSERT INTO users (id, name, weight_kg, token_version) VALUES ('u1', 'A', 75, 3), ('u2', 'B', 75, 1)");
  raw.exec("INSERT INTO device_installations (installation_id, secret_hash, user_id) VALUES "
           "('i1', 'h', 'u1'), ('i2', 'h', 'u1'), ('i3', 'h', 'u2')");

  const auto missing = admin({"revoke-installations", "nobody"});
  // An unknown user id exits 1 with a single fixed error line and prints nothing to standard
  // output.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_EQ(missing.err, "cloud_server_admin: no account nobody\n");

  const auto revoked = admin({"revoke-installations", "u1"});
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "{\"user_id\": \"u1\", \"installations_removed\": 2, \"token_version\": 4}\n");
  EXPECT_EQ(raw.rows("SELECT installation_id, user_id FROM device_installations"),
            (std::vector<std::vector<std::string>>{{"i3", "u2"}}));
  EXPECT_EQ(raw.rows("SELECT id, token_version FROM users ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"u1", "4"}, {"u2", "1"}}));
  // Again: nothing left to remove, the version rises once more.
  EXPECT_EQ(last_line_json(admin({"revoke-installations", "u1"})),
            (Json{{"user_id", "u1"}, {"installations_removed", 0}, {"token_version", 5}}));
}

TEST_F(AdminCommandTest, BadBackupCommandLinesPrintTheUsageAndExitTwo) {
  // A lone flag such as --now, -f or --all is refused with the same count message as a missing
  // argument. Each case must print its own message first, followed by the shared usage lines.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"backup"}, "backup needs exactly one DIR"},
      {{"backup", "a", "b"}, "backup needs exactly one DIR"},
      {{"backup", "--now"}, "backup needs exactly one DIR"},
      {{"restore"}, "restore needs exactly one DIR"},
      {{"restore", "-f"}, "restore needs exactly one DIR"},
      {{"export-user", "u1"}, "export-user needs exactly one USER_ID and one DIR"},
      {{"export-user", "u1", "a", "b"}, "export-user needs exactly one USER_ID and one DIR"},
      {{"export-user", "--all", "a"}, "export-user needs exactly one USER_ID and one DIR"},
  };
  for (const auto& [arguments, message] : cases) {
    const auto outcome = admin(arguments);
    EXPECT_EQ(outcome.exit_code, 2) << message;
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_TRUE(outcome.err.starts_with("cloud_server_admin: " + message + "\n")) << outcome.err;
    EXPECT_NE(outcome.err.find("cloud_server_admin backup DIR\n       cloud_server_admin restore DIR\n"
                               "       cloud_server_admin export-user USER_ID DIR"),
              std::string::npos)
        << outcome.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "cloud.db")) << "nothing is opened for a bad command line";
  // No folder named after the first stray argument may be created either.
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

// getline splits the text on newlines. A trailing newline does not add an empty last element, so
// the size equals the number of printed lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One user, one active ride and a one-sample log are seeded. The test then backs up, tries to back
// up into the same folder, tries to restore over existing data, restores into a new location, and
// exports the user, checking each report and step line.
TEST_F(AdminCommandTest, BacksUpRestoresAndExportsWithOneLinePerStep) {
  {
    db::Database database("sqlite:///" + (dir_ / "cloud.db").string());
    db::testing::run_async(db::init_db(database));
  }
  // Both inserts run as one exec call, holding two statements separated by a semicolon.
  db::testing::RawConnection(dir_ / "cloud.db")
      .exec("INSERT INTO users (id, name, weight_kg) VALUES ('u1', 'Ann', 61); "
            "INSERT INTO rides (id, user_id, route_id, name, status, distance_m, duration_s, elevation_gain_m, "
            "avg_power_w, avg_speed_mps) VALUES ('r1', 'u1', 'route-1', 'Ride', 'active', 0, 0, 0, 0, 0)");
  const RideStore logs((dir_ / "data").string(), "rides");
  logs.ensure_dir();
  RideSample sample;
  sample.wall_ts = "2026-01-01T00:00:00+00:00";
  logs.append("r1", std::span<const RideSample>(&sample, 1));

  // Neither backups nor one exists beforehand, and the backup still succeeds into that path.
  const fs::path backup = dir_ / "backups" / "one";
  const auto made = admin({"backup", backup.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(made.lines().size(), 1u) << made.out;
  EXPECT_TRUE(made.out.starts_with("{\"backup\": \"" + backup.string() + "\", \"database_bytes\": ")) << made.out;
  EXPECT_NE(made.out.find(", \"files\": 1, \"bytes\": "), std::string::npos) << made.out;
  EXPECT_NE(made.out.find(", \"ride_logs\": 1, \"missing\": 0}"), std::string::npos) << made.out;
  // Not a terminal: one line per step, no bar.
  const auto steps = lines_of(made.err);
  ASSERT_EQ(steps.size(), 3u) << made.err;
  EXPECT_TRUE(steps[0].starts_with("[1/3] database: ")) << steps[0];
  EXPECT_TRUE(steps[1].starts_with("[2/3] storage: 1 files (")) << steps[1];
  EXPECT_EQ(steps[2], "[3/3] manifest: 2 files listed, 0 named by rows but missing");
  EXPECT_EQ(made.err.find('\r'), std::string::npos);

  // Reusing the folder fails with exit 1 because it now holds the first backup.
  const auto again = admin({"backup", backup.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(again.out.empty());
  EXPECT_EQ(again.err, "cloud_server_admin: the backup folder " + backup.string() + " is not empty\n");

  // Restoring with the fixture's own settings fails, because cloud.db already exists there.
  const auto onto_data = admin({"restore", backup.string()});
  EXPECT_EQ(onto_data.exit_code, 1);
  EXPECT_EQ(onto_data.err, "cloud_server_admin: the database file " + (dir_ / "cloud.db").string() +
                               " already exists: restore only into a server without data\n");

  // admin_with sends the restore to new/cloud.db and new/data. The bytes reported must equal the
  // size of the one source ride log.
  const auto restored = admin_with(dir_ / "new" / "cloud.db", dir_ / "new" / "data", {"restore", backup.string()});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(last_line_json(restored),
            (Json{{"restored", backup.string()}, {"database", (dir_ / "new" / "cloud.db").string()},
                  {"storage_dir", (dir_ / "new" / "data").string()}, {"files", 1},
                  {"bytes", fs::file_size(logs.log_path("r1"))}, {"missing", 0}, {"paths_moved", 0}}));
  const auto restore_steps = lines_of(restored.err);
  ASSERT_EQ(restore_steps.size(), 3u) << restored.err;
  EXPECT_TRUE(restore_steps[0].starts_with("[1/3] verify: 2 files (")) << restore_steps[0];
  EXPECT_TRUE(restore_steps[1].starts_with("[2/3] storage: 1 files (")) << restore_steps[1];
  EXPECT_EQ(restore_steps[2], "[3/3] database: written to " + (dir_ / "new" / "cloud.db").string());
  EXPECT_EQ(db::testing::RawConnection(dir_ / "new" / "cloud.db").value("SELECT id FROM rides"), "r1");

  // The export reads the original database through admin(), not the restored copy.
  const auto exported = admin({"export-user", "u1", (dir_ / "export").string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const Json summary = last_line_json(exported);
  EXPECT_EQ(summary["user_id"], "u1");
  EXPECT_EQ(summary["export"], (dir_ / "export").string());
  EXPECT_EQ(summary["rides"], 1);
  EXPECT_EQ(summary["missing"], 0);
  const auto export_steps = lines_of(exported.err);
  ASSERT_EQ(export_steps.size(), 5u) << exported.err;
  EXPECT_EQ(export_steps[1], "[2/5] rides: 1 rides with their logs");
  EXPECT_TRUE(export_steps[4].starts_with("[5/5] manifest: ")) << export_steps[4];
  // The ride log is copied under files/rides, named by ride id with a .jsonl extension.
  EXPECT_TRUE(fs::exists(dir_ / "export" / "files" / "rides" / "r1.jsonl"));

  const auto nobody = admin({"export-user", "nobody", (dir_ / "export-2").string()});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_TRUE(nobody.out.empty());
  EXPECT_EQ(nobody.err, "cloud_server_admin: no account nobody\n");
  // The export folder is not created for an unknown account.
  EXPECT_FALSE(fs::exists(dir_ / "export-2"));
}

}  // namespace
}  // namespace korvane
