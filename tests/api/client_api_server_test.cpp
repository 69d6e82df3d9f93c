// The client lifecycle endpoints over the wire: client sessions, startup messages, help
// content, dialog dismissals and feedback.
#include "support/accounts.hpp"
#include "support/test_server.hpp"

#include "common/iso_time.hpp"
#include "common/json_read.hpp"
#include "storage/feedback_files.hpp"
#include "support/db_fixture.hpp"
#include "support/file_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::RawConnection;
using korvane::testing::Guest;
using korvane::testing::HeaderList;
using korvane::testing::new_guest;
using korvane::testing::HttpResult;
using korvane::testing::TempDir;
using korvane::testing::TestServer;
using Rows = std::vector<std::vector<std::string>>;

// The body of every 401 in these tests.
const std::string kUnauthenticated = R"({"detail":"Authentication required"})";

// One "missing" problem of a body's 422 detail list.
std::string missing(const std::string& field, const std::string& input) {
  // The input is the whole body as sent, because a missing member is reported against the body
  // object. For example, missing app_version comes with the body that only had machine_id.
  return R"({"type":"missing","loc":["body",")" + field + R"("],"msg":"Field required","input":)" + input + "}";
}

// Fixture for the client lifecycle endpoints. It uses a help directory of its own, raw SQL to set
// up messages and sessions, and the feedback directory to check files.
class ClientApiTest : public ::testing::Test {
 protected:
  // The help page comes from a backend directory of the test's own, so it can be edited.
  ClientApiTest() : server_([this](Settings& settings) { settings.backend_dir = backend_.path(); }) {}

  Guest guest() { return new_guest(server_); }
  HttpResult post(const std::string& path, const Json& body, const Guest& who) {
    return server_.post(path, body, TestServer::bearer(who.token));
  }
  HttpResult post_text(const std::string& path, const std::string& body, const Guest& who) {
    return server_.request("POST", path, body, TestServer::bearer(who.token));
  }

  Json start_body(const std::string& app_version = "1.4.0") {
    return Json{{"app_version", app_version}, {"machine_id", "machine-1"}, {"platform", "linux"}, {"arch", "x64"}};
  }
  // Opens a session with the default start body for `who` and returns the new session id.
  std::string start(const Guest& who) {
    const auto started = post("/api/client/session/start", start_body(), who);
    EXPECT_EQ(started.status, 200) << started.body;
    return started.json().at("session_id");
  }

  // Builds a startup message request. arch and user_id default to JSON null, which is sent as a
  // member instead of being left out.
  Json ask_body(const std::string& app_version = "1.4.0", const Json& platform = "linux", const Json& arch = nullptr,
                const Json& user_id = nullptr) {
    return Json{{"app_version", app_version}, {"machine_id", "machine-1"}, {"user_id", user_id},
                {"platform", platform},       {"arch", arch}};
  }
  // Every dismissal carries the same app version and dismissed_at. Only the dialog, the message
  // and the machine vary.
  HttpResult dismiss(const Guest& who, const std::string& dialog_type, const Json& message_id,
                     const std::string& machine_id = "machine-1") {
    return post("/api/client/dialog-dismissed",
                Json{{"dialog_type", dialog_type},
                     {"app_version", "1.4.0"},
                     {"machine_id", machine_id},
                     {"dismissed_at", "2024-05-01T10:00:00Z"},
                     {"message_id", message_id}},
                who);
  }

  // A client_messages row as an outside writer puts it in.
  void add_message(const std::string& id, int priority, const std::string& extra_columns = "",
                   const std::string& extra_values = "") {
    // extra_columns and extra_values each begin with a comma, so they add to the fixed lists. The
    // title and the html come from the id: high gives Title high and <p>high</p>.
    raw().exec("INSERT INTO client_messages (id, title, html, priority" + extra_columns + ") VALUES ('" + id +
               "', 'Title " + id + "', '<p>" + id + "</p>', " + std::to_string(priority) + extra_values + ")");
  }
  // An open session of `user_id` last seen `age` ago.
  std::string add_session(const std::string& user_id, std::chrono::seconds age) {
    // One counter for the whole process, shared by every test, gives ids such as cs-1 and cs-2
    // that never repeat.
    static int counter = 0;
    const std::string id = "cs-" + std::to_string(++counter);
    // started_at and last_seen_at are both set to now minus `age` in the database format, so the
    // age alone decides whether a sweep ends the session.
    const std::string seen = iso_time::format_db(iso_time::now() - age);
    raw().exec("INSERT INTO client_sessions (session_id, user_id, machine_id, app_version, started_at, "
               "last_seen_at) VALUES ('" + id + "', '" + user_id + "', 'm', 'v', '" + seen + "', '" + seen + "')");
    return id;
  }

  void write_help(const std::string& text) {
    const fs::path content = backend_.path() / "cloud" / "content";
    fs::create_directories(content);
    // Written in binary mode, so the bytes on disk, line ends included, are exactly those given.
    std::ofstream(content / "help.html", std::ios::binary) << text;
  }
  std::string feedback_dir() const { return feedback_files::directory(server_.settings().storage_dir); }

  RawConnection raw() { return RawConnection(server_.database_path()); }
  std::string value(const std::string& sql) { return raw().value(sql); }

  // backend_ is declared before server_, so it is built first and destroyed last. The server's
  // settings hook reads its path.
  TempDir backend_;
  TestServer server_;
};

// ---- Authentication --------------------------------------------------------------------------

