#include "client/client_lifecycle.hpp"

#include "common/iso_time.hpp"
#include "common/json_read.hpp"
#include "support/db_fixture.hpp"
#include "db/schema.hpp"
#include "storage/feedback_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::RawConnection;
using db::testing::run_async;
using db::testing::TempDatabaseFile;
using Rows = std::vector<std::vector<std::string>>;

// Runs `call` and returns the text of the exception of type E it threw ("" when none).
template <class E, class F>
std::string error_text(F&& call) {
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  return "";
}

TEST(SanitizePlain, TableOfCases) {
  const struct {
    std::string input;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"  <b>Great</b> ride!\n\nThanks  ", 0, "Great ride!\n\nThanks"},  // inner breaks and blanks stay
      {"a\tb\r\nc", 0, "a\tb\r\nc"},
      {"x\x01y\x7fz\xc2\x85w", 0, "xyzw"},                               // controls and U+007F-U+009F go
      {"nice \xf0\x9f\x9a\xb4 climb", 0, "nice  climb"},                 // emoji (beyond U+FFFF) goes
      {"\xef\xbf\xbe\xef\xbf\xbd", 0, "\xef\xbf\xbd"},                   // U+FFFE goes, U+FFFD stays
      {"\xc2\xa0 caf\xc3\xa9 \xe3\x80\x80", 0, "caf\xc3\xa9"},           // Unicode white space trimmed
      {"<br/>", 0, ""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},               // code points, not bytes
      {"abc def", 4, "abc "},
      {"1 < 2", 0, "1 < 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_plain(c.input, c.limit), c.expected) << c.input;
}

TEST(Versions, ComparisonTable) {
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.2.10", "1.2.9", 1},
      {"1.2", "1.2.0", 0},
      {"1.2.0-beta", "1.2.0", 1},  // "beta" against 0 compares as texts
      {"1.10", "1.9a", -1},        // 10 against "9a" compares as texts
      {"1.2.0-RC1", "1.2.0-rc1", 0},
      {"1.3.9", "1.4", -1},
      {"1.4.0-beta", "1.4", 1},
      {" 1.4 ", "1.4", 0},
      {"1..4", "1.4", 0},          // empty parts are dropped
      {"1_4+2", "1-4.2", 0},
      {"01.4", "1.4", 0},
      {"99999999999999999999999", "99999999999999999999998", 1},  // beyond 64 bits
      {"2", "10", -1},
      {"a", "B", -1},
      {"", "0", 0},
      {"1.\xd9\xa2", "1.2", 0},    // Arabic-Indic digit two is the number 2
      {"1.\xc2\xb2", "1.2", 1},    // superscript two is text: "²" against "2"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(version_key(" 1.02-Beta_x "),
            (std::vector<VersionPart>{{true, "1"}, {true, "2"}, {false, "beta"}, {false, "x"}}));
}

TEST(Targeting, JsonLists) {
  const struct {
    std::optional<std::string> text;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"not json", {}},
      {R"({"a": 1})", {}},
      {R"(" linux ")", {}},
      {R"([" linux ", "", "  ", "win32"])", {"linux", "win32"}},
      {R"([42, 1.5, true, null])", {"42", "1.5", "true", "null"}},
  };
  for (const auto& c : cases) EXPECT_EQ(json_list(c.text), c.expected) << c.text.value_or("(none)");
}

