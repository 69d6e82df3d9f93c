// The /auth/strava endpoints over the wire against the fake Strava: the authorization
// address, the callback and result with their refusals, recovery of an account that
// already owns the athlete (and its refusal while either account rides), concurrent and
// repeated callbacks, and unlinking.
#include "support/fake_strava.hpp"
#include "support/file_text.hpp"
#include "support/test_server.hpp"

#include "auth/strava_signin.hpp"
#include "common/crypto.hpp"
#include "common/json_read.hpp"
#include "live/live_fixture.hpp"
#include "storage/feedback_files.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using db::testing::RawConnection;

// Returns the "detail" string when the body has one and the whole JSON dump otherwise, so a failed
// assertion still shows what came back.
std::string detail(const HttpResult& r) {
  const auto body = r.json();
  return body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>() : body.dump();
}

// Takes the segment between a token's first and second dots, base64url-decodes it and parses it as
// JSON. This assumes the token has two dots; value() throws if decoding fails.
Json claims_of(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  return json_read::parse(crypto::base64url_decode(token.substr(a + 1, b - a - 1)).value());
}

// Builds a token-endpoint answer for the fake. The athlete's id is always overwritten with
// athlete_id, and both tokens are named after it so stored rows can be matched (for example
// "access-4242").
Json token_answer(std::int64_t athlete_id, Json athlete = Json::object()) {
  athlete["id"] = athlete_id;
  return Json{{"token_type", "Bearer"},
              {"access_token", "access-" + std::to_string(athlete_id)},
              {"refresh_token", "refresh-" + std::to_string(athlete_id)},
              {"expires_at", 1900000000},
              {"athlete", athlete}};
}

// Members initialise in declaration order, so kAda and fake_ exist before server_'s settings
// lambda reads the fake's base addresses.
class StravaSignInTest : public ::testing::Test {
 protected:
  // Every test starts with the exchange answering athlete 4242 as Ada. Tests that need another
  // athlete or a failure re-register the answer.
  void SetUp() override { fake_.on_oauth("POST", "/token", token_answer(4242, kAda)); }

