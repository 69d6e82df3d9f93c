#include "client/analytics.hpp"

#include "common/iso_time.hpp"
#include "support/db_fixture.hpp"
#include "db/schema.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane::analytics {
namespace {

using namespace std::chrono_literals;
using db::testing::RawConnection;
using db::testing::run_async;
using db::testing::TempDatabaseFile;

TEST(SanitizeText, TableOfCases) {
  const struct {
    std::optional<std::string> input;
    std::size_t limit;
    std::optional<std::string> expected;
  } cases[] = {
      {"  <b>Smart</b>\tTrainer  ", 64, "Smart Trainer"},
      {"abc def", 4, "abc "},  // cut after trimming: may end in a blank
      {"<br/>", 64, std::nullopt},
      {"", 10, std::nullopt},
      {std::nullopt, 10, std::nullopt},
      {" \t\r\n ", 10, std::nullopt},
      {"a\x01" "b\x7f" "c\x1f", 10, "abc"},
      {"a\u0085b\u3000\u00a0c", 10, "a b c"},  // Unicode white space folds too
      {"1 < 2 and 3 > 2", 64, "1 2"},        // a tag is any "<...>" with content
      {"a <> b", 64, "a <> b"},              // "<>" has no content
      {"x < y", 64, "x < y"},                // no closing ">"
      {"<<b>x", 64, "x"},
      {"\u00c9\u00c9\u00c9\u00c9", 2, "\u00c9\u00c9"},  // code points, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_text(c.input, c.limit), c.expected) << c.input.value_or("(null)");
  }
  EXPECT_EQ(sanitize_text("linux", 32, VALID_PLATFORMS), "linux");
  EXPECT_EQ(sanitize_text(" linux ", 32, VALID_PLATFORMS), "linux");
  EXPECT_EQ(sanitize_text("Linux", 32, VALID_PLATFORMS), std::nullopt);
  EXPECT_EQ(sanitize_text("arm64", 32, VALID_ARCHS), "arm64");
}

TEST(SanitizeValue, NonTextValuesAreCleanedInTheirTextForm) {
  EXPECT_EQ(sanitize_value(Json(42), 64), "42");
  EXPECT_EQ(sanitize_value(Json(-7), 64), "-7");
  EXPECT_EQ(sanitize_value(Json(1.5), 64), "1.5");
  EXPECT_EQ(sanitize_value(Json(45.0), 64), "45.0");
  EXPECT_EQ(sanitize_value(Json(true), 64), "true");
  EXPECT_EQ(sanitize_value(Json::array({1, "a"}), 64), "[1,\"a\"]");
  EXPECT_EQ(sanitize_value(Json(nullptr), 64), std::nullopt);
  EXPECT_EQ(sanitize_value(Json(" <i>x</i> "), 64), "x");
}

TEST(SanitizeEmail, TableOfCases) {
  const struct {
    std::optional<std::string> input;
    std::optional<std::string> expected;
  } cases[] = {
      {"  Ann.Lee@Example.COM ", "ann.lee@example.com"},
      {"<b>x@y.z</b>", "x@y.z"},
      {"a@b.c.", "a@b.c."},
      {"\u00c9mile@Exemple.fr", "\u00e9mile@exemple.fr"},
      {"ann@example", std::nullopt},
      {"a@b@c.com", std::nullopt},
      {"a b@c.com", std::nullopt},
      {"@c.com", std::nullopt},
      {"a@.com", std::nullopt},
      {"a@b.", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_email(c.input), c.expected) << c.input.value_or("(null)");
  }
}

TEST(DeviceContext, NormalisedAndMetadataForms) {
  const struct {
    const char* label;
    Json raw;
    const char* normalised;
    const char* metadata;
  } cases[] = {
      {"connected false only", Json::parse(R"({"trainer": {"connected": false}})"),
       R"({"trainer":{"name":null,"type":"trainer","status":"not_connected"},"hrm":{"name":null,"type":null,"status":null}})",
       R"({"trainer":{"type":"trainer","status":"not_connected"}})"},
      {"connected as text is ignored", Json::parse(R"({"hrm": {"connected": "yes"}})"),
       R"({"trainer":{"name":null,"type":null,"status":null},"hrm":{"name":null,"type":null,"status":null}})", "{}"},
      {"explicit members are cleaned", Json::parse(R"({"trainer": {"name": " KICKR <i>v5</i> ", "type": "smart",
          "status": "ready", "connected": false}, "hrm": {"name": 42, "connected": true}})"),
       R"({"trainer":{"name":"KICKR v5","type":"smart","status":"ready"},"hrm":{"name":"42","type":"hrm","status":"connected"}})",
       R"({"trainer":{"name":"KICKR v5","type":"smart","status":"ready"},"hrm":{"name":"42","type":"hrm","status":"connected"}})"},
      {"not an object", Json("trainer"),
       R"({"trainer":{"name":null,"type":null,"status":null},"hrm":{"name":null,"type":null,"status":null}})", "{}"},
      {"device not an object", Json::parse(R"({"trainer": 5, "hrm": null})"),
       R"({"trainer":{"name":null,"type":null,"status":null},"hrm":{"name":null,"type":null,"status":null}})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(json_text::http(normalize_device_context(c.raw)), c.normalised);
    EXPECT_EQ(json_text::http(device_context_metadata(c.raw)), c.metadata);
  }
}