TEST_F(ClientApiTest, EveryEndpointNeedsAValidToken) {
  // A help page exists, so every refusal of the help GET can only come from authentication.
  write_help("<p>help</p>");
  const Guest someone = guest();
  const struct {
    const char* method;
    const char* path;
    Json body;
  } endpoints[] = {
      {"POST", "/api/client/session/start", start_body()},
      {"POST", "/api/client/session/heartbeat", Json{{"session_id", "cs"}}},
      {"POST", "/api/client/session/end", Json{{"session_id", "cs"}}},
      {"POST", "/api/client/startup-message", ask_body()},
      {"GET", "/api/client/content/help", nullptr},
      {"POST", "/api/client/dialog-dismissed",
       Json{{"dialog_type", "help"}, {"app_version", "1"}, {"machine_id", "m"}, {"dismissed_at", "now"}}},
      {"POST", "/api/feedback", Json{{"message", "hi"}, {"app_version", "1"}, {"machine_id", "m"}}},
  };
  // No header, a token that does not verify, a header without "Bearer ", a revoked token.
  const Guest revoked = guest();
  // This user's tokens are revoked through logout, which also writes the analytics events counted
  // next.
  ASSERT_EQ(server_.request("POST", "/auth/logout", "", TestServer::bearer(revoked.token)).status, 200);
  const std::string events = value("SELECT COUNT(*) FROM analytics_events");  // the logout's own
  const std::vector<HeaderList> refused = {{},
                                           TestServer::bearer("not-a-token"),
                                           {{"Authorization", someone.token}},
                                           TestServer::bearer(revoked.token)};
  for (const auto& endpoint : endpoints) {
    // Bodies are sent as text. The help GET sends none.
    const std::string body = endpoint.body.is_null() ? "" : json_text::http(endpoint.body);
    for (const auto& headers : refused) {
      const auto answer = server_.request(endpoint.method, endpoint.path, body, headers);
      EXPECT_EQ(answer.status, 401) << endpoint.path;
      EXPECT_EQ(answer.body, kUnauthenticated) << endpoint.path;
    }
    // Authentication comes before validation: a broken body without a token is a 401 too.
    if (!endpoint.body.is_null()) {
      EXPECT_EQ(server_.request(endpoint.method, endpoint.path, "{broken").status, 401) << endpoint.path;
    }
  }
  // The refused requests wrote nothing: no session, no dismissal, no event beyond the logout's
  // own, and no feedback directory.
  EXPECT_EQ(value("SELECT COUNT(*) FROM client_sessions"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM dialog_dismissals"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM analytics_events"), events);
  EXPECT_FALSE(fs::exists(feedback_dir()));
}

// ---- Client sessions -------------------------------------------------------------------------

TEST_F(ClientApiTest, SessionStartHeartbeatAndEndAnswerInMemberOrder) {
  const Guest me = guest();
  const Guest other = guest();
  Json body = start_body();
  body["user_id"] = other.user_id;  // ignored: the token names the user
  body["device_context"] = Json{{"trainer", {{"name", "Kickr"}, {"connected", true}}}};
  // The body names another user, but the row belongs to the token's user, and the device context
  // is accepted.
  const auto started = post("/api/client/session/start", body, me);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.header("content-type"), "application/json");
  const std::string id = started.json().at("session_id");
  // 36 characters, the length of the hyphenated UUID text form.
  EXPECT_EQ(id.size(), 36u);
  // Members come in a fixed order. The timeout is written as the float 600.0 while the interval is
  // the integer 60.
  EXPECT_EQ(started.body, R"({"session_id":")" + id + R"(","heartbeat_interval_s":60,"session_timeout_s":600.0})");
  EXPECT_EQ(raw().rows("SELECT user_id, machine_id, app_version, platform, arch, ended_at FROM client_sessions"),
            (Rows{{me.user_id, "machine-1", "1.4.0", "linux", "x64", "NULL"}}));

  const auto beat = post("/api/client/session/heartbeat",
                         Json{{"session_id", id}, {"device_context", {{"hrm", {{"name", "Strap"}}}}}}, me);
  ASSERT_EQ(beat.status, 200) << beat.body;
  // last_seen_at is answered with a +00:00 offset. Parsed and put into the database format, it
  // must equal the stored column, so both hold the same instant.
  const std::string last_seen = beat.json().at("last_seen_at");
  EXPECT_EQ(beat.body, R"({"ok":true,"session_id":")" + id + R"(","last_seen_at":")" + last_seen + R"("})");
  ASSERT_TRUE(last_seen.ends_with("+00:00")) << last_seen;
  const auto parsed = iso_time::parse(last_seen);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(iso_time::format_db(parsed->utc()), value("SELECT last_seen_at FROM client_sessions"));

  const auto ended = post("/api/client/session/end", Json{{"session_id", id}}, me);
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.body, R"({"ok":true,"session_id":")" + id + R"("})");
  // An id that names no session of this user still answers, echoing the id sent.
  const auto unknown = post("/api/client/session/end", Json{{"session_id", "no-such"}, {"end_reason", "crash"}}, me);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"ok":true,"session_id":"no-such"})");
  // Ending another user's session echoes the id but changes nothing. The row keeps app_exit below,
  // and the event is recorded for the other user without a session.
  const auto others = post("/api/client/session/end", Json{{"session_id", id}, {"end_reason", "stolen"}}, other);
  EXPECT_EQ(others.body, R"({"ok":true,"session_id":")" + id + R"("})");

  // An end without a reason records app_exit, and ended_at equals last_seen_at.
  EXPECT_EQ(raw().rows("SELECT end_reason, ended_at = last_seen_at FROM client_sessions"), (Rows{{"app_exit", "1"}}));
  // Each device_context produces a trainer_snapshot after app_start or app_heartbeat. Each device
  // gains its key as type, and connected true becomes status connected. Both ends that matched
  // nothing carry a NULL session.
  EXPECT_EQ(raw().rows("SELECT event_type, session_id, user_id, metadata_json FROM analytics_events "
                       "ORDER BY occurred_at, rowid"),
            (Rows{{"app_start", id, me.user_id, "NULL"},
                  {"trainer_snapshot", id, me.user_id,
                   R"({"device_context":{"trainer":{"name":"Kickr","status":"connected","type":"trainer"}}})"},
                  {"app_heartbeat", id, me.user_id, "NULL"},
                  {"trainer_snapshot", id, me.user_id, R"({"device_context":{"hrm":{"name":"Strap","type":"hrm"}}})"},
                  {"app_end", id, me.user_id, R"({"end_reason":"app_exit"})"},
                  {"app_end", "NULL", me.user_id, R"({"end_reason":"crash"})"},
                  {"app_end", "NULL", other.user_id, R"({"end_reason":"stolen"})"}}));
}