  HttpResult authorize(const std::string& token) { return server_.get("/auth/strava", TestServer::bearer(token)); }
  // Starts a sign-in for the guest, asserting 200, and returns the signed state the later callback
  // and result calls need.
  std::string begin(const Guest& guest) {
    const auto r = authorize(guest.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["state"].get<std::string>();
  }
  // Sent without a bearer, as a browser would. Code and state are spliced into the query
  // unencoded, so tests pass only URL-safe values.
  HttpResult callback(const std::string& code, const std::string& state) {
    return server_.get("/auth/strava/callback?code=" + code + "&state=" + state);
  }
  // The app's polling call: it needs both the state and the bearer token of the account that began
  // the sign-in.
  HttpResult result(const std::string& state, const std::string& token) {
    return server_.get("/auth/strava/result?state=" + state, TestServer::bearer(token));
  }
  // The whole flow for a guest; returns the result payload.
  Json sign_in(const Guest& guest) {
    const auto state = begin(guest);
    const auto cb = callback("code-x", state);
    EXPECT_EQ(cb.status, 200) << cb.body;
    const auto r = result(state, guest.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // Opens a separate connection on the server's database file, so tests can seed rows and check
  // results outside the server.
  RawConnection raw() { return RawConnection(server_.database_path()); }
  std::string value(const std::string& sql) { return raw().value(sql); }
  fs::path storage() const { return server_.settings().storage_dir; }
  fs::path strava_dir() const { return server_.settings().strava_storage_dir(); }
  // Creates the parent directories, writes text in binary mode and returns the path as a string
  // ready to go into SQL.
  std::string make_file(const fs::path& path, const std::string& text = "{}") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Writes a feedback file for the account and adds its index row, so the merge finds it by
  // user_id. Values are concatenated into the SQL, so only test ids go in.
  std::string write_feedback(const std::string& user_id, const std::optional<std::string>& route_id) {
    feedback_files::Feedback f;
    f.feedback_id = crypto::uuid4();
    f.submitted_at = iso_time::now();
    f.app_version = "1.0";
    f.machine_id = "m";
    f.user_id = user_id;
    f.message = "hello";
    f.route_id = route_id;
    const std::string path = feedback_files::write_feedback_file(server_.settings().storage_dir, f);
    // As the feedback endpoint does: the file's row in the index by account.
    raw().exec("INSERT INTO feedback_files (file_name, user_id) VALUES ('" + fs::path(path).filename().string() +
               "', '" + user_id + "')");
    return path;
  }

  const Json kAda = {{"firstname", "Ada"}, {"lastname", "Lovelace"}, {"profile_medium", "https://img/m.jpg"},
                     {"weight", 61.5}, {"ftp", 250}};
  FakeStrava fake_;
  TestServer server_{[this](Settings& s) {
    s.strava_api_base = fake_.api_base();
    s.strava_oauth_base = fake_.oauth_base();
    s.strava_client_id = "client-7";
    s.strava_client_secret = "client-secret-value";
  }};
};

TEST_F(StravaSignInTest, ConfigurationAndTheAuthorizationAddress) {
  EXPECT_EQ(server_.get("/auth/strava/config").body, R"({"configured":true})");
  const auto guest = new_guest(server_);
  const auto r = authorize(guest.token);
  ASSERT_EQ(r.status, 200);
  const auto body = r.json();
  const std::string state = body["state"];
  // The state appears twice in the body: inside the authorization URL and on its own. The redirect
  // and scope are percent-encoded, with commas as %2C.
  EXPECT_EQ(r.body, R"({"url":")" + fake_.oauth_base() +
                        "/authorize?client_id=client-7&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A45392"
                        "%2Fauth%2Fstrava%2Fcallback&approval_prompt=auto&scope=read%2Cactivity%3Aread_all%2C"
                        "activity%3Awrite%2Cprofile%3Aread_all&state=" +
                        state + R"(","state":")" + state + R"("})");
  // The state is a signed token whose subject is the guest and whose purpose separates it from
  // session tokens.
  EXPECT_EQ(claims_of(state)["sub"], guest.user_id);
  EXPECT_EQ(claims_of(state)["purpose"], "strava_oauth_state");
  // A state token is never a session token.
  EXPECT_EQ(server_.get("/auth/me", TestServer::bearer(state)).status, 401);
  EXPECT_EQ(result(state, state).status, 401);
  EXPECT_EQ(authorize(state).status, 401);
  EXPECT_EQ(server_.get("/auth/strava").status, 401);

  // A default TestServer has no Strava credentials. Authorization is then refused with 503 even
  // for a valid guest.
  TestServer unconfigured;
  EXPECT_EQ(unconfigured.get("/auth/strava/config").body, R"({"configured":false})");
  const auto refused = unconfigured.get("/auth/strava", TestServer::bearer(new_guest(unconfigured).token));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"detail":"Strava credentials are not configured"})");
}