TEST(MetadataJson, SortedCompactAsciiAndCut) {
  EXPECT_EQ(metadata_json(nullptr), std::nullopt);
  EXPECT_EQ(metadata_json(Json::object()), std::nullopt);
  EXPECT_EQ(metadata_json(Json::parse(R"({"b": 1, "a": {"d": "\u00e9", "c": [true, null]}})")),
            R"({"a":{"c":[true,null],"d":"\u00e9"},"b":1})");
  const auto cut = metadata_json(Json{{"x", std::string(9000, 'y')}});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 8192u);
  EXPECT_EQ(cut->substr(0, 8), R"({"x":"yy)");
}

class AnalyticsTest : public ::testing::Test {
 protected:
  AnalyticsTest() : database_(file_.url()), db_(database_.session()) { run_async(db::init_db(database_)); }

  // Most operations run in db_; commit() makes their work visible to raw().
  void commit() { db_.commit(); }
  RawConnection raw() { return RawConnection(file_.path()); }
  std::vector<std::vector<std::string>> events(const std::string& columns = "event_type, session_id, user_id, "
                                                                            "metadata_json") {
    return raw().rows("SELECT " + columns + " FROM analytics_events ORDER BY occurred_at, rowid");
  }

  db::ClientSession start(const std::string& user, Json devices = nullptr) {
    return run_async(start_client_session(db_, user, "machine-1", "1.2.3", "linux", "x64", std::move(devices)));
  }

  TempDatabaseFile file_;
  db::Database database_;
  db::Session db_;
};

const Json kDevices = Json::parse(R"({"trainer": {"name": "KICKR", "connected": true}})");
const char* const kSnapshot = R"({"device_context":{"trainer":{"name":"KICKR","status":"connected","type":"trainer"}}})";

TEST_F(AnalyticsTest, StartCleansItsValuesAndNeverCommits) {
  const auto session = run_async(start_client_session(db_, "user-1", " ", std::nullopt, "Linux", "arm64", nullptr));
  EXPECT_EQ(session.machine_id, "unknown");
  EXPECT_EQ(session.app_version, "unknown");
  EXPECT_EQ(session.platform, std::nullopt);
  EXPECT_EQ(session.arch, "arm64");
  EXPECT_EQ(session.started_at, session.last_seen_at);
  EXPECT_TRUE(db_.in_write_transaction());
  db_.rollback();
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM client_sessions"), "0");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM analytics_events"), "0");
}

TEST_F(AnalyticsTest, HeartbeatsRecordASnapshotOnlyWhenTheDevicesChange) {
  const auto session = start("user-1", kDevices);
  run_async(heartbeat_client_session(db_, session.session_id, "user-1", kDevices));
  const auto changed = Json::parse(R"({"trainer": {"name": "KICKR", "connected": false}})");
  run_async(heartbeat_client_session(db_, session.session_id, "user-1", changed));
  run_async(heartbeat_client_session(db_, session.session_id, "user-1", nullptr));
  commit();
  const auto all = events("event_type, metadata_json, session_id, machine_id, platform");
  ASSERT_EQ(all.size(), 6u);
  const std::vector<std::string> types = {all[0][0], all[1][0], all[2][0], all[3][0], all[4][0], all[5][0]};
  EXPECT_EQ(types, (std::vector<std::string>{"app_start", "trainer_snapshot", "app_heartbeat", "app_heartbeat",
                                             "trainer_snapshot", "app_heartbeat"}));
  EXPECT_EQ(all[0][1], "NULL");
  EXPECT_EQ(all[1][1], kSnapshot);
  EXPECT_EQ(all[4][1],
            R"({"device_context":{"trainer":{"name":"KICKR","status":"not_connected","type":"trainer"}}})");
  for (const auto& row : all) {
    EXPECT_EQ(row[2], session.session_id);
    EXPECT_EQ(row[3], "machine-1");
    EXPECT_EQ(row[4], "linux");
  }
}

