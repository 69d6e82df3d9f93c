// Account consolidation: the database phase (order of steps, duplicates, targeting lists,
// orphan files, the invariant check) and the file clean-up after the commit.
#include "auth/account_consolidation.hpp"
#include "support/file_text.hpp"

#include "common/iso_time.hpp"
#include "db/schema.hpp"
#include "storage/feedback_files.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using db::testing::RawConnection;
using db::testing::run_async;
using db::testing::TempDatabaseFile;
using Rows = std::vector<std::vector<std::string>>;

// The three ids the fixture inserts as users rows before every test; tests splice them straight
// into SQL text, so none may contain a quote.
const std::string S = "user-s";  // source
const std::string T = "user-t";  // target
const std::string O = "user-o";  // someone else

// Each test gets its own database file and its own temporary root holding cloud_data/strava; every
// helper below opens a new RawConnection per call, so it sees only what the database phase has
// committed.
class ConsolidationTest : public ::testing::Test {
 protected:
  // db_file_ is declared before database_, so it is already constructed when its url is read here;
  // swapping those two fields would hand the Database an unbuilt file.
  ConsolidationTest() : database_(db_file_.url()) {
    // The pid keeps roots apart across test processes run in parallel, and the counter keeps them
    // apart across tests in one process; for example, pid 4242 and the third fixture give
    // korvane_consolidation_4242_2.
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("korvane_consolidation_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Only the strava folder is made; the feedback folder is left for the feedback writer, because
    // one test checks that the database phase does not create it.
    fs::create_directories(strava_dir());
    // The schema must exist before the users rows below can be inserted.
    run_async(db::init_db(database_));
    for (const auto& id : {S, T, O}) exec("INSERT INTO users (id, name, weight_kg) VALUES ('" + id + "', 'N', 75.0)");
  }
  ~ConsolidationTest() override {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string storage_dir() const { return (root_ / "cloud_data").string(); }
  std::string strava_dir() const { return (root_ / "cloud_data" / "strava").string(); }

  // These helpers take raw SQL text, so every value spliced into them must be free of quotes.
  void exec(const std::string& sql) { RawConnection(db_file_.path()).exec(sql); }
  Rows rows(const std::string& sql) { return RawConnection(db_file_.path()).rows(sql); }
  std::string value(const std::string& sql) { return RawConnection(db_file_.path()).value(sql); }

  // Writes text (by default an empty JSON object) under the strava folder, creating parents, and
  // returns the absolute path; tests store that same string in file-path columns, so the artifact
  // sets can be compared with it directly.
  std::string file(const std::string& relative, const std::string& text = "{}") {
    const fs::path path = root_ / "cloud_data" / "strava" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Only id, user_id and route_id vary; everything else is fixed, so two documents built here
  // compare equal exactly when those three match.
  feedback_files::Feedback feedback(const std::string& id, const std::string& user_id,
                                    std::optional<std::string> route_id) {
    feedback_files::Feedback f;
    f.feedback_id = id;
    f.submitted_at = UtcTime(std::chrono::seconds(1714547289));
    f.app_version = "1.2.3";
    f.machine_id = "machine";
    f.user_id = user_id;
    f.email = std::nullopt;
    f.message = "Caf\u00e9 ride";
    f.route_id = std::move(route_id);
    return f;
  }
  // Writing the file alone is not enough: the consolidation finds an account's feedback through
  // the feedback_files index, so the row is added by hand.
  std::string write_feedback(const feedback_files::Feedback& f) {
    const auto path = feedback_files::write_feedback_file(storage_dir(), f);
    // As the feedback endpoint does: the file's row in the index by account.
    exec("INSERT INTO feedback_files (file_name, user_id) VALUES ('" + fs::path(path).filename().string() + "', '" +
         f.user_id + "')");
    return path;
  }

  // Runs the database phase in its own transaction and commits it.
  AccountConsolidationArtifacts consolidate(const std::string& source, const std::string& target) {
    // The lambda captures by reference, which holds because run_async returns only once the
    // coroutine has finished; if the consolidation throws, commit is never reached and the session
    // is left to roll back.
    return run_async([&]() -> asio::awaitable<AccountConsolidationArtifacts> {
      auto session = database_.session();
      auto artifacts = co_await consolidate_user_accounts(session, source, target, storage_dir(), strava_dir());
      session.commit();
      co_return artifacts;
    }());
  }
  // The error text of a database phase that must fail (the session rolls back).
  std::string consolidation_error(const std::string& source, const std::string& target) {
    // Only AccountConsolidationError is caught; any other exception escapes and fails the test.
    try {
      consolidate(source, target);
    } catch (const AccountConsolidationError& error) {
      return error.what();
    }
    // A readable result for EXPECT_EQ when the merge unexpectedly succeeds.
    return "(no error)";
  }

  fs::path root_;
  TempDatabaseFile db_file_;
  db::Database database_;
};

// The target's copies win: the source's duplicate route, activity, profile and provider are
// dropped, while everything else the source owns is re-pointed to the target.
TEST_F(ConsolidationTest, EverythingMovesAndTheTargetsCopiesWin) {
  // Routes: a Strava route both imported (the source's copy is a duplicate), a manual route
  // and a GPX route only the source has.
  const std::string shared_detail = file("routes/summary/100-shared.json");
  // These two files are named only by the source's duplicate route, so they become orphans;
  // shared_detail is named by r-t1 as well and must survive.
  const std::string dup_summary = file("routes/summary/100-dup.json");
  const std::string dup_streams = file("routes/streams/100-dup.json");
  // r-s1 and r-t1 are both strava_route 100, so r-s1 is the duplicate remapped onto r-t1; r-o1 has
  // the same source id but belongs to O and stays as it is.
  exec("INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m, created_by, "
       "summary_file_path, detail_file_path, streams_file_path) VALUES "
       "('r-s1', 'Dup', 'strava_route', '100', 0, 0, '" + S + "', '" + dup_summary + "', '" + shared_detail + "', '" +
       dup_streams + "'),"
       "('r-t1', 'Kept', 'strava_route', '100', 0, 0, '" + T + "', NULL, '" + shared_detail + "', ''),"
       "('r-s2', 'Manual', 'manual', NULL, 0, 0, '" + S + "', NULL, NULL, NULL),"
       "('r-s3', 'Gpx', 'gpx', 'g7', 0, 0, '" + S + "', NULL, NULL, NULL),"
       "('r-o1', 'Other', 'strava_route', '100', 0, 0, '" + O + "', NULL, NULL, NULL)");
  // ride-o belongs to O yet rides r-s1, so it is re-pointed to r-t1 while keeping its owner.
  exec("INSERT INTO rides (id, user_id, route_id, name, status, distance_m, duration_s, elevation_gain_m, "
       "avg_power_w, avg_speed_mps) VALUES ('ride-s', '" + S + "', 'r-s1', 'R', 'ended', 0, 0, 0, 0, 0),"
       "('ride-o', '" + O + "', 'r-s1', 'R', 'ended', 0, 0, 0, 0, 0)");
  // gs-1 is hosted by O on the dropped route (only its route changes); gs-2 is hosted by S (only
  // its host changes).
  exec("INSERT INTO ride_sessions (id, route_id, host_user_id, state) VALUES "
       "('gs-1', 'r-s1', '" + O + "', 'lobby'), ('gs-2', 'r-s2', '" + S + "', 'lobby')");
  // S and T both sit in gs-1, so sr-1 would duplicate sr-2 after re-pointing and is removed; sr-3
  // simply moves to T.
  exec("INSERT INTO session_riders (id, session_id, user_id, state, distance_m) VALUES "
       "('sr-1', 'gs-1', '" + S + "', 'joined', 0), ('sr-2', 'gs-1', '" + T + "', 'joined', 0),"
       "('sr-3', 'gs-2', '" + S + "', 'joined', 0)");
  exec("INSERT INTO client_sessions (session_id, user_id, machine_id, app_version) VALUES ('cs-1', '" + S + "', 'm', '1')");
  exec("INSERT INTO analytics_events (id, event_type, user_id, route_id) VALUES ('ev-1', 'route_join', '" + S +
       "', 'r-s1')");
  exec("INSERT INTO ride_environments (ride_id, user_id, route_id) VALUES ('ride-s', '" + S + "', 'r-s1')");
  // Activities: one both have (its files become orphans), one only the source has.
  const std::string act_summary = file("activities/summary/555-a.json");
  // a-s1 and a-t1 are both strava 555, so a-s1 is dropped and its summary file joins the orphans;
  // a-s2 has no counterpart and moves.
  exec("INSERT INTO activities (id, source, source_id, user_id, name, has_streams, summary_file_path) VALUES "
       "('a-s1', 'strava', '555', '" + S + "', 'A', 0, '" + act_summary + "'),"
       "('a-t1', 'strava', '555', '" + T + "', 'A', 0, NULL),"
       "('a-s2', 'strava', '556', '" + S + "', 'B', 0, NULL)");
  // Both accounts have a profile; the expectation below keeps only T's, with weight 70.
  exec("INSERT INTO rider_profiles (user_id, weight_kg, bike_weight_kg, cda, crr, drivetrain_eta, max_power_w) VALUES "
       "('" + S + "', 60, 8, 0.3, 0.005, 0.97, 300), ('" + T + "', 70, 8, 0.3, 0.005, 0.97, 400)");
  // Both have a strava provider, so S's p-1 is dropped; p-3 is a google provider only S has, so it
  // moves.
  exec("INSERT INTO user_auth_providers (id, user_id, provider, provider_user_id) VALUES "
       "('p-1', '" + S + "', 'strava', '999'), ('p-2', '" + T + "', 'strava', '100200'),"
       "('p-3', '" + S + "', 'google', 'g-1')");
  exec("INSERT INTO strava_tokens (user_id, access_token, refresh_token, expires_at) VALUES "
       "('" + S + "', 'a', 'r', '2030-01-01 00:00:00')");
  // Targeting lists: m-1 holds T twice plus S, m-2 mixes S with another id, m-3 and m-6 mention S
  // but are not JSON arrays, m-5 holds S padded with spaces next to a number and an escape, and
  // m-4 and m-7 do not name S.
  exec("INSERT INTO client_messages (id, html, user_ids_json) VALUES "
       "('m-1', 'x', '[\"" + T + "\", \"" + S + "\", \"" + T + "\"]'), ('m-2', 'x', '[\"" + S + "\", \"B\"]'),"
       "('m-3', 'x', 'not json " + S + "'), ('m-4', 'x', '[\"B\"]'), ('m-5', 'x', '[\" " + S + " \", 7, \"\\u00e9\"]'),"
       "('m-6', 'x', '{\"" + S + "\": 1}'), ('m-7', 'x', NULL)");
  exec("INSERT INTO client_message_deliveries (id, message_id, user_id, machine_id, app_version) VALUES "
       "('d-1', 'm-1', '" + S + "', 'm', '1')");
  exec("INSERT INTO dialog_dismissals (id, dialog_type, app_version, machine_id, user_id, dismissed_at) VALUES "
       "('dd-1', 'help', '1', 'm', '" + S + "', '2024-01-01 00:00:00')");
  // Moving a device installation is what sets device_identity_initialized on T; the empty-source
  // test shows it stays 0 otherwise.
  exec("INSERT INTO device_installations (installation_id, secret_hash, user_id) VALUES ('inst-1', 'h', '" + S + "')");
  // Feedback: the source's (one naming the dropped route), and another account's that names
  // the dropped route too.
  const auto fb_route = write_feedback(feedback("aaaaaaaa-1", S, "r-s1"));
  const auto fb_plain = write_feedback(feedback("bbbbbbbb-2", S, std::nullopt));
  const auto fb_other = write_feedback(feedback("cccccccc-3", O, "r-s1"));
  const std::string other_text = read_file_text(fb_other);
  // Only the routes sync file exists; the artifacts still list both the routes and the activities
  // paths.
  const auto sync_routes = file("sync_meta/" + S + "_routes.json");

  const auto artifacts = consolidate(S, T);

  EXPECT_EQ(artifacts.source_user_id, S);
  EXPECT_EQ(artifacts.target_user_id, T);
  EXPECT_EQ(artifacts.route_id_remap, (std::map<std::string, std::string>{{"r-s1", "r-t1"}}));
  // Every route the source created plus r-t1, which now stands in for r-s1; r-o1 is not listed.
  EXPECT_EQ(artifacts.route_cache_ids_to_invalidate, (std::set<std::string>{"r-s1", "r-s2", "r-s3", "r-t1"}));
  EXPECT_EQ(artifacts.feedback_paths_to_rewrite, (std::set<std::string>{fb_route, fb_plain}));
  EXPECT_EQ(artifacts.sync_meta_paths_to_delete,
            (std::set<std::string>{strava_dir() + "/sync_meta/" + S + "_routes.json",
                                   strava_dir() + "/sync_meta/" + S + "_activities.json"}));
  // The shared detail file is still named by the target's route.
  EXPECT_EQ(artifacts.orphan_file_paths_to_delete, (std::set<std::string>{dup_summary, dup_streams, act_summary}));

  EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id = '" + S + "'"), "0");
  EXPECT_EQ(rows("SELECT id, created_by FROM routes ORDER BY id"),
            (Rows{{"r-o1", O}, {"r-s2", T}, {"r-s3", T}, {"r-t1", T}}));
  EXPECT_EQ(rows("SELECT id, user_id, route_id FROM rides ORDER BY id"),
            (Rows{{"ride-o", O, "r-t1"}, {"ride-s", T, "r-t1"}}));
  EXPECT_EQ(rows("SELECT id, route_id, host_user_id FROM ride_sessions ORDER BY id"),
            (Rows{{"gs-1", "r-t1", O}, {"gs-2", "r-s2", T}}));
  EXPECT_EQ(rows("SELECT id, session_id, user_id FROM session_riders ORDER BY id"),
            (Rows{{"sr-2", "gs-1", T}, {"sr-3", "gs-2", T}}));
  EXPECT_EQ(rows("SELECT user_id, route_id FROM analytics_events"), (Rows{{T, "r-t1"}}));
  EXPECT_EQ(rows("SELECT user_id, route_id FROM ride_environments"), (Rows{{T, "r-t1"}}));
  EXPECT_EQ(rows("SELECT id, user_id FROM activities ORDER BY id"), (Rows{{"a-s2", T}, {"a-t1", T}}));
  EXPECT_EQ(rows("SELECT user_id, weight_kg FROM rider_profiles"), (Rows{{T, "70.0"}}));
  EXPECT_EQ(rows("SELECT id, user_id FROM user_auth_providers ORDER BY id"), (Rows{{"p-2", T}, {"p-3", T}}));
  EXPECT_EQ(rows("SELECT user_id FROM strava_tokens"), (Rows{{T}}));
  EXPECT_EQ(value("SELECT user_id FROM client_sessions"), T);
  EXPECT_EQ(value("SELECT user_id FROM client_message_deliveries"), T);
  EXPECT_EQ(value("SELECT user_id FROM dialog_dismissals"), T);
  EXPECT_EQ(value("SELECT user_id FROM device_installations"), T);
  EXPECT_EQ(value("SELECT device_identity_initialized FROM users WHERE id = '" + T + "'"), "1");
  // The feedback index follows: the source's files are the target's, the other's stay.
  EXPECT_EQ(rows("SELECT file_name, user_id FROM feedback_files ORDER BY file_name"),
            (Rows{{fs::path(fb_route).filename().string(), T},
                  {fs::path(fb_plain).filename().string(), T},
                  {fs::path(fb_other).filename().string(), O}}));
  // Lists naming S are rewritten with S replaced by T and duplicates removed (m-1 keeps a single
  // T), entries trimmed and turned into strings (m-5), and escapes kept as written; lists that
  // name S but cannot be parsed as arrays (m-3, m-6) are cleared, disabled and soft-deleted, while
  // m-4 and m-7 are left alone.
  EXPECT_EQ(rows("SELECT id, user_ids_json, enabled, deleted_at IS NOT NULL FROM client_messages ORDER BY id"),
            (Rows{{"m-1", "[\"" + T + "\"]", "1", "0"},
                  {"m-2", "[\"" + T + "\", \"B\"]", "1", "0"},
                  {"m-3", "NULL", "0", "1"},
                  {"m-4", "[\"B\"]", "1", "0"},
                  {"m-5", "[\"" + T + "\", \"7\", \"\\u00e9\"]", "1", "0"},
                  {"m-6", "NULL", "0", "1"},
                  {"m-7", "NULL", "1", "0"}}));
  // The database phase touched no file.
  EXPECT_EQ(read_file_text(fb_route), feedback_files::file_text(feedback_files::document(feedback("aaaaaaaa-1", S, "r-s1"))));
  // Orphans and sync files are only listed by the database phase; they are deleted after the
  // commit.
  EXPECT_TRUE(fs::exists(dup_summary));
  EXPECT_TRUE(fs::exists(sync_routes));

  // The clean-up works from the artifacts alone and needs no database.
  const auto cleanup = execute_account_consolidation_cleanup(artifacts);
  EXPECT_TRUE(cleanup.failures.empty());
  EXPECT_EQ(cleanup.rewritten_feedback_paths, (std::set<std::string>{fb_route, fb_plain}));
  // The activities sync file never existed and still counts as deleted, so this equals the full
  // set.
  EXPECT_EQ(cleanup.deleted_file_paths, artifacts.file_paths_to_delete());
  EXPECT_EQ(read_file_text(fb_route), feedback_files::file_text(feedback_files::document(feedback("aaaaaaaa-1", T, "r-t1"))));
  EXPECT_EQ(read_file_text(fb_plain), feedback_files::file_text(feedback_files::document(feedback("bbbbbbbb-2", T, std::nullopt))));
  EXPECT_EQ(read_file_text(fb_other), other_text) << "another account's feedback is never rewritten";
  for (const auto& path : {dup_summary, dup_streams, act_summary, sync_routes}) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(shared_detail));
  // Only the three feedback files remain, so a rewrite that stages a temporary file must have
  // moved or removed it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(storage_dir()) / "feedback"), fs::directory_iterator()), 3)
      << "no temporary file is left behind";

  // Idempotent: a second run changes nothing and fails nothing.
  const auto again = execute_account_consolidation_cleanup(artifacts);
  EXPECT_TRUE(again.failures.empty());
  // Files already naming the target are not counted as rewritten again.
  EXPECT_TRUE(again.rewritten_feedback_paths.empty());
  EXPECT_EQ(again.deleted_file_paths, artifacts.file_paths_to_delete());
  EXPECT_EQ(read_file_text(fb_route), feedback_files::file_text(feedback_files::document(feedback("aaaaaaaa-1", T, "r-t1"))));
}

// Even with nothing else to move, the two sync paths are listed and the source row is deleted,
// leaving S's two peers.
TEST_F(ConsolidationTest, ASourceWithoutAnythingJustDisappears) {
  const auto artifacts = consolidate(S, T);
  EXPECT_TRUE(artifacts.route_id_remap.empty());
  EXPECT_TRUE(artifacts.feedback_paths_to_rewrite.empty());
  EXPECT_TRUE(artifacts.orphan_file_paths_to_delete.empty());
  EXPECT_TRUE(artifacts.route_cache_ids_to_invalidate.empty());
  EXPECT_EQ(artifacts.sync_meta_paths_to_delete.size(), 2u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "2");
  EXPECT_EQ(value("SELECT device_identity_initialized FROM users WHERE id = '" + T + "'"), "0");
  EXPECT_FALSE(fs::exists(fs::path(storage_dir()) / "feedback")) << "the database phase creates nothing";
  const auto cleanup = execute_account_consolidation_cleanup(artifacts);
  EXPECT_TRUE(cleanup.failures.empty());
  EXPECT_EQ(cleanup.deleted_file_paths, artifacts.sync_meta_paths_to_delete) << "missing files count as deleted";
}

// The checks run in order: identical ids first, then the source, then the target; with both ids
// unknown, only the source is reported.
TEST_F(ConsolidationTest, RefusedMergesNameTheirReason) {
  EXPECT_EQ(consolidation_error(S, S), "source and target users must be different");
  EXPECT_EQ(consolidation_error("nobody", "nobody-either"), "source user does not exist: nobody");
  EXPECT_EQ(consolidation_error(S, "nobody"), "target user does not exist: nobody");
  try {
    consolidate("nobody", T);
    FAIL() << "no error";
  } catch (const AccountConsolidationUserNotFound& error) {
    EXPECT_EQ(error.role(), "source");
    EXPECT_EQ(error.user_id(), "nobody");
  }
  // No refused merge removed any user.
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "3");
}

// The check after re-pointing counts every table still naming the source and reports each non-zero
// count.
TEST_F(ConsolidationTest, AResidualReferenceAbortsTheMergeAndNothingChanges) {
  // A writer that slips rows of the source in while the merge runs (here a trigger fired by
  // the merge's rewrite of a targeting list, after every re-pointing statement) leaves the
  // source referenced.
  exec("INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m, created_by) VALUES "
       "('r-s1', 'Mine', 'gpx', 'g1', 0, 0, '" + S + "')");
  exec("INSERT INTO device_installations (installation_id, secret_hash, user_id) VALUES ('inst-1', 'h', '" + S + "')");
  exec("INSERT INTO client_messages (id, html, user_ids_json) VALUES ('m-1', 'x', '[\"" + S + "\"]')");
  // Fires when m-1's list is rewritten: it adds two dismissals for S and a message whose unparsed
  // list text names S, which gives the counts 2 and 1 expected below.
  exec("CREATE TRIGGER late_writer AFTER UPDATE OF user_ids_json ON client_messages WHEN OLD.id = 'm-1' BEGIN "
       "INSERT INTO dialog_dismissals (id, dialog_type, app_version, machine_id, user_id, dismissed_at) VALUES "
       "('dd-1', 'help', '1', 'm', '" + S + "', '2024-01-01 00:00:00'), "
       "('dd-2', 'help', '1', 'm', '" + S + "', '2024-01-01 00:00:00'); "
       "INSERT INTO client_messages (id, html, user_ids_json) VALUES ('m-late', 'x', 'raw " +
       S + "'); END");
  const auto fb = write_feedback(feedback("aaaaaaaa-1", S, "r-s1"));
  const std::string fb_text = read_file_text(fb);

  try {
    consolidate(S, T);
    FAIL() << "no error";
  } catch (const AccountConsolidationInvariantError& error) {
    EXPECT_STREQ(error.what(), ("source user still has references (" + S +
                                "): dialog_dismissals.user_id=2, client_messages.user_ids_json=1")
                                   .c_str());
    EXPECT_EQ(error.source_user_id(), S);
    EXPECT_EQ(error.references(),
              (std::vector<std::string>{"dialog_dismissals.user_id=2", "client_messages.user_ids_json=1"}));
  }
  // The failed merge rolled back, so S, its route, its installation, m-1's list and even the
  // trigger's inserts are all as they were before.
  EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id = '" + S + "'"), "1");
  EXPECT_EQ(value("SELECT created_by FROM routes"), S);
  EXPECT_EQ(value("SELECT user_id FROM device_installations"), S);
  EXPECT_EQ(value("SELECT user_ids_json FROM client_messages WHERE id = 'm-1'"), "[\"" + S + "\"]");
  EXPECT_EQ(value("SELECT COUNT(*) FROM dialog_dismissals"), "0");
  // The database phase never touches files, so an aborted merge leaves feedback intact.
  EXPECT_EQ(read_file_text(fb), fb_text);
}

// Artifacts built by hand: each path is attempted, a failure on one is recorded under that path
// and does not stop the others.
TEST_F(ConsolidationTest, CleanUpRecordsFailuresAndGoesOn) {
  AccountConsolidationArtifacts artifacts;
  artifacts.source_user_id = S;
  artifacts.target_user_id = T;
  const std::string dir = storage_dir() + "/feedback";
  fs::create_directories(dir);
  // Valid JSON, but an array rather than an object, so rewriting it fails with the message checked
  // below.
  const std::string list_file = dir + "/feedback-2024-05-01T07-08-09-list.json";
  std::ofstream(list_file) << "[1, 2]";
  const std::string missing = dir + "/feedback-2024-05-01T07-08-09-gone.json";
  const std::string good = write_feedback(feedback("dddddddd-4", S, std::nullopt));
  // A directory stands where a sync file is expected, and it holds a file, so deleting that path
  // fails.
  const std::string busy_dir = file("sync_meta/" + S + "_routes.json/inner");  // a non-empty directory
  artifacts.feedback_paths_to_rewrite = {list_file, missing, good};
  artifacts.sync_meta_paths_to_delete = {fs::path(busy_dir).parent_path().string()};

  const auto result = execute_account_consolidation_cleanup(artifacts);
  EXPECT_EQ(result.rewritten_feedback_paths, (std::set<std::string>{good}));
  ASSERT_EQ(result.failures.size(), 3u);
  EXPECT_EQ(result.failures.at(list_file), "feedback payload is not an object");
  EXPECT_TRUE(result.failures.contains(missing));
  EXPECT_TRUE(result.failures.contains(fs::path(busy_dir).parent_path().string()));
  // The only deletion attempted failed, so nothing counts as deleted.
  EXPECT_TRUE(result.deleted_file_paths.empty());
  // A file whose rewrite failed is left byte for byte as it was.
  EXPECT_EQ(read_file_text(list_file), "[1, 2]");
}

}  // namespace
}  // namespace korvane