TEST_F(StravaSignInTest, ANewAthleteIsLinkedAndTheResultCanBeReadAgain) {
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  const auto pending = result(state, guest.token);
  // Before any callback, result answers 202 and leaves the entry in place.
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.body, R"({"detail":"Authorization still pending"})");

  const auto cb = callback("the-code", state);
  ASSERT_EQ(cb.status, 200) << cb.body;
  EXPECT_EQ(cb.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(cb.body, STRAVA_CONNECTED_PAGE);
  for (const char* part : {"<title>Korvane Strava Auth</title>", "<h1>Strava Connected</h1>",
                           "<p>Return to the terminal. The test script can continue.</p>", "#101820", "sans-serif",
                           "opacity: 0.8", "margin-bottom: 0.5rem", "100vh", "display: flex"}) {
    EXPECT_NE(cb.body.find(part), std::string::npos) << part;
  }
  // A successful callback makes exactly one code exchange, sending the received code with the
  // authorization_code grant.
  const auto exchanges = fake_.requests("POST", "/oauth/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].form_value("code"), "the-code");
  EXPECT_EQ(exchanges[0].form_value("grant_type"), "authorization_code");

  const auto done = result(state, guest.token);
  ASSERT_EQ(done.status, 200) << done.body;
  const auto payload = done.json();
  const std::string token = payload["token"];
  // The user id stays the guest's own: a new athlete is linked to the requesting account rather
  // than creating another one.
  EXPECT_EQ(done.body, R"({"token":")" + token + R"(","user":{"id":")" + guest.user_id +
                           R"(","name":"Ada Lovelace","nickname":null,"avatar_url":"https://img/m.jpg","strava_id":4242,)"
                           R"("strava_linked":true,"providers":{"strava":{"linked":true,"id":4242}}}})");
  // The issued session carries the state claim, which ties it to this sign-in.
  EXPECT_EQ(claims_of(token)["state"], state);
  EXPECT_EQ(server_.get("/auth/me", TestServer::bearer(token)).status, 200);
  EXPECT_EQ(result(state, guest.token).body, done.body) << "the entry is not consumed";

  // The athlete's name, weight and ftp are copied into the single users row.
  EXPECT_EQ(raw().rows("SELECT strava_id, name, weight_kg, ftp FROM users"),
            (std::vector<std::vector<std::string>>{{"4242", "Ada Lovelace", "61.5", "250"}}));
  // expires_at from the answer (1900000000 epoch seconds) is stored as a UTC datetime with
  // microseconds.
  EXPECT_EQ(raw().rows("SELECT access_token, refresh_token, expires_at FROM strava_tokens"),
            (std::vector<std::vector<std::string>>{{"access-4242", "refresh-4242", "2030-03-17 17:46:40.000000"}}));

  // Once a state has completed, a second callback with it is refused with 400 even though the
  // entry still exists.
  const auto again = callback("the-code", state);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"detail":"OAuth state has already been used"})");
  // A state bound to one account yields 403 when polled with another account's token.
  const auto other = new_guest(server_);
  const auto foreign = result(state, other.token);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"detail":"Auth state belongs to another user"})");
}

// This athlete has no name fields, so the default name "Strava Rider" is used. The account's own
// weight and ftp (70.5, 180) win over Strava's 90 and 300. With no profile_medium, avatar_url
// stays NULL.
TEST_F(StravaSignInTest, AnAthleteWithoutNamesAndAnAccountWithItsOwnWeight) {
  fake_.on_oauth("POST", "/token", token_answer(77, Json{{"weight", 90.0}, {"ftp", 300}}));
  const auto guest = new_guest(server_);
  raw().exec("UPDATE users SET weight_kg = 70.5, ftp = 180 WHERE id = '" + guest.user_id + "'");
  const auto payload = sign_in(guest);
  EXPECT_EQ(payload["user"]["name"], "Strava Rider");
  EXPECT_EQ(raw().rows("SELECT name, weight_kg, ftp, avatar_url FROM users"),
            (std::vector<std::vector<std::string>>{{"Strava Rider", "70.5", "180", "NULL"}}));
}

TEST_F(StravaSignInTest, RefusedStatesAndTokens) {
  const auto guest = new_guest(server_);
  // A missing code or state is a request-validation error (422). A present but empty or malformed
  // state is 400 with the state message.
  EXPECT_EQ(server_.get("/auth/strava/callback?state=x").status, 422);
  EXPECT_EQ(server_.get("/auth/strava/result", TestServer::bearer(guest.token)).status, 422);
  for (const std::string target : {"/auth/strava/callback?code=c", "/auth/strava/callback?code=c&state=",
                                   "/auth/strava/callback?code=c&state=not-a-token"}) {
    const auto r = server_.get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(detail(r), "Invalid or expired OAuth state") << target;
  }
  // A state older than 15 minutes.
  const TokenSettings tokens{server_.settings().jwt_secret, server_.settings().jwt_algorithm};
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(iso_time::now()).time_since_epoch().count();
  const auto expired = sign_token(
      Json{{"sub", guest.user_id}, {"purpose", "strava_oauth_state"}, {"nonce", crypto::uuid4_hex()}, {"exp", now - 1}},
      tokens);
  EXPECT_EQ(detail(callback("c", expired)), "Invalid or expired OAuth state");
  // An expired state gets no entry on result (404). Contrast the restart test, where a valid state
  // rebuilds its entry.
  const auto unknown = result(expired, guest.token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"detail":"Unknown auth state"})");
  // An entry past its expiry is pruned.
  server_.on_loop([&](AppState& state) -> boost::asio::awaitable<void> {
    state.auth_results.add_pending("old-state", guest.user_id, epoch_seconds(iso_time::now()) - 901.0);
    co_return;
  });
  EXPECT_EQ(result("old-state", guest.token).status, 404);

  const auto state = begin(guest);
  // result always needs a valid bearer: none and "garbage" are both 401.
  EXPECT_EQ(server_.get("/auth/strava/result?state=" + state).status, 401);
  EXPECT_EQ(result(state, "garbage").status, 401);
  // A revoked token of an existing account.
  const auto old_token = guest.token;
  // Logout revokes the token, so polling with it is refused as unauthenticated even though its
  // account still exists.
  ASSERT_EQ(server_.request("POST", "/auth/logout", "", TestServer::bearer(old_token)).status, 200);
  const auto stale = result(state, old_token);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, R"({"detail":"Authentication required"})");
  // Every refusal above happens before any code exchange, so the fake saw no request at all.
  EXPECT_TRUE(fake_.requests().empty());
}