TEST_F(AnalyticsTest, HeartbeatOfAnotherUsersSessionFindsNothing) {
  const auto session = start("user-1");
  EXPECT_FALSE(run_async(heartbeat_client_session(db_, session.session_id, "user-2", kDevices)));
  EXPECT_FALSE(run_async(heartbeat_client_session(db_, "no-such-session", "user-1", nullptr)));
  commit();
  EXPECT_EQ(events().size(), 1u);  // app_start only
}

TEST_F(AnalyticsTest, EndingAndHeartbeatsAfterTheEnd) {
  const auto session = start("user-1");
  const auto ended = run_async(end_client_session(db_, session.session_id, "user-1", " <b>crash</b> "));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end_reason, "crash");
  EXPECT_EQ(ended->ended_at, ended->last_seen_at);
  const auto after = run_async(heartbeat_client_session(db_, session.session_id, "user-1", nullptr));
  ASSERT_TRUE(after);
  EXPECT_GT(*after->last_seen_at, *ended->ended_at);
  EXPECT_EQ(after->ended_at, ended->ended_at);  // stays ended
  EXPECT_FALSE(run_async(end_client_session(db_, "missing", "user-1", std::nullopt)));
  commit();
  const auto all = events();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1], (std::vector<std::string>{"app_end", session.session_id, "user-1", R"({"end_reason":"crash"})"}));
  EXPECT_EQ(all[3], (std::vector<std::string>{"app_end", "NULL", "user-1", R"({"end_reason":"app_exit"})"}));
  EXPECT_EQ(raw().value("SELECT end_reason FROM client_sessions"), "crash");
}

TEST_F(AnalyticsTest, TheSweepEndsStaleSessionsAtTheirLastSignOfLife) {
  run_async(db_.begin_write());
  const auto now = iso_time::now();
  db::ClientSession stale{.user_id = "user-1", .machine_id = "m", .app_version = "v", .started_at = now - 2h,
                          .last_seen_at = now - 601s};
  db::ClientSession fresh{.user_id = "user-2", .machine_id = "m", .app_version = "v", .started_at = now - 2h,
                          .last_seen_at = now - 590s};
  db::insert(db_, stale);
  db::insert(db_, fresh);
  start("user-3");  // any client's start sweeps
  EXPECT_EQ(run_async(mark_stale_sessions(db_, 600)), 0);
  commit();

  auto rows = raw().rows("SELECT session_id, ended_at, last_seen_at, end_reason FROM client_sessions");
  for (const auto& row : rows) {
    if (row[0] == stale.session_id) {
      EXPECT_EQ(row[1], row[2]);
      EXPECT_EQ(row[3], "heartbeat_timeout");
    } else {
      EXPECT_EQ(row[1], "NULL");
    }
  }
  const auto ends = raw().rows("SELECT session_id, user_id, machine_id, metadata_json FROM analytics_events "
                               "WHERE event_type = 'app_end'");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], (std::vector<std::string>{stale.session_id, "user-1", "m", R"({"end_reason":"heartbeat_timeout"})"}));
}

TEST_F(AnalyticsTest, TheSweepWaitsAtLeastOneSecond) {
  run_async(db_.begin_write());
  const auto now = iso_time::now();
  db::ClientSession just_seen{.machine_id = "m", .app_version = "v", .started_at = now, .last_seen_at = now - 500ms};
  db::ClientSession older{.machine_id = "m", .app_version = "v", .started_at = now, .last_seen_at = now - 1500ms};
  db::insert(db_, just_seen);
  db::insert(db_, older);
  EXPECT_EQ(run_async(mark_stale_sessions(db_, 0)), 1);
}