TEST_F(ClientApiTest, SessionRequestsThatAreRefused) {
  const Guest me = guest();
  const Guest other = guest();
  const std::string mine = start(me);
  // Type errors come as a list in a fixed order: app_version, platform, then device_context, not
  // the order of the body. A member that is present but empty after cleaning gets one text detail
  // instead; cleaning strips markup and whitespace, so `  <b></b> ` counts as empty.
  const struct {
    const char* path;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"/api/client/session/start", R"({"machine_id":"m-1"})", 422,
       "{\"detail\":[" + missing("app_version", R"({"machine_id":"m-1"})") + "]}"},
      {"/api/client/session/start", R"({"app_version":5,"machine_id":"m","device_context":"x","platform":3})", 422,
       R"({"detail":[{"type":"string_type","loc":["body","app_version"],"msg":"Input should be a valid string",)"
       R"("input":5},{"type":"string_type","loc":["body","platform"],"msg":"Input should be a valid string",)"
       R"("input":3},{"type":"dict_type","loc":["body","device_context"],)"
       R"("msg":"Input should be a valid dictionary","input":"x"}]})"},
      {"/api/client/session/start", R"({"app_version":"1","machine_id":"m","user_id":7})", 422,
       R"({"detail":[{"type":"string_type","loc":["body","user_id"],"msg":"Input should be a valid string",)"
       R"("input":7}]})"},
      {"/api/client/session/start", "", 422,
       R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
      {"/api/client/session/start", "[]", 422,
       R"({"detail":[{"type":"model_attributes_type","loc":["body"],)"
       R"("msg":"Input should be a valid dictionary or object to extract fields from","input":[]}]})"},
      {"/api/client/session/start", R"({"app_version":"  <b></b> ","machine_id":"m"})", 422,
       R"({"detail":"app_version is required"})"},
      {"/api/client/session/start", R"({"app_version":"","machine_id":""})", 422,
       R"({"detail":"app_version is required"})"},
      {"/api/client/session/start", R"({"app_version":"1.0","machine_id":"\t<br>"})", 422,
       R"({"detail":"machine_id is required"})"},
      {"/api/client/session/heartbeat", "{}", 422, "{\"detail\":[" + missing("session_id", "{}") + "]}"},
      {"/api/client/session/heartbeat", R"({"session_id":"missing"})", 404, R"({"detail":"client session not found"})"},
      {"/api/client/session/end", R"({"session_id":"x","end_reason":null})", 422,
       R"({"detail":[{"type":"string_type","loc":["body","end_reason"],"msg":"Input should be a valid string",)"
       R"("input":null}]})"},
  };
  // Sent as raw text, so that an empty body and an array body reach the server unchanged.
  for (const auto& c : cases) {
    const auto answer = post_text(c.path, c.body, me);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.path << " " << c.body;
  }
  // Another user's session is answered like a missing one.
  const auto stolen = post("/api/client/session/heartbeat", Json{{"session_id", mine}}, other);
  EXPECT_EQ(stolen.status, 404);
  EXPECT_EQ(stolen.body, R"({"detail":"client session not found"})");

  // Only the session started at the top exists, with its app_start. None of the refusals wrote
  // anything.
  EXPECT_EQ(value("SELECT COUNT(*) FROM client_sessions"), "1");
  EXPECT_EQ(raw().rows("SELECT event_type FROM analytics_events"), (Rows{{"app_start"}}));
}