// A refused or incomplete exchange answers 500 but does not mark the state used. The entry stays
// pending and no provider row is written, so a later callback with the same state can still
// succeed.
TEST_F(StravaSignInTest, ARefusedCodeExchangeLeavesTheEntryPendingForARetry) {
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  fake_.on_oauth("POST", "/token", Json{{"message", "Bad Request"}}, 400);
  EXPECT_EQ(callback("bad-code", state).status, 500);
  EXPECT_EQ(result(state, guest.token).status, 202);
  EXPECT_EQ(value("SELECT COUNT(*) FROM user_auth_providers"), "0");
  fake_.on_oauth("POST", "/token", Json{{"access_token", "a"}});  // incomplete answer
  EXPECT_EQ(callback("odd-code", state).status, 500);
  EXPECT_EQ(result(state, guest.token).status, 202);

  fake_.on_oauth("POST", "/token", token_answer(4242, kAda));
  EXPECT_EQ(callback("good-code", state).status, 200);
  EXPECT_EQ(result(state, guest.token).status, 200);
}

// Stopping and starting the server clears in-memory entries. Because result still gives 202 and
// the callback succeeds, the entry is evidently rebuilt from the signed state.
TEST_F(StravaSignInTest, AfterARestartTheEntryIsRebuiltFromTheState) {
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  server_.stop();
  server_.start();
  EXPECT_EQ(result(state, guest.token).status, 202);
  EXPECT_EQ(callback("c", state).status, 200);
  EXPECT_EQ(result(state, guest.token).status, 200);
}

TEST_F(StravaSignInTest, OfTwoCallbacksForOneStateOnlyTheFirstRuns) {
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const Json answer = token_answer(4242, kAda);
  // The handler captures copies of the shared future and the answer, since it may run on the
  // fake's own thread. wait_for caps the block at 10 seconds so a broken test cannot hang.
  fake_.on("POST", "/oauth/token", [released, answer](const RecordedRequest&) {
    released.wait_for(std::chrono::seconds(10));
    return FakeAnswer::json(answer);
  });
  auto first = std::async(std::launch::async, [&] { return callback("code-1", state); });
  // Waiting until the exchange is recorded ensures the first callback has claimed the state before
  // the second one arrives.
  ASSERT_TRUE(eventually([&] { return fake_.requests("POST", "/oauth/token").size() == 1; }));
  const auto second = callback("code-2", state);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(detail(second), "OAuth state has already been used");
  EXPECT_EQ(result(state, guest.token).status, 202) << "a callback in progress is still pending to the client";
  release.set_value();
  EXPECT_EQ(first.get().status, 200);
  // Only one exchange ever reaches Strava: the second callback was refused before exchanging.
  EXPECT_EQ(fake_.requests("POST", "/oauth/token").size(), 1u);
  EXPECT_EQ(result(state, guest.token).status, 200);
}