TEST_F(AnalyticsTest, RecordEventAttachesOnlyTheUsersOwnSession) {
  const auto session = start("user-1");
  const auto own = run_async(record_event(db_, "auth_ok", {session.session_id, "user-1"}));
  EXPECT_EQ(own.session_id, session.session_id);
  EXPECT_EQ(own.machine_id, "machine-1");

  const auto foreign = run_async(record_event(
      db_, "route_join",
      {session.session_id, "user-2", " ride-1 ", "route-1", Json{{"start_distance_m", 0.0}}}));
  EXPECT_EQ(foreign.session_id, std::nullopt);
  EXPECT_EQ(foreign.user_id, "user-2");
  EXPECT_EQ(foreign.machine_id, std::nullopt);
  EXPECT_EQ(foreign.ride_id, "ride-1");
  EXPECT_EQ(foreign.metadata_json, R"({"start_distance_m":0.0})");

  const auto unchecked = run_async(record_event(
      db_, "feedback_submitted",
      {session.session_id, "user-2", std::nullopt, std::nullopt, nullptr, false}));
  EXPECT_EQ(unchecked.session_id, session.session_id);
  EXPECT_EQ(unchecked.user_id, "user-1");  // the session's user

  EXPECT_EQ(run_async(record_event(db_, "logout", {std::nullopt, "user-1"})).session_id, std::nullopt);
}

TEST_F(AnalyticsTest, AnUnsupportedEventTypeIsRefusedAndAddsNothing) {
  try {
    run_async(record_event(db_, "app_crash", {std::nullopt, "user-1"}));
    ADD_FAILURE() << "accepted";
  } catch (const AnalyticsError& error) {
    EXPECT_STREQ(error.what(), "unsupported analytics event type: app_crash");
  }
  commit();
  EXPECT_TRUE(events().empty());
}

TEST_F(AnalyticsTest, RideEnvironments) {
  const auto session = start("user-1");
  commit();
  const auto created = run_async(create_ride_environment(db_, "ride-1", session.session_id, "user-1", "route-1",
                                                         kDevices));
  EXPECT_EQ(created.session_id, session.session_id);
  EXPECT_EQ(created.app_version, "1.2.3");
  EXPECT_EQ(created.trainer_name, "KICKR");
  EXPECT_EQ(created.trainer_status, "connected");
  EXPECT_EQ(created.hrm_type, std::nullopt);
  EXPECT_TRUE(created.started_at);

  const auto kept = run_async(update_ride_environment(db_, "ride-1", "leave_route", nullptr));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->end_reason, "leave_route");
  EXPECT_EQ(kept->trainer_name, "KICKR");
  const auto cleared = run_async(update_ride_environment(db_, "ride-1", std::nullopt, Json::object()));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->end_reason, std::nullopt);
  EXPECT_EQ(cleared->trainer_name, std::nullopt);
  EXPECT_FALSE(run_async(update_ride_environment(db_, "ride-2", "x", nullptr)));

  // Someone else's session is not attached.
  const auto other = run_async(create_ride_environment(db_, "ride-3", session.session_id, "user-2", std::nullopt));
  EXPECT_EQ(other.session_id, std::nullopt);
  EXPECT_EQ(other.machine_id, std::nullopt);
  EXPECT_THROW(run_async(create_ride_environment(db_, "ride-1", std::nullopt, "user-1", std::nullopt)),
               db::IntegrityError);
  db_.rollback();

  auto db2 = database_.session();
  run_async(create_ride_environment(db2, "ride-1", session.session_id, "user-1", "route-1", kDevices));
  run_async(update_ride_environment(db2, "ride-1", "ride_end", Json::object()));
  db2.commit();
  EXPECT_EQ(raw().rows("SELECT end_reason, trainer_name, trainer_status, session_id FROM ride_environments"),
            (std::vector<std::vector<std::string>>{{"ride_end", "NULL", "NULL", session.session_id}}));
}

TEST_F(AnalyticsTest, CaptureUserEmail) {
  run_async(db_.begin_write());
  db::User user;
  db::insert(db_, user);
  EXPECT_EQ(run_async(capture_user_email(db_, user.id, " Ann@Example.COM ")), "ann@example.com");
  EXPECT_EQ(run_async(capture_user_email(db_, user.id, "not-an-address")), std::nullopt);
  EXPECT_EQ(run_async(capture_user_email(db_, std::nullopt, "a@b.co")), std::nullopt);
  EXPECT_EQ(run_async(capture_user_email(db_, std::string("missing"), "a@b.co")), std::nullopt);
  commit();
  EXPECT_EQ(raw().value("SELECT email FROM users"), "ann@example.com");
}

}  // namespace
}  // namespace korvane::analytics