TEST(Targeting, MessageMatchesTable) {
  const auto message = [](std::optional<std::string> min, std::optional<std::string> max,
                          std::optional<std::string> platforms, std::optional<std::string> archs,
                          std::optional<std::string> users) {
    db::ClientMessage m;
    m.min_app_version = std::move(min);
    m.max_app_version = std::move(max);
    m.platforms_json = std::move(platforms);
    m.archs_json = std::move(archs);
    m.user_ids_json = std::move(users);
    return m;
  };
  const auto client = [](std::string version, std::optional<std::string> platform,
                         std::optional<std::string> arch = std::nullopt) {
    ClientTarget c;
    c.user_id = "user-1";
    c.app_version = std::move(version);
    c.platform = std::move(platform);
    c.arch = std::move(arch);
    return c;
  };
  const struct {
    const char* label;
    db::ClientMessage message;
    ClientTarget client;
    bool expected;
  } cases[] = {
      {"no targeting", message({}, {}, {}, {}, {}), client("0.1", {}), true},
      {"below min", message("1.4", {}, {}, {}, {}), client("1.3.9", {}), false},
      {"at min", message("1.4", {}, {}, {}, {}), client("1.4", {}), true},
      {"pre-release above min", message("1.4", {}, {}, {}, {}), client("1.4.0-beta", {}), true},
      {"empty min", message("", {}, {}, {}, {}), client("0", {}), true},
      {"above max", message({}, "2.0", {}, {}, {}), client("2.0.1", {}), false},
      {"at max", message({}, "2.0", {}, {}, {}), client("2", {}), true},
      {"platform listed", message({}, {}, R"(["win32", "linux"])", {}, {}), client("1", "linux"), true},
      {"platform not listed", message({}, {}, R"(["win32"])", {}, {}), client("1", "linux"), false},
      {"no platform sent", message({}, {}, R"(["win32"])", {}, {}), client("1", {}), false},
      {"platform is case-sensitive", message({}, {}, R"(["Linux"])", {}, {}), client("1", "linux"), false},
      {"platform list not JSON", message({}, {}, "win32", {}, {}), client("1", {}), true},
      {"empty platform list", message({}, {}, "[]", {}, {}), client("1", {}), true},
      {"arch listed", message({}, {}, {}, R"(["arm64"])", {}), client("1", {}, "arm64"), true},
      {"arch not listed", message({}, {}, {}, R"(["arm64"])", {}), client("1", {}, "x64"), false},
      {"user listed", message({}, {}, {}, {}, R"(["user-2", " user-1 "])"), client("1", {}), true},
      {"user not listed", message({}, {}, {}, {}, R"(["user-2"])"), client("1", {}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(message_matches(c.message, c.client), c.expected) << c.label;
}

class ClientLifecycleTest : public ::testing::Test {
 protected:
  ClientLifecycleTest() : database_(file_.url()), db_(database_.session()) {
    run_async(db::init_db(database_));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~ClientLifecycleTest() override { fs::remove_all(root_); }

  RawConnection raw() { return RawConnection(file_.path()); }
  std::string storage_dir() const { return (root_ / "data").string(); }

  Json start(const std::string& user, std::string app_version = "1.2.3", std::string machine_id = "machine-1") {
    SessionStartRequest request;
    request.app_version = std::move(app_version);
    request.machine_id = std::move(machine_id);
    request.platform = "linux";
    request.arch = "x64";
    return run_async(start_session(db_, user, std::move(request), 600.0));
  }

  // A client_messages row as an outside writer would put it in.
  void add_message(const std::string& id, int priority, const std::string& extra_columns = "",
                   const std::string& extra_values = "") {
    raw().exec("INSERT INTO client_messages (id, title, html, priority" + extra_columns + ") VALUES ('" + id +
               "', 'Title " + id + "', '<p>" + id + "</p>', " + std::to_string(priority) + extra_values + ")");
  }

  Json ask(const std::string& user, std::string app_version = "1.4.0", std::string machine_id = "machine-1",
           std::optional<std::string> platform = "linux") {
    StartupMessageRequest request;
    request.app_version = std::move(app_version);
    request.machine_id = std::move(machine_id);
    request.platform = std::move(platform);
    Json answer = run_async(startup_message(db_, user, std::move(request)));
    db_.commit();
    return answer;
  }

  Json dismiss(const std::string& user, std::string dialog_type, std::optional<std::string> message_id,
               std::string dismissed_at = "2024-05-01T10:00:00Z", std::string machine_id = "machine-1") {
    DialogDismissedRequest request;
    request.dialog_type = std::move(dialog_type);
    request.app_version = "1.4.0";
    request.machine_id = std::move(machine_id);
    request.dismissed_at = std::move(dismissed_at);
    request.message_id = std::move(message_id);
    Json answer = run_async(dialog_dismissed(db_, user, std::move(request)));
    db_.commit();
    return answer;
  }

  Json feedback(const std::string& user, std::string message, std::optional<std::string> email = std::nullopt,
                std::optional<std::string> client_session_id = std::nullopt) {
    FeedbackRequest request;
    request.message = std::move(message);
    request.email = std::move(email);
    request.app_version = " 1.4.0 <i>beta</i> ";
    request.machine_id = "machine-1";
    request.route_id = " route-7 ";
    request.client_session_id = std::move(client_session_id);
    return run_async(submit_feedback(db_, user, std::move(request), storage_dir()));
  }

  std::string add_user() {
    run_async(db_.begin_write());
    db::User user;
    db::insert(db_, user);
    db_.commit();
    return user.id;
  }

  TempDatabaseFile file_;
  db::Database database_;
  db::Session db_;
  const fs::path root_ = fs::temp_directory_path() /
                         ("kv_client_" + std::to_string(::getpid()) + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// ---- Sessions --------------------------------------------------------------------------------

TEST_F(ClientLifecycleTest, SessionStartHeartbeatAndEndAnswers) {
  const Json started = start("user-1");
  ASSERT_EQ(started.size(), 3u);
  const std::string id = started.at("session_id");
  EXPECT_EQ(json_text::http(started),
            R"({"session_id":")" + id + R"(","heartbeat_interval_s":60,"session_timeout_s":600.0})");
  db_.commit();

  const Json beat = run_async(heartbeat_session(db_, "user-1", id, nullptr, 600.0));
  db_.commit();
  const std::vector<std::string> beat_keys = {beat.begin().key(), std::next(beat.begin()).key(),
                                              std::next(beat.begin(), 2).key()};
  EXPECT_EQ(beat_keys, (std::vector<std::string>{"ok", "session_id", "last_seen_at"}));
  EXPECT_EQ(beat.at("ok"), true);
  EXPECT_EQ(beat.at("session_id"), id);
  const std::string last_seen = beat.at("last_seen_at");
  EXPECT_TRUE(last_seen.ends_with("+00:00")) << last_seen;
  const auto parsed = iso_time::parse(last_seen);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(iso_time::format_db(parsed->utc()), raw().value("SELECT last_seen_at FROM client_sessions"));

  const Json ended = run_async(end_session(db_, "user-1", id, std::nullopt, 600.0));
  EXPECT_EQ(json_text::http(ended), R"({"ok":true,"session_id":")" + id + R"("})");
  const Json unknown = run_async(end_session(db_, "user-1", "no-such-session", "crash", 600.0));
  EXPECT_EQ(json_text::http(unknown), R"({"ok":true,"session_id":"no-such-session"})");
  db_.commit();
  EXPECT_EQ(raw().rows("SELECT end_reason FROM client_sessions"), (Rows{{"app_exit"}}));
  EXPECT_EQ(raw().rows("SELECT session_id, metadata_json FROM analytics_events WHERE event_type = 'app_end' "
                       "ORDER BY occurred_at"),
            (Rows{{id, R"({"end_reason":"app_exit"})"}, {"NULL", R"({"end_reason":"crash"})"}}));
}

TEST_F(ClientLifecycleTest, SessionErrors) {
  const struct {
    const char* app_version;
    const char* machine_id;
    const char* expected;
  } cases[] = {
      {"  <b></b> ", "machine-1", "app_version is required"},
      {"", "", "app_version is required"},  // checked first
      {"1.0", "\t<br>", "machine_id is required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text<ClientRequestError>([&] { start("user-1", c.app_version, c.machine_id); }), c.expected);
  }
  EXPECT_FALSE(db_.in_write_transaction());  // refused before anything was written

  const std::string id = start("user-1").at("session_id");
  db_.commit();
  for (const char* user : {"user-1", "user-2"}) {
    const std::string session = std::string(user) == "user-1" ? "missing" : id;
    EXPECT_EQ(error_text<ClientSessionNotFoundError>(
                  [&] { run_async(heartbeat_session(db_, user, session, nullptr, 600.0)); }),
              "client session not found");
    db_.rollback();
  }
}

TEST_F(ClientLifecycleTest, StaleSessionsAreSweptByAnyClientsRequest) {
  run_async(db_.begin_write());
  const auto now = iso_time::now();
  db::ClientSession stale{.user_id = "user-1", .machine_id = "m", .app_version = "v", .started_at = now - 1h,
                          .last_seen_at = now - 601s};
  db::ClientSession fresh{.user_id = "user-1", .machine_id = "m", .app_version = "v", .started_at = now - 1h,
                          .last_seen_at = now - 500s};
  db::insert(db_, stale);
  db::insert(db_, fresh);
  db_.commit();

  // The heartbeat of another user's session sweeps too, and the swept session stays ended.
  const std::string other = start("user-2").at("session_id");
  db_.commit();
  EXPECT_EQ(raw().rows("SELECT end_reason, ended_at = last_seen_at FROM client_sessions WHERE session_id = '" +
                       stale.session_id + "'"),
            (Rows{{"heartbeat_timeout", "1"}}));
  EXPECT_EQ(raw().value("SELECT ended_at IS NULL FROM client_sessions WHERE session_id = '" + fresh.session_id + "'"),
            "1");
  run_async(heartbeat_session(db_, "user-1", stale.session_id, nullptr, 600.0));
  run_async(heartbeat_session(db_, "user-2", other, nullptr, 600.0));
  db_.commit();
  EXPECT_EQ(raw().value("SELECT end_reason FROM client_sessions WHERE session_id = '" + stale.session_id + "'"),
            "heartbeat_timeout");

  // A shorter timeout ends the fresh one at its last sign of life.
  run_async(heartbeat_session(db_, "user-2", other, nullptr, 100.0));
  db_.commit();
  EXPECT_EQ(raw().rows("SELECT end_reason, ended_at = last_seen_at FROM client_sessions WHERE session_id = '" +
                       fresh.session_id + "'"),
            (Rows{{"heartbeat_timeout", "1"}}));
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM analytics_events WHERE event_type = 'app_end' AND "
                        "metadata_json = '{\"end_reason\":\"heartbeat_timeout\"}'"),
            "2");
}

// ---- Startup messages ------------------------------------------------------------------------

TEST_F(ClientLifecycleTest, AMessageIsShownUntilDismissedThenTheNextOne) {
  add_message("low", 1);
  add_message("high", 5);
  add_message("disabled", 9, ", enabled", ", 0");
  add_message("deleted", 9, ", deleted_at", ", '2024-01-01 00:00:00'");

  const Json first = ask("user-1");
  EXPECT_EQ(json_text::http(first),
            R"({"show":true,"dialog_type":"startup_message","message_id":"high","html":"<p>high</p>",)"
            R"("title":"Title high"})");
  EXPECT_EQ(ask("user-1").at("message_id"), "high");  // shown again until dismissed
  EXPECT_EQ(raw().rows("SELECT message_id, user_id, machine_id, app_version, platform, arch, "
                       "delivered_at IS NOT NULL FROM client_message_deliveries"),
            (Rows{{"high", "user-1", "machine-1", "1.4.0", "linux", "NULL", "1"},
                  {"high", "user-1", "machine-1", "1.4.0", "linux", "NULL", "1"}}));

  // Dismissed on another machine: hidden for the user everywhere; other users still see it.
  EXPECT_EQ(json_text::http(dismiss("user-1", "startup_message", "high", "2024-05-01T10:00:00Z", "laptop")),
            R"({"ok":true})");
  EXPECT_EQ(ask("user-1").at("message_id"), "low");
  EXPECT_EQ(ask("user-2").at("message_id"), "high");
  // A dismissal of another dialog type, or without an id, hides nothing.
  dismiss("user-1", "help", "low");
  dismiss("user-1", "startup_message", std::nullopt);
  EXPECT_EQ(ask("user-1").at("message_id"), "low");

  dismiss("user-1", "startup_message", "low");
  const auto deliveries = raw().value("SELECT COUNT(*) FROM client_message_deliveries");
  EXPECT_EQ(json_text::http(ask("user-1")), R"({"show":false})");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM client_message_deliveries"), deliveries);  // nothing written
}

TEST_F(ClientLifecycleTest, MessageOrderTitleAndTargeting) {
  // Same priority: the newer first, then by id.
  raw().exec("INSERT INTO client_messages (id, html, priority, created_at) VALUES "
             "('b-old', 'x', 3, '2024-01-01 00:00:00'), ('c-new', 'x', 3, '2024-02-01 00:00:00'), "
             "('a-new', 'x', 3, '2024-02-01 00:00:00')");
  EXPECT_EQ(json_text::http(ask("user-1")),
            R"({"show":true,"dialog_type":"startup_message","message_id":"a-new","html":"x"})");  // no title
  dismiss("user-1", "startup_message", "a-new");
  EXPECT_EQ(ask("user-1").at("message_id"), "c-new");
  dismiss("user-1", "startup_message", "c-new");
  EXPECT_EQ(ask("user-1").at("message_id"), "b-old");
  dismiss("user-1", "startup_message", "b-old");

  add_message("windows-only", 8, ", platforms_json", R"(, '["win32"]')");
  raw().exec("UPDATE client_messages SET title = '' WHERE id = 'windows-only'");
  add_message("from-1.4", 7, ", min_app_version", ", '1.4'");
  add_message("for-user-2", 6, ", user_ids_json", R"(, '["user-2"]')");
  add_message("garbled-list", 5, ", platforms_json", ", 'win32'");
  EXPECT_EQ(ask("user-1", "1.3.9", "m", std::nullopt).at("message_id"), "garbled-list");
  const Json windows = ask("user-1", "1.3.9", "m", " win32 ");
  EXPECT_EQ(windows.at("message_id"), "windows-only");
  EXPECT_FALSE(windows.contains("title"));  // empty title left out
  EXPECT_EQ(ask("user-1", "1.4.0-beta", "m", std::nullopt).at("message_id"), "from-1.4");
  EXPECT_EQ(ask("user-2", "1.0", "m", std::nullopt).at("message_id"), "for-user-2");
}

TEST_F(ClientLifecycleTest, StartupMessageErrors) {
  add_message("m", 1);
  EXPECT_EQ(error_text<ClientRequestError>([&] { ask("user-1", " <b></b> "); }), "app_version is required");
  EXPECT_EQ(error_text<ClientRequestError>([&] { ask("user-1", "1.0", "\x01"); }), "machine_id is required");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM client_message_deliveries"), "0");
}

// ---- Dialog dismissals -----------------------------------------------------------------------

TEST_F(ClientLifecycleTest, DismissalsStoreWhatWasSent) {
  const auto before = iso_time::now();
  dismiss("user-1", "help", std::nullopt, "yesterday");
  dismiss("user-1", "terms", "m-1", "2024-05-01T10:00:00Z");
  dismiss("user-1", "feedback", std::nullopt, "2024-05-01T12:30:00.5+02:00");
  dismiss("user-1", "startup_message", std::nullopt, "2024-05-01 10:00");
  const Rows rows = raw().rows("SELECT dialog_type, message_id, app_version, machine_id, user_id, dismissed_at, "
                               "received_at IS NOT NULL FROM dialog_dismissals ORDER BY rowid");
  ASSERT_EQ(rows.size(), 4u);
  const auto stored = iso_time::parse_db(rows[0][5]);
  ASSERT_TRUE(stored);
  EXPECT_GE(*stored, before);  // unreadable: the time of receipt
  EXPECT_LE(*stored, iso_time::now());
  EXPECT_EQ(rows[1], (std::vector<std::string>{"terms", "m-1", "1.4.0", "machine-1", "user-1",
                                               "2024-05-01 10:00:00.000000", "1"}));
  EXPECT_EQ(rows[2][5], "2024-05-01 10:30:00.500000");
  EXPECT_EQ(rows[3][5], "2024-05-01 10:00:00.000000");

  EXPECT_EQ(error_text<ClientRequestError>([&] { dismiss("user-1", " Help", std::nullopt); }),
            "unknown dialog_type:  Help");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM dialog_dismissals"), "4");
}

// ---- Content ---------------------------------------------------------------------------------

TEST_F(ClientLifecycleTest, HelpIsReadAfreshOnEveryRequest) {
  const fs::path content = root_ / "cloud" / "content";
  EXPECT_EQ(error_text<ContentNotFoundError>([&] { client_content(root_, "help"); }), "content not found");
  fs::create_directories(content);
  {
    std::ofstream(content / "help.html", std::ios::binary) << "<h1>Help \xc3\xa9</h1>\r\n";
  }
  EXPECT_EQ(client_content(root_, "help"), "<h1>Help \xc3\xa9</h1>\r\n");  // unchanged
  {
    std::ofstream(content / "help.html", std::ios::binary) << "<h1>Edited</h1>";
  }
  EXPECT_EQ(client_content(root_, " HELP "), "<h1>Edited</h1>");
  {
    std::ofstream(content / "terms.html", std::ios::binary) << "terms";
  }
  EXPECT_EQ(error_text<ContentNotFoundError>([&] { client_content(root_, "terms"); }), "content not found");
  EXPECT_EQ(error_text<ContentNotFoundError>([&] { client_content(root_, "help.html"); }), "content not found");
  {
    std::ofstream(content / "help.html", std::ios::binary) << "caf\xe9";
  }
  EXPECT_THROW(client_content(root_, "help"), std::runtime_error);
}

TEST(ClientContent, TheInstalledHelpPageIsServed) {
  const char* backend = std::getenv("KORVANE_CLOUD_BACKEND_DIR");
  if (backend == nullptr) GTEST_SKIP() << "KORVANE_CLOUD_BACKEND_DIR names the source tree under ctest";
  const std::string page = client_content(backend, "help");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  for (const char* topic : {"id=\"ride\"", "id=\"together\"", "id=\"import\"", "id=\"strava\""}) {
    EXPECT_NE(page.find(topic), std::string::npos) << topic;
  }
  EXPECT_EQ(page.find("src=\"http"), std::string::npos);  // self-contained
  EXPECT_EQ(page.find("href=\"http"), std::string::npos);
}

// ---- Feedback --------------------------------------------------------------------------------

TEST_F(ClientLifecycleTest, FeedbackIsStoredAsFileAndRows) {
  const std::string user = add_user();
  const std::string session = start(user).at("session_id");
  db_.commit();
  const Json answer = feedback(user, "  <b>Great</b> route!\nBut \xf0\x9f\x98\x80 the climb\x07 hurts.  ",
                               " Ann@Example.COM ", session);
  db_.commit();
  const std::string id = answer.at("feedback_id");
  EXPECT_EQ(json_text::http(answer), R"({"ok":true,"feedback_id":")" + id + R"("})");

  const auto files = feedback_files::find_user_feedback_files(storage_dir(), user);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(fs::path(files[0].path).filename().string().ends_with("-" + id.substr(0, 8) + ".json"));
  const Json& content = files[0].content;
  std::vector<std::string> keys;
  for (const auto& [key, value] : content.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"feedback_id", "submitted_at", "app_version", "machine_id", "user_id",
                                            "email", "message", "route_id"}));
  EXPECT_EQ(content.at("feedback_id"), id);
  EXPECT_TRUE(content.at("submitted_at").get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(content.at("app_version"), "1.4.0 beta");
  EXPECT_EQ(content.at("user_id"), user);
  EXPECT_EQ(content.at("email"), "Ann@Example.COM");  // cleaned, not lower-cased in the file
  EXPECT_EQ(content.at("message"), "Great route!\nBut  the climb hurts.");
  EXPECT_EQ(content.at("route_id"), "route-7");

  EXPECT_EQ(raw().value("SELECT email FROM users WHERE id = '" + user + "'"), "ann@example.com");
  EXPECT_EQ(raw().rows("SELECT session_id, user_id, route_id, machine_id, metadata_json FROM analytics_events "
                       "WHERE event_type = 'feedback_submitted'"),
            (Rows{{session, user, "route-7", "machine-1",
                   R"({"app_version":"1.4.0 beta","feedback_id":")" + id +
                       R"(","has_email":true,"machine_id":"machine-1"})"}}));
}

TEST_F(ClientLifecycleTest, FeedbackWithAnInvalidAddressAndWithoutOne) {
  const std::string user = add_user();
  feedback(user, "first", "not-an-address", "someone-elses-session");
  feedback(user, "second", "   ");
  db_.commit();
  auto files = feedback_files::find_user_feedback_files(storage_dir(), user);
  ASSERT_EQ(files.size(), 2u);  // both kept, whatever their seconds
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.content.at("message") < b.content.at("message"); });
  EXPECT_EQ(files[0].content.at("email"), "not-an-address");
  EXPECT_EQ(files[1].content.at("email"), nullptr);
  EXPECT_EQ(raw().value("SELECT email IS NULL FROM users"), "1");
  const Rows events = raw().rows("SELECT session_id, json_extract(metadata_json, '$.has_email') FROM "
                                 "analytics_events WHERE event_type = 'feedback_submitted'");
  EXPECT_EQ(events, (Rows{{"NULL", "0"}, {"NULL", "0"}}));
}

TEST_F(ClientLifecycleTest, FeedbackErrors) {
  EXPECT_EQ(error_text<ClientRequestError>([&] { feedback("user-1", " <p></p>\n\xf0\x9f\x98\x80 "); }),
            "message is required");
  EXPECT_FALSE(fs::exists(feedback_files::directory(storage_dir())));  // nothing written
  EXPECT_FALSE(db_.in_write_transaction());

  // The file is written before the database work, so a database failure keeps it.
  raw().exec("DROP TABLE analytics_events");
  EXPECT_THROW(feedback("user-1", "kept"), db::DatabaseError);
  db_.rollback();
  const auto files = feedback_files::find_user_feedback_files(storage_dir(), "user-1");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content.at("message"), "kept");
}

}  // namespace
}  // namespace korvane::client