TEST_F(StravaSignInTest, AnAthleteOfAnotherAccountRecoversThatAccount) {
  // The account that already owns athlete 4242, with a Strava route the guest has too.
  const auto owner = new_guest(server_);
  const auto owner_payload = sign_in(owner);
  const std::string owner_token = owner_payload["token"];
  // Both summaries describe Strava route 100. dup belongs to the guest's duplicate row and kept to
  // the owner's.
  const auto dup_summary = make_file(strava_dir() / "routes" / "summary" / "100-dup.json");
  const auto kept_summary = make_file(strava_dir() / "routes" / "summary" / "100-kept.json");
  raw().exec("INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m, created_by, "
             "summary_file_path) VALUES ('r-owner', 'Kept', 'strava_route', '100', 0, 0, '" + owner.user_id + "', '" +
             kept_summary + "')");

  // The guest: a duplicate of that route, a manual route, feedback, sync metadata, and an
  // open WebSocket connection.
  const auto guest = new_guest(server_);
  raw().exec("INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m, created_by, "
             "summary_file_path) VALUES ('r-dup', 'Dup', 'strava_route', '100', 0, 0, '" + guest.user_id + "', '" +
             dup_summary + "'), ('r-manual', 'Mine', 'manual', NULL, 0, 0, '" + guest.user_id + "', NULL)");
  const auto feedback = write_feedback(guest.user_id, "r-dup");
  const auto sync_meta = make_file(strava_dir() / "sync_meta" / (guest.user_id + "_routes.json"));
  // Opens a WebSocket connection for the guest, so the test can see the merge close it.
  Rider connected(server_, guest);
  const auto state = begin(guest);

  // The default exchange answers athlete 4242, which the owner already holds, so this callback
  // recovers the owner's account instead of linking.
  const auto cb = callback("code-2", state);
  ASSERT_EQ(cb.status, 200) << cb.body;

  // The guest is merged away: its connection is closed, its token refused.
  EXPECT_THROW(connected.ws().receive_text(std::chrono::seconds(5)), std::exception);
  // 1008 is the WebSocket policy-violation close code.
  EXPECT_EQ(connected.ws().close_code(), 1008);
  EXPECT_EQ(server_.get("/auth/me", TestServer::bearer(guest.token)).status, 401);
  EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id = '" + guest.user_id + "'"), "0");
  // The guest's duplicate of route 100 is dropped in favour of the owner's, and its manual route
  // moves to the owner.
  EXPECT_EQ(raw().rows("SELECT id, created_by FROM routes ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"r-manual", owner.user_id}, {"r-owner", owner.user_id}}));
  // Files changed after the commit.
  EXPECT_FALSE(fs::exists(dup_summary));
  EXPECT_TRUE(fs::exists(kept_summary));
  EXPECT_FALSE(fs::exists(sync_meta));
  // The feedback file is rewritten to the owner, and its route reference is remapped from the
  // dropped duplicate r-dup to r-owner.
  const auto rewritten = json_read::parse(read_file_text(feedback));
  EXPECT_EQ(rewritten["user_id"], owner.user_id);
  EXPECT_EQ(rewritten["route_id"], "r-owner");

  // The old token still fetches the result: a session of the recovered account.
  const auto r = result(state, guest.token);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto payload = r.json();
  EXPECT_EQ(payload["user"]["id"], owner.user_id);
  EXPECT_EQ(claims_of(payload["token"])["sub"], owner.user_id);
  EXPECT_EQ(claims_of(payload["token"])["state"], state);
  EXPECT_EQ(server_.get("/auth/me", TestServer::bearer(payload["token"])).status, 200);
  EXPECT_EQ(server_.get("/auth/me", TestServer::bearer(owner_token)).status, 200) << "linking keeps token_version";
  EXPECT_EQ(value("SELECT COUNT(*) FROM user_auth_providers"), "1");

  // Both fences were released: the recovered account rides.
  Rider owner_rider(server_, Guest{owner_token, owner.user_id});
  EXPECT_FALSE(owner_rider.join("route-after").empty());
}

TEST_F(StravaSignInTest, RecoveryIsRefusedWhileEitherAccountRidesAndTheRiderRidesOn) {
  const auto owner = new_guest(server_);
  const std::string owner_token = sign_in(owner)["token"];
  const auto guest = new_guest(server_);
  const auto state = begin(guest);

  // Each case rides far from the other's (stale) riders.
  struct Case {
    const char* name;
    Guest riding;
    std::string route_id;
    double lat;
  };
  // The two cases use latitudes 45 and 46, so riders left over from the first case are not near
  // the second.
  for (const auto& c : {Case{"the linked account rides", Guest{owner_token, owner.user_id}, "route-a", 45.0},
                        Case{"the requesting account rides", guest, "route-b", 46.0}}) {
    SCOPED_TRACE(c.name);
    Rider rider(server_, c.riding);
    const auto ride_id = rider.join(c.route_id);
    rider.ride(c.route_id, 1, c.lat, 7.0);
    Rider other(server_);
    other.join(c.route_id);
    other.ride(c.route_id, 1, c.lat, 7.0);
    // Waiting for rider_joined makes sure both riders are registered before the callback is tried.
    rider.ws().receive_type("rider_joined");

    const auto users = value("SELECT COUNT(*) FROM users");
    const auto refused = callback("code-2", state);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"detail":"Account recovery cannot run during an active ride"})");

    // Nothing changed, and the rider is still on its route.
    EXPECT_EQ(result(state, guest.token).status, 202);
    EXPECT_EQ(value("SELECT COUNT(*) FROM users"), users);
    EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id = '" + guest.user_id + "'"), "1");
    EXPECT_EQ(value("SELECT user_id FROM user_auth_providers"), owner.user_id);
    // After the refusal, each rider still sees the other, the other got no rider_left, nothing
    // more arrives within 150 ms, and the ride stays active.
    const auto nearby = rider.ride(c.route_id, 2, c.lat, 7.0);
    ASSERT_EQ(nearby["riders"].size(), 1u);
    EXPECT_EQ(nearby["riders"][0]["rider_id"], other.user_id());
    const auto others_view = other.ride(c.route_id, 2, c.lat, 7.0);
    ASSERT_EQ(others_view["riders"].size(), 1u);
    EXPECT_EQ(others_view["riders"][0]["ride_id"], ride_id);
    for (const auto& seen : other.ws().skipped()) EXPECT_NE(seen["type"], "rider_left");
    EXPECT_FALSE(other.ws().receive_text(std::chrono::milliseconds(150)).has_value());
    EXPECT_EQ(value("SELECT status FROM rides WHERE id = '" + ride_id + "'"), "active");
  }
}