TEST_F(ClientApiTest, ARefusedHeartbeatLeavesTheSweepUndone) {
  const Guest me = guest();
  // Another user's session last seen 601 s ago, one second past the 600 s timeout that session
  // start answers with.
  const std::string stale = add_session("someone", 601s);

  // The refused heartbeat does not end the stale session and writes no event.
  EXPECT_EQ(post("/api/client/session/heartbeat", Json{{"session_id", "missing"}}, me).status, 404);
  EXPECT_EQ(raw().rows("SELECT ended_at, end_reason FROM client_sessions"), (Rows{{"NULL", "NULL"}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM analytics_events"), "0");

  // Any request that succeeds sweeps, ending the session at its last sign of life.
  start(me);
  // The stale session is ended as heartbeat_timeout, at its last_seen_at.
  EXPECT_EQ(raw().rows("SELECT end_reason, ended_at = last_seen_at FROM client_sessions WHERE session_id = '" +
                       stale + "'"),
            (Rows{{"heartbeat_timeout", "1"}}));
  EXPECT_EQ(raw().rows("SELECT session_id, metadata_json FROM analytics_events WHERE event_type = 'app_end'"),
            (Rows{{stale, R"({"end_reason":"heartbeat_timeout"})"}}));
}

// With a timeout of 30 s, a session last seen 31 s ago is ended by the next start while one seen
// 20 s ago stays open.
TEST(ClientApiTimeout, TheSessionTimeoutComesFromTheSettings) {
  TestServer server([](Settings& settings) { settings.analytics_session_timeout_s = 30.0; });
  // A call to /auth/device without a body makes a guest and returns its token.
  const auto opened = server.request("POST", "/auth/device");
  ASSERT_EQ(opened.status, 200);
  const auto headers = TestServer::bearer(opened.json().at("token"));
  RawConnection raw(server.database_path());
  for (const auto& [id, age] : {std::pair{"old", 31s}, std::pair{"recent", 20s}}) {
    const std::string seen = iso_time::format_db(iso_time::now() - age);
    raw.exec(std::string("INSERT INTO client_sessions (session_id, user_id, machine_id, app_version, last_seen_at) "
                         "VALUES ('") + id + "', 'u', 'm', 'v', '" + seen + "')");
  }

  const auto started =
      server.post("/api/client/session/start", Json{{"app_version", "1.0"}, {"machine_id", "m"}}, headers);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json().at("session_id");
  // The start answer echoes the configured timeout, written as 30.0.
  EXPECT_EQ(started.body, R"({"session_id":")" + id + R"(","heartbeat_interval_s":60,"session_timeout_s":30.0})");
  EXPECT_EQ(raw.rows("SELECT session_id, end_reason FROM client_sessions WHERE session_id != '" + id +
                     "' ORDER BY session_id"),
            (Rows{{"old", "heartbeat_timeout"}, {"recent", "NULL"}}));
}

// ---- Startup messages ------------------------------------------------------------------------

TEST_F(ClientApiTest, AMessageIsDeliveredUntilDismissedThenNotAgain) {
  const Guest me = guest();
  const Guest other = guest();
  // The message with priority 5 is offered before the one with priority 1.
  add_message("low", 1);
  add_message("high", 5);

  const Json body = ask_body("1.4.0", "linux", "x64", other.user_id);  // the body's user_id is ignored
  const auto first = post("/api/client/startup-message", body, me);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"show":true,"dialog_type":"startup_message","message_id":"high","html":"<p>high</p>",)"
                        R"("title":"Title high"})");
  // Shown on every start-up until dismissed; every delivery is recorded for the token's user.
  EXPECT_EQ(post("/api/client/startup-message", body, me).body, first.body);
  // Each delivery is its own row, repeats included, stored with the token's user and the machine
  // details sent.
  EXPECT_EQ(raw().rows("SELECT message_id, user_id, machine_id, app_version, platform, arch, "
                       "delivered_at IS NOT NULL FROM client_message_deliveries"),
            (Rows{{"high", me.user_id, "machine-1", "1.4.0", "linux", "x64", "1"},
                  {"high", me.user_id, "machine-1", "1.4.0", "linux", "x64", "1"}}));

  // Dismissed on another machine: hidden for this user everywhere, not for others.
  const auto dismissed = dismiss(me, "startup_message", "high", "laptop");
  EXPECT_EQ(dismissed.status, 200);
  EXPECT_EQ(dismissed.body, R"({"ok":true})");
  // With high dismissed, the next message by priority, low, is offered to this user, while the
  // other user still gets high.
  EXPECT_EQ(post("/api/client/startup-message", body, me).json().at("message_id"), "low");
  EXPECT_EQ(post("/api/client/startup-message", body, other).json().at("message_id"), "high");

  EXPECT_EQ(dismiss(me, "startup_message", "low").status, 200);
  // Counted before the last request, to show that an answer of show false writes no delivery.
  const std::string deliveries = value("SELECT COUNT(*) FROM client_message_deliveries");
  const auto none = post("/api/client/startup-message", body, me);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"show":false})");
  EXPECT_EQ(value("SELECT COUNT(*) FROM client_message_deliveries"), deliveries);  // nothing written
}

TEST_F(ClientApiTest, TargetingTable) {
  const Guest me = guest();
  const Guest other = guest();
  // Each case leaves one message m whose single targeting column decides whether it is shown.
  // Version parts compare as numbers, so 1.2.10 meets a minimum of 1.2.9 and 1.10 exceeds a
  // maximum of 1.9. 1.4.0-beta meets 1.4, an empty minimum allows anything, and RC matches rc.
  // Platforms are cleaned but compared with case, a list that is not JSON is ignored, and listed
  // user ids are trimmed.
  const struct {
    const char* name;
    std::string columns;
    std::string values;
    Json request;
    bool shown;
  } cases[] = {
      {"no targeting", "", "", ask_body("0.1", nullptr), true},
      {"below min", ", min_app_version", ", '1.4'", ask_body("1.3.9"), false},
      {"at min", ", min_app_version", ", '1.4'", ask_body("1.4"), true},
      {"pre-release above min", ", min_app_version", ", '1.4'", ask_body("1.4.0-beta"), true},
      {"empty min", ", min_app_version", ", ''", ask_body("0"), true},
      {"numeric parts", ", min_app_version", ", '1.2.9'", ask_body("1.2.10"), true},
      {"above max", ", max_app_version", ", '2.0'", ask_body("2.0.1"), false},
      {"at max, other case", ", max_app_version", ", '2.0.0-RC1'", ask_body("2.0.0-rc1"), true},
      {"above numeric max", ", max_app_version", ", '1.9'", ask_body("1.10"), false},
      {"below text max", ", min_app_version, max_app_version", ", '1.0', '1.9a'", ask_body("1.10"), true},
      {"platform listed", ", platforms_json", R"(, '["win32", "linux"]')", ask_body("1", "linux"), true},
      {"platform not listed", ", platforms_json", R"(, '["win32"]')", ask_body("1", "linux"), false},
      {"no platform sent", ", platforms_json", R"(, '["win32"]')", ask_body("1", nullptr), false},
      {"platform cleaned", ", platforms_json", R"(, '["win32"]')", ask_body("1", " <b>win32</b> "), true},
      {"platform case-sensitive", ", platforms_json", R"(, '["win32"]')", ask_body("1", "Win32"), false},
      {"platform list not JSON", ", platforms_json", ", 'win32'", ask_body("1", nullptr), true},
      {"arch listed", ", archs_json", R"(, '["arm64"]')", ask_body("1", nullptr, "arm64"), true},
      {"arch not listed", ", archs_json", R"(, '["arm64"]')", ask_body("1", nullptr, "x64"), false},
      {"user listed", ", user_ids_json", R"(, '["x", " )" + me.user_id + R"( "]')", ask_body("1"), true},
      {"other user listed", ", user_ids_json", R"(, '[")" + other.user_id + R"("]')",
       ask_body("1", nullptr, nullptr, other.user_id), false},
      {"disabled", ", enabled", ", 0", ask_body("1"), false},
      {"deleted", ", deleted_at", ", '2024-01-01 00:00:00'", ask_body("1"), false},
  };
  for (const auto& c : cases) {
    // The table is emptied first, so the message of the case is the only one that can be shown.
    raw().exec("DELETE FROM client_messages");
    add_message("m", 1, c.columns, c.values);
    const auto answer = post("/api/client/startup-message", c.request, me);
    ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.json().at("show"), c.shown) << c.name;
  }
}