TEST_F(StravaSignInTest, RecoveryOfAnAccountBeingDeletedIsRefused) {
  const auto owner = new_guest(server_);
  sign_in(owner);
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  server_.on_loop([&](AppState& app) -> boost::asio::awaitable<void> {
    // Revoking the owner puts it in the state of an account being deleted, so recovery is refused
    // as already in progress.
    co_await app.ride_engine->revoke_user(owner.user_id);
  });
  const auto refused = callback("code-2", state);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"detail":"Account recovery is already in progress"})");
  server_.on_loop([&](AppState& app) -> boost::asio::awaitable<void> {
    EXPECT_FALSE(app.ride_engine->is_user_revoked(guest.user_id)) << "the guest's fence was released";
    // Restoring the owner lifts the revocation. The same state then succeeds, so the refusal did
    // not consume it.
    co_await app.ride_engine->restore_user_after_failed_deletion(owner.user_id, {});
  });
  EXPECT_EQ(callback("code-2", state).status, 200);
}

TEST_F(StravaSignInTest, AFailedMergeRollsBackLeavesFilesAndReleasesTheFences) {
  const auto owner = new_guest(server_);
  const std::string owner_token = sign_in(owner)["token"];
  const auto guest = new_guest(server_);
  raw().exec("INSERT INTO routes (id, name, source, total_distance_m, total_elevation_m, created_by) VALUES "
             "('r-manual', 'Mine', 'manual', 0, 0, '" + guest.user_id + "')");
  raw().exec("INSERT INTO client_messages (id, html, user_ids_json) VALUES ('m-1', 'x', '[\"" + guest.user_id + "\"]')");
  // A writer that slips a row of the guest in after every re-pointing statement.
  raw().exec("CREATE TRIGGER late_writer AFTER UPDATE OF user_ids_json ON client_messages BEGIN "
             "INSERT INTO dialog_dismissals (id, dialog_type, app_version, machine_id, user_id, dismissed_at) VALUES "
             "('dd-1', 'help', '1', 'm', '" + guest.user_id + "', '2024-01-01 00:00:00'); END");
  const auto feedback = write_feedback(guest.user_id, "r-manual");
  const auto feedback_text = read_file_text(feedback);
  const auto sync_meta = make_file(strava_dir() / "sync_meta" / (guest.user_id + "_activities.json"), "{\"n\": 1}");
  const auto state = begin(guest);

  EXPECT_EQ(callback("code-2", state).status, 500);
  EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id = '" + guest.user_id + "'"), "1");
  EXPECT_EQ(value("SELECT created_by FROM routes"), guest.user_id);
  EXPECT_EQ(value("SELECT user_ids_json FROM client_messages"), "[\"" + guest.user_id + "\"]");
  EXPECT_EQ(value("SELECT COUNT(*) FROM dialog_dismissals"), "0");
  // Files are changed only after a commit, so the feedback and sync metadata keep their original
  // contents.
  EXPECT_EQ(read_file_text(feedback), feedback_text);
  EXPECT_EQ(read_file_text(sync_meta), "{\"n\": 1}");
  EXPECT_EQ(result(state, guest.token).status, 202);
  // Fences released: both accounts ride again.
  Rider owner_rider(server_, Guest{owner_token, owner.user_id});
  EXPECT_FALSE(owner_rider.join("route-1").empty());
  Rider guest_rider(server_, guest);
  EXPECT_FALSE(guest_rider.join("route-1").empty());
}

// Unlinking without a bearer is 401. Afterwards the name and avatar remain, the Strava id, tokens
// and provider row are gone, and the returned token is valid.
TEST_F(StravaSignInTest, UnlinkKeepsNameAndAvatar) {
  EXPECT_EQ(server_.request("POST", "/auth/strava/unlink").status, 401);
  const auto guest = new_guest(server_);
  const std::string token = sign_in(guest)["token"];
  const auto r = server_.request("POST", "/auth/strava/unlink", "", TestServer::bearer(token));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto payload = r.json();
  EXPECT_EQ(payload["user"]["name"], "Ada Lovelace");
  EXPECT_EQ(payload["user"]["avatar_url"], "https://img/m.jpg");
  EXPECT_EQ(payload["user"]["strava_linked"], false);
  EXPECT_EQ(payload["user"]["providers"], (Json{{"strava", {{"linked", false}, {"id", nullptr}}}}));
  EXPECT_EQ(value("SELECT strava_id IS NULL FROM users"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_tokens"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM user_auth_providers"), "0");
  EXPECT_EQ(server_.get("/auth/me", TestServer::bearer(payload["token"])).status, 200);
}

// A sync still waiting for Strava when its account is deleted stores nothing: no rows, no
// summary files, no sync metadata.
TEST_F(StravaSignInTest, ASyncWhoseAccountIsDeletedMeanwhileStoresNothing) {
  const auto guest = new_guest(server_);
  const std::string token = sign_in(guest)["token"];
  // The fake deletes the account from inside its own answer, so the deletion lands while the sync
  // waits for Strava.
  fake_.on_api("GET", "/athlete/activities", [&](const RecordedRequest&) {
    EXPECT_EQ(server_.request("DELETE", "/api/account", "", TestServer::bearer(token)).status, 204);
    return FakeAnswer::json(Json::array({Json{{"id", 77}, {"name", "Late ride"}}}));
  });
  const auto sync = server_.request("POST", "/api/strava/activities/sync", "", TestServer::bearer(token));
  // The sync notices the deleted account after Strava answers and reports it as unauthenticated.
  EXPECT_EQ(sync.status, 401) << sync.body;
  EXPECT_EQ(detail(sync), "Authentication required");
  EXPECT_EQ(value("SELECT COUNT(*) FROM activities"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "0");
  // Passes when the activities directory is absent or empty.
  EXPECT_FALSE(fs::exists(strava_dir() / "activities") && !fs::is_empty(strava_dir() / "activities"));
  EXPECT_FALSE(fs::exists(strava_dir() / "sync_meta" / (guest.user_id + "_activities.json")));
}

}  // namespace
}  // namespace korvane::testing