// Both checks apply here: a value that is empty after cleaning gets a text detail, while a missing
// or mistyped member gets the list form.
TEST_F(ClientApiTest, StartupMessageRequestsThatAreRefused) {
  const Guest me = guest();
  add_message("m", 1);
  const struct {
    std::string body;
    std::string answer;
  } cases[] = {
      {R"({"app_version":" <b></b> ","machine_id":"m"})", R"({"detail":"app_version is required"})"},
      {R"({"app_version":"1.0","machine_id":"\u0001"})", R"({"detail":"machine_id is required"})"},
      {R"({"app_version":"1.0"})", "{\"detail\":[" + missing("machine_id", R"({"app_version":"1.0"})") + "]}"},
      {R"({"app_version":"1.0","machine_id":"m","arch":false})",
       R"({"detail":[{"type":"string_type","loc":["body","arch"],"msg":"Input should be a valid string",)"
       R"("input":false}]})"},
  };
  for (const auto& c : cases) {
    const auto answer = post_text("/api/client/startup-message", c.body, me);
    EXPECT_EQ(answer.status, 422) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  // A refused request records no delivery, although a message was ready to be shown.
  EXPECT_EQ(value("SELECT COUNT(*) FROM client_message_deliveries"), "0");
}

// ---- Help content ----------------------------------------------------------------------------

TEST_F(ClientApiTest, HelpIsReadFromDiskOnEveryRequest) {
  // The help file is read on every request, so a missing file is a 404 and an edit shows up at
  // once.
  const Guest me = guest();
  const auto headers = TestServer::bearer(me.token);
  const auto absent = server_.get("/api/client/content/help", headers);
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.body, R"({"detail":"content not found"})");

  // The bytes, line ending included, come back unchanged, with a UTF-8 HTML content type.
  write_help("<h1>Help \xc3\xa9</h1>\r\n");
  const auto served = server_.get("/api/client/content/help", headers);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(served.body, "<h1>Help \xc3\xa9</h1>\r\n");  // unchanged

  write_help("<h1>Edited</h1>");
  EXPECT_EQ(server_.get("/api/client/content/help", headers).body, "<h1>Edited</h1>");
  // The key is trimmed and matched regardless of case, so %20HELP%20 serves help.
  EXPECT_EQ(server_.get("/api/client/content/%20HELP%20", headers).body, "<h1>Edited</h1>");

  // terms.html exists on disk but is not served, so only known keys reach a file. help.html and a
  // blank key are refused as well.
  std::ofstream(backend_.path() / "cloud" / "content" / "terms.html") << "terms";
  for (const char* key : {"terms", "help.html", "%20"}) {
    const auto refused = server_.get(std::string("/api/client/content/") + key, headers);
    EXPECT_EQ(refused.status, 404) << key;
    EXPECT_EQ(refused.body, R"({"detail":"content not found"})") << key;
  }
  // An encoded separator never reaches the handler.
  EXPECT_EQ(server_.get("/api/client/content/..%2Fcontent%2Fhelp", headers).status, 404);
}

// Runs with the default backend directory, and checks that the shipped help page is a whole HTML
// document.
TEST(ClientApiHelp, TheShippedHelpPageIsServed) {
  TestServer server;  // the backend directory of the source tree
  const auto opened = server.request("POST", "/auth/device");
  ASSERT_EQ(opened.status, 200);
  const auto page = server.get("/api/client/content/help", TestServer::bearer(opened.json().at("token")));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html>")) << page.body.substr(0, 80);
  EXPECT_NE(page.body.find("</html>"), std::string::npos);
}

// ---- Dialog dismissals -----------------------------------------------------------------------

TEST_F(ClientApiTest, DismissalsOfEachDialogTypeStoreWhatWasSent) {
  const Guest me = guest();
  const Guest other = guest();
  const auto before = iso_time::now();
  // dismissed_at comes in several forms, and the stored value is in UTC with microseconds.
  // 12:30:00.5+02:00 becomes 10:30:00.500000, and 2024-05-01 10:00 gains its seconds.
  const struct {
    const char* dialog_type;
    Json message_id;
    const char* dismissed_at;
  } cases[] = {
      {"help", nullptr, "yesterday"},
      {"terms", "m-1", "2024-05-01T10:00:00Z"},
      {"feedback", nullptr, "2024-05-01T12:30:00.5+02:00"},
      {"startup_message", "msg-7", "2024-05-01 10:00"},
  };
  for (const auto& c : cases) {
    // app_version is stored as sent, markup and spaces included. The body's user_id is replaced by
    // the token's user.
    const auto answer = post("/api/client/dialog-dismissed",
                             Json{{"dialog_type", c.dialog_type},
                                  {"app_version", " 1.4.0 <b>"},
                                  {"machine_id", std::string(64, 'm')},
                                  {"dismissed_at", c.dismissed_at},
                                  {"user_id", other.user_id},
                                  {"message_id", c.message_id}},
                             me);
    EXPECT_EQ(answer.status, 200) << c.dialog_type;
    EXPECT_EQ(answer.body, R"({"ok":true})") << c.dialog_type;
  }
  const Rows rows = raw().rows("SELECT dialog_type, message_id, app_version, machine_id, user_id, dismissed_at, "
                               "received_at IS NOT NULL FROM dialog_dismissals ORDER BY rowid");
  ASSERT_EQ(rows.size(), 4u);
  const auto received = iso_time::parse_db(rows[0][5]);  // unreadable: the time of receipt
  ASSERT_TRUE(received);
  // A dismissed_at that cannot be read is stored as a time between the start of the test and now.
  EXPECT_GE(*received, before);
  EXPECT_LE(*received, iso_time::now());
  EXPECT_EQ(rows[1], (std::vector<std::string>{"terms", "m-1", " 1.4.0 <b>", std::string(64, 'm'), me.user_id,
                                               "2024-05-01 10:00:00.000000", "1"}));
  EXPECT_EQ(rows[2][5], "2024-05-01 10:30:00.500000");
  EXPECT_EQ(rows[3][1], "msg-7");
  EXPECT_EQ(rows[3][5], "2024-05-01 10:00:00.000000");
}

TEST_F(ClientApiTest, LongIdsAreStoredAsSentAndDismissTheirMessage) {
  const Guest me = guest();
  const std::string long_id(300, 'L');
  add_message(long_id, 5);
  const Json body = ask_body();
  EXPECT_EQ(post("/api/client/startup-message", body, me).json().at("message_id"), long_id);

  // A machine id of 4096 characters, the bound, is accepted, and the long message id is dismissed
  // by its exact value.
  const auto dismissed = dismiss(me, "startup_message", long_id, std::string(4096, 'm'));
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(post("/api/client/startup-message", body, me).body, R"({"show":false})");
  EXPECT_EQ(raw().rows("SELECT message_id, machine_id FROM dialog_dismissals"),
            (Rows{{long_id, std::string(4096, 'm')}}));

  // Each text up to the bound is kept whole.
  const std::string longest(4096, 'v');
  // app_version, machine_id and message_id at 4096 characters each are all stored whole.
  const auto at_bound = post("/api/client/dialog-dismissed",
                             Json{{"dialog_type", "help"},
                                  {"app_version", longest},
                                  {"machine_id", longest},
                                  {"dismissed_at", "2024-05-01T10:00:00Z"},
                                  {"message_id", longest}},
                             me);
  ASSERT_EQ(at_bound.status, 200) << at_bound.body;
  EXPECT_EQ(raw().rows("SELECT message_id, app_version, machine_id FROM dialog_dismissals WHERE dialog_type = 'help'"),
            (Rows{{longest, longest, longest}}));
}

// Dialog types match exactly, so a leading space or upper case is unknown and is echoed as sent.
// One character over 4096 is refused with the full input echoed.
TEST_F(ClientApiTest, DismissalsThatAreRefused) {
  const Guest me = guest();
  const auto body = [](const std::string& dialog_type, const std::string& machine_id, const Json& message_id) {
    return json_text::http(Json{{"dialog_type", dialog_type},
                                {"app_version", "1.4.0"},
                                {"machine_id", machine_id},
                                {"dismissed_at", "2024-05-01T10:00:00Z"},
                                {"message_id", message_id}});
  };
  // One character past the 4096 bound.
  const std::string long_machine(4097, 'm');
  const std::string long_message(4097, 'x');
  const struct {
    std::string body;
    std::string answer;
  } cases[] = {
      {body(" Help", "m", nullptr), R"({"detail":"unknown dialog_type:  Help"})"},
      {body("HELP", "m", nullptr), R"({"detail":"unknown dialog_type: HELP"})"},
      {body("help", long_machine, nullptr),
       R"({"detail":[{"type":"string_too_long","loc":["body","machine_id"],)"
       R"("msg":"String should have at most 4096 characters","input":")" + long_machine +
           R"(","ctx":{"max_length":4096}}]})"},
      {body("help", "m", long_message),
       R"({"detail":[{"type":"string_too_long","loc":["body","message_id"],)"
       R"("msg":"String should have at most 4096 characters","input":")" + long_message +
           R"(","ctx":{"max_length":4096}}]})"},
      {R"({"dialog_type":"help","app_version":"1","machine_id":"m"})",
       "{\"detail\":[" + missing("dismissed_at", R"({"dialog_type":"help","app_version":"1","machine_id":"m"})") +
           "]}"},
  };
  for (const auto& c : cases) {
    const auto answer = post_text("/api/client/dialog-dismissed", c.body, me);
    EXPECT_EQ(answer.status, 422) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  // None of the refused dismissals was stored.
  EXPECT_EQ(value("SELECT COUNT(*) FROM dialog_dismissals"), "0");
}

// ---- Feedback --------------------------------------------------------------------------------

TEST_F(ClientApiTest, FeedbackIsStoredAsAFileAndRows) {
  const Guest me = guest();
  const Guest other = guest();
  const std::string session = start(me);
  // The message carries markup, outer spaces, a newline and two characters that the stored text
  // drops. email and route_id are trimmed, and app_version loses its tags and spaces.
  const auto answer = post("/api/feedback",
                           Json{{"message", "  <b>Caf\xc3\xa9</b> route!\nBut \xf0\x9f\x98\x80 the climb\x07 hurts.  "},
                                {"email", " Ann@Example.COM "},
                                {"app_version", " 1.4.0 <i>beta</i> "},
                                {"machine_id", "machine-1"},
                                {"user_id", other.user_id},
                                {"route_id", " route-7 "},
                                {"client_session_id", session}},
                           me);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string id = answer.json().at("feedback_id");
  EXPECT_EQ(answer.body, R"({"ok":true,"feedback_id":")" + id + R"("})");

  // The file belongs to the token's user, not to the user_id sent in the body.
  EXPECT_TRUE(feedback_files::find_user_feedback_files(server_.settings().storage_dir, other.user_id).empty());
  const auto files = feedback_files::find_user_feedback_files(server_.settings().storage_dir, me.user_id);
  ASSERT_EQ(files.size(), 1u);
  // The file name ends with the first 8 characters of the feedback id.
  EXPECT_TRUE(fs::path(files[0].path).filename().string().ends_with("-" + id.substr(0, 8) + ".json"));
  const Json& content = files[0].content;
  const std::string submitted = content.at("submitted_at");
  EXPECT_TRUE(submitted.ends_with("+00:00")) << submitted;
  // Member order is fixed and the cleaned values are stored. The email keeps its case in the file.
  EXPECT_EQ(json_text::http(content),
            R"({"feedback_id":")" + id + R"(","submitted_at":")" + submitted +
                R"(","app_version":"1.4.0 beta","machine_id":"machine-1","user_id":")" + me.user_id +
                R"(","email":"Ann@Example.COM","message":"Caf)" "\xc3\xa9"
                R"( route!\nBut  the climb hurts.","route_id":"route-7"})");
  const std::string text = read_file_text(files[0].path);
  EXPECT_NE(text.find("\n  \"message\": \"Caf\\u00e9 route!\\nBut  the climb hurts.\",\n"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("}")) << text;

  // The user row gets the email lower-cased. The other user's row is untouched.
  EXPECT_EQ(value("SELECT email FROM users WHERE id = '" + me.user_id + "'"), "ann@example.com");
  EXPECT_EQ(value("SELECT email IS NULL FROM users WHERE id = '" + other.user_id + "'"), "1");
  // The analytics event carries the session and route sent, with has_email true.
  EXPECT_EQ(raw().rows("SELECT session_id, user_id, route_id, machine_id, metadata_json FROM analytics_events "
                       "WHERE event_type = 'feedback_submitted'"),
            (Rows{{session, me.user_id, "route-7", "machine-1",
                   R"({"app_version":"1.4.0 beta","feedback_id":")" + id +
                       R"(","has_email":true,"machine_id":"machine-1"})"}}));
}

TEST_F(ClientApiTest, TwoFeedbackPostsInTheSameSecondAreBothKept) {
  const Guest me = guest();
  const Json body = {{"message", "again"}, {"email", "not-an-address"}, {"app_version", "1"}, {"machine_id", "m"}};
  std::set<std::string> ids;
  bool same_second = false;
  // Two posts in a row almost always share their second; try a few pairs to be sure.
  for (int pair = 0; pair < 5 && !same_second; ++pair) {
    std::string seconds[2];
    for (auto& second : seconds) {
      const auto answer = post("/api/feedback", body, me);
      ASSERT_EQ(answer.status, 200) << answer.body;
      const std::string id = answer.json().at("feedback_id");
      ids.insert(id);
      for (const auto& file : feedback_files::find_user_feedback_files(server_.settings().storage_dir, me.user_id)) {
        if (file.content.at("feedback_id") == id) second = file.content.at("submitted_at").get<std::string>();
      }
      ASSERT_FALSE(second.empty()) << "no file for " << id;
      // The first 19 characters of submitted_at run from the date to the seconds, for example
      // 2024-05-01T10:00:00.
      second = second.substr(0, 19);  // to the second
    }
    same_second = seconds[0] == seconds[1];
  }
  ASSERT_TRUE(same_second);
  const auto files = feedback_files::find_user_feedback_files(server_.settings().storage_dir, me.user_id);
  std::set<std::string> stored;
  for (const auto& file : files) stored.insert(file.content.at("feedback_id").get<std::string>());
  // Each post, even within the same second, has its own file.
  EXPECT_EQ(files.size(), ids.size());
  EXPECT_EQ(stored, ids);
  // An email that is not accepted as an address gives has_email false.
  EXPECT_EQ(value("SELECT COUNT(*) FROM analytics_events WHERE event_type = 'feedback_submitted' AND "
                  "json_extract(metadata_json, '$.has_email') = 0"),
            std::to_string(ids.size()));
  EXPECT_EQ(value("SELECT email IS NULL FROM users WHERE id = '" + me.user_id + "'"), "1");  // invalid: file only
}

TEST_F(ClientApiTest, TextsAreCutToTheirLengthsInCodePoints) {
  const Guest me = guest();
  const auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string e_acute = "\xc3\xa9";     // two bytes
  const std::string cjk = "\xe6\xbc\xa2";    // three bytes
  // Session start cuts app_version and machine_id to 64 code points. 70 two-byte characters keep
  // 64, which is 128 bytes.
  const auto started = post("/api/client/session/start",
                            Json{{"app_version", repeat(e_acute, 70)}, {"machine_id", repeat(cjk, 70)}}, me);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(raw().rows("SELECT app_version, machine_id FROM client_sessions"),
            (Rows{{repeat(e_acute, 64), repeat(cjk, 64)}}));

  // Feedback cuts app_version to 32 code points and machine_id and route_id to 64.
  const auto sent = post("/api/feedback",
                         Json{{"message", "cut"},
                              {"app_version", repeat(e_acute, 40)},
                              {"machine_id", repeat(cjk, 70)},
                              {"route_id", repeat(e_acute, 70)}},
                         me);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const auto files = feedback_files::find_user_feedback_files(server_.settings().storage_dir, me.user_id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content.at("app_version"), repeat(e_acute, 32));
  EXPECT_EQ(files[0].content.at("machine_id"), repeat(cjk, 64));
  EXPECT_EQ(files[0].content.at("route_id"), repeat(e_acute, 64));
}

TEST_F(ClientApiTest, FeedbackThatIsRefused) {
  const Guest me = guest();
  const struct {
    std::string body;
    std::string answer;
  } cases[] = {
      {R"({"message":" <p></p>\n\ud83d\ude00 ","app_version":"1","machine_id":"m"})",
       R"({"detail":"message is required"})"},
      {R"({"app_version":"1","machine_id":"m"})",
       "{\"detail\":[" + missing("message", R"({"app_version":"1","machine_id":"m"})") + "]}"},
      {R"({"message":"hi","app_version":"1","machine_id":"m","email":42})",
       R"({"detail":[{"type":"string_type","loc":["body","email"],"msg":"Input should be a valid string",)"
       R"("input":42}]})"},
      {"{not json", ""},
  };
  for (const auto& c : cases) {
    const auto answer = post_text("/api/feedback", c.body, me);
    EXPECT_EQ(answer.status, 422) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.body;
    } else {
      // Malformed JSON gives a list whose first type is json_invalid. The rest of that body is not
      // pinned.
      EXPECT_EQ(answer.json().at("detail").at(0).at("type"), "json_invalid") << answer.body;
    }
  }
  // No refusal created the feedback directory or a feedback event.
  EXPECT_FALSE(fs::exists(feedback_dir()));
  EXPECT_EQ(value("SELECT COUNT(*) FROM analytics_events WHERE event_type = 'feedback_submitted'"), "0");
}

TEST_F(ClientApiTest, ADatabaseFailureKeepsTheFeedbackFile) {
  const Guest me = guest();
  // Without analytics_events the later database write fails, after the file has already been
  // written.
  raw().exec("DROP TABLE analytics_events");
  const auto answer = post("/api/feedback",
                           Json{{"message", "kept"}, {"email", "ann@example.com"}, {"app_version", "1"},
                                {"machine_id", "m"}},
                           me);
  // The failure is answered as a plain-text 500, not as a JSON detail.
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Internal Server Error");
  const auto files = feedback_files::find_user_feedback_files(server_.settings().storage_dir, me.user_id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content.at("message"), "kept");
  // The email update on the user was part of the failed transaction, so it is not kept.
  EXPECT_EQ(value("SELECT email IS NULL FROM users WHERE id = '" + me.user_id + "'"), "1");  // rolled back
  // Its row in the index by account was committed before: a deletion finds it.
  EXPECT_EQ(raw().rows("SELECT file_name, user_id FROM feedback_files"),
            (Rows{{fs::path(files[0].path).filename().string(), me.user_id}}));
}

TEST_F(ClientApiTest, AFileWhoseIndexRowCannotBeCommittedIsRemoved) {
  const Guest me = guest();
  // Without the index table, the file's row cannot be committed, so the written file has to be
  // taken away again.
  raw().exec("DROP TABLE feedback_files");
  const auto answer = post("/api/feedback", Json{{"message", "lost"}, {"app_version", "1"}, {"machine_id", "m"}}, me);
  EXPECT_EQ(answer.status, 500);
  // The directory exists but holds no file.
  EXPECT_TRUE(fs::is_empty(feedback_dir())) << "no file that a deletion could not find";
}

// Deleting an account finds its feedback through the index: it reads no feedback file at
// all, so its time does not grow with other accounts' feedback.
TEST(FeedbackIndex, DeletionReadsNoFeedbackFile) {
  // The feedback rate is set to 0 for this test, under which all 61 posts below are accepted.
  TestServer server([](Settings& s) { s.feedback_rate_per_hour = 0; });
  const Guest busy = new_guest(server);
  const Guest quiet = new_guest(server);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(server.post("/api/feedback", Json{{"message", "m" + std::to_string(i)}, {"app_version", "1"}, {"machine_id", "m"}},
                          TestServer::bearer(busy.token))
                  .status,
              200);
  }
  ASSERT_EQ(server.post("/api/feedback", Json{{"message", "mine"}, {"app_version", "1"}, {"machine_id", "m"}},
                        TestServer::bearer(quiet.token))
                .status,
            200);
  // files_read counts reads of feedback files. It is unchanged across the deletion, so the
  // deletion read no file.
  const auto read_before = feedback_files::files_read();
  ASSERT_EQ(server.request("DELETE", "/api/account", "", TestServer::bearer(quiet.token)).status, 204);
  EXPECT_EQ(feedback_files::files_read(), read_before);
  EXPECT_TRUE(feedback_files::find_user_feedback_files(server.settings().storage_dir, quiet.user_id).empty());
  EXPECT_EQ(feedback_files::find_user_feedback_files(server.settings().storage_dir, busy.user_id).size(), 60u);

  const auto read_again = feedback_files::files_read();
  ASSERT_EQ(server.request("DELETE", "/api/account", "", TestServer::bearer(busy.token)).status, 204);
  EXPECT_EQ(feedback_files::files_read(), read_again);
  // Once both accounts are deleted, the feedback directory holds nothing.
  EXPECT_TRUE(fs::is_empty(fs::path(server.settings().storage_dir) / "feedback"));
}

// Files written before the index existed get their rows at the next start.
TEST(FeedbackIndex, UnlistedFilesAreIndexedAtStartUp) {
  TestServer server;
  const Guest me = new_guest(server);
  // The server is stopped so the file is written while it is down and only found by the next
  // start.
  server.stop();
  feedback_files::Feedback old;
  old.feedback_id = "0123abcd-0000-4000-8000-000000000000";
  old.submitted_at = iso_time::now();
  old.app_version = "0.9";
  old.machine_id = "m";
  old.user_id = me.user_id;
  old.message = "from before the index";
  const std::string path = feedback_files::write_feedback_file(server.settings().storage_dir, old);
  fs::create_directories(fs::path(path).parent_path());
  // A file that is not valid JSON sits next to it. It gets no row, and start-up still completes.
  std::ofstream(fs::path(path).parent_path() / "feedback-2024-01-01T00-00-00-notjson.json") << "{";
  server.start();
  RawConnection raw(server.database_path());
  EXPECT_EQ(raw.rows("SELECT file_name, user_id FROM feedback_files"),
            (Rows{{fs::path(path).filename().string(), me.user_id}}));
  ASSERT_EQ(server.request("DELETE", "/api/account", "", TestServer::bearer(me.token)).status, 204);
  // The deletion finds the file through its new index row and removes it.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace korvane
