// The /auth/strava endpoints over the wire against the fake Strava: the authorization
// address; the callback that only exchanges and shows the consent page; the consent's
// Connect that links or recovers, and its Cancel and refusals; the result with its
// refusals; the takeover table (nothing moves without a Connect); restarts; recovery
// refused while either account rides; and unlinking.
#include "support/fake_strava.hpp"
#include "support/log_capture.hpp"
#include "support/file_text.hpp"
#include "support/test_server.hpp"

#include "auth/device_identity.hpp"
#include "auth/sign_in_entries.hpp"
#include "auth/sign_in_pages.hpp"
#include "auth/strava_signin.hpp"
#include "common/crypto.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/url_encoding.hpp"
#include "support/live_fixture.hpp"
#include "storage/feedback_files.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using db::testing::RawConnection;
using Rows = std::vector<std::vector<std::string>>;

// The Content-Security-Policy that every HTML page of the flow must carry. expect_page_headers
// compares it byte for byte, so any change to the server's header text fails every page test.
const std::string kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Reads the error text of a JSON answer. It returns the "detail" string when there is one and
// otherwise dumps the whole body, so a failed expectation shows what the server actually sent.
std::string detail(const HttpResult& r) {
  const auto body = r.json();
  return body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>() : body.dump();
}

// Decodes the payload segment of a signed token, the text between its first and second dots,
// without checking the signature. Tests use it to read claims such as sub, purpose and state. The
// value() call throws if that segment is not valid base64url.
Json claims_of(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  return json_read::parse(crypto::base64url_decode(token.substr(a + 1, b - a - 1)).value());
}

// Builds the token endpoint's answer for one athlete, with tokens derived from the id. For
// example, 4242 gives "access-4242" and "refresh-4242", which later assertions look for in
// strava_tokens and strava_sign_ins. Any id already in the athlete object is overwritten.
Json token_answer(std::int64_t athlete_id, Json athlete = Json::object()) {
  athlete["id"] = athlete_id;
  return Json{{"token_type", "Bearer"},
              {"access_token", "access-" + std::to_string(athlete_id)},
              {"refresh_token", "refresh-" + std::to_string(athlete_id)},
              {"expires_at", 1900000000},
              {"athlete", athlete}};
}

// The one-time code of a consent page.
std::string confirmation_of(const HttpResult& page) {
  // Captures the hidden confirmation field of a consent page. The character class is the base64url
  // alphabet, so a code with any other character counts as missing.
  static const std::regex kCode(R"re(name="confirmation" value="([A-Za-z0-9_-]+)")re");
  std::smatch match;
  if (!std::regex_search(page.body, match, kCode)) {
    // ADD_FAILURE fails the test but lets it go on. The empty code returned next then drives
    // confirm into its refusal path instead of stopping the run.
    ADD_FAILURE() << "no confirmation on the page: " << page.body;
    return {};
  }
  return match[1];
}

// Success pages and refusal pages alike must carry all five headers, so this runs on both kinds.
void expect_page_headers(const HttpResult& r) {
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Content-Security-Policy"), kPagePolicy);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
}

// Each test gets a fresh fake Strava and server. fake_ is declared before server_ because
// server_'s settings lambda reads fake_'s base addresses, and members are built in declaration
// order.
class StravaSignInTest : public ::testing::Test {
 protected:
  // The code names the athlete that completes the browser step: "athlete-<id>" exchanges to
  // that athlete; any other code to Ada (4242).
  void SetUp() override {
    // A default token handler. The form's code chooses which athlete the exchange returns, so one
    // fixture can play every athlete the tests need.
    fake_.on("POST", "/oauth/token", [this](const RecordedRequest& r) {
      const std::string code = r.form_value("code").value_or("");
      // "athlete-" is 8 characters, so substr(8) of "athlete-7002" gives 7002. A non-numeric rest
      // would make stoll throw inside the handler.
      if (code.starts_with("athlete-")) return FakeAnswer::json(token_answer(std::stoll(code.substr(8))));
      // Only this default answer carries kAda's profile. A sign-in with any other code therefore
      // fills the users row with name, weight and ftp.
      return FakeAnswer::json(token_answer(4242, kAda));
    });
  }

  // The bearer header is appended to whatever headers are given. Tests pass state tokens here too,
  // to show that a state is refused where a session token is expected.
  HttpResult authorize(const std::string& token, HeaderList headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token);
    return server_.get("/auth/strava", headers);
  }
  // The state returned here is the handle that callback, confirm and result all take.
  std::string begin(const Guest& guest, HeaderList headers = {}) {
    const auto r = authorize(guest.token, std::move(headers));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["state"].get<std::string>();
  }
  // Code and state go into the query unencoded, so tests only pass values that are already
  // URL-safe.
  HttpResult callback(const std::string& code, const std::string& state, const HeaderList& headers = {}) {
    return server_.get("/auth/strava/callback?code=" + code + "&state=" + state, headers);
  }
  // Posts the same three fields the consent page's form posts.
  HttpResult confirm(const std::string& state, const std::string& confirmation, const std::string& decision,
                     const HeaderList& extra = {}) {
    // The form content type comes first. ABadFormIsRefusedBeforeAnythingIsLookedUp shows that a
    // JSON body to this endpoint is refused with 422.
    HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return server_.request(
        "POST", "/auth/strava/confirm",
        url::encode_form({{"state", state}, {"confirmation", confirmation}, {"decision", decision}}), headers);
  }
  // Polled with the requesting account's token. It answers 202 while pending, 200 once complete,
  // 403 for another account and 404 once the sign-in has ended.
  HttpResult result(const std::string& state, const std::string& token) {
    return server_.get("/auth/strava/result?state=" + state, TestServer::bearer(token));
  }
  // The browser step: the callback's consent page and its code.
  std::string consent(const std::string& code, const std::string& state) {
    const auto page = callback(code, state);
    EXPECT_EQ(page.status, 200) << page.body;
    return confirmation_of(page);
  }
  // The whole flow for a guest with the page's Connect; returns the result payload.
  Json sign_in(const Guest& guest, const std::string& code = "code-x") {
    const auto state = begin(guest);
    const auto connected = confirm(state, consent(code, state), "connect");
    EXPECT_EQ(connected.status, 200) << connected.body;
    const auto r = result(state, guest.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // A guest with an installation of its own.
  Guest installed_guest(const std::string& installation_id) {
    const auto r = server_.post("/auth/device", Json{{"installation_id", installation_id},
                                                    {"installation_secret", installation_id + std::string(40, 's')}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Guest{r.json()["token"].get<std::string>(), r.json()["user"]["id"].get<std::string>()};
  }
  // Returns the user object, or the status code wrapped as Json, so a comparison with Json(401)
  // checks a refusal.
  Json me(const std::string& token) {
    const auto r = server_.get("/auth/me", TestServer::bearer(token));
    return r.status == 200 ? r.json()["user"] : Json(r.status);
  }
  // The rows a takeover would change.
  Rows accounts_snapshot() {
    Rows all;
    for (const char* sql :
         {"SELECT 'user', id, IFNULL(strava_id, '-'), token_version FROM users ORDER BY id",
          "SELECT 'provider', user_id, provider_user_id, '' FROM user_auth_providers ORDER BY user_id",
          "SELECT 'tokens', user_id, access_token, refresh_token FROM strava_tokens ORDER BY user_id",
          "SELECT 'installation', installation_id, user_id, '' FROM device_installations ORDER BY installation_id"}) {
      for (auto& row : raw().rows(sql)) all.push_back(std::move(row));
    }
    return all;
  }
  // Writes the three rows a completed link leaves, without running the flow. Its tokens are named
  // "own-...", so a snapshot would show if the flow ever overwrote them with "access-<id>".
  void link_athlete_directly(const std::string& user_id, std::int64_t athlete) {
    const std::string id = std::to_string(athlete);
    raw().exec("INSERT INTO user_auth_providers (id, user_id, provider, provider_user_id) VALUES ('p-" + id + "', '" +
               user_id + "', 'strava', '" + id + "')");
    raw().exec("UPDATE users SET strava_id = " + id + " WHERE id = '" + user_id + "'");
    raw().exec("INSERT INTO strava_tokens (user_id, access_token, refresh_token, expires_at) VALUES ('" + user_id +
               "', 'own-access-" + id + "', 'own-refresh-" + id + "', '2030-01-01 00:00:00')");
  }
  // Sign-in rows are keyed by sign_in_key(state), not by the state text. SQL NULL comes back as
  // the string "NULL", as the assertions compare.
  std::string sign_in_column(const std::string& state, const std::string& column) {
    return value("SELECT " + column + " FROM strava_sign_ins WHERE state_key = '" + sign_in_key(state) + "'");
  }
  // Opens a new connection to the server's database file on each call, so every read sees what the
  // server has committed by then.
  RawConnection raw() { return RawConnection(server_.database_path()); }
  std::string value(const std::string& sql) { return raw().value(sql); }
  fs::path strava_dir() const { return server_.settings().strava_storage_dir(); }
  // Creates the parent directories and returns the path as a string, ready to be put into SQL rows
  // such as summary_file_path.
  std::string make_file(const fs::path& path, const std::string& text = "{}") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Writes a feedback file under storage_dir for one account. A recovery must later rewrite its
  // user_id and route_id.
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

  // Name is built from firstname and lastname, and weight and ftp reach users.weight_kg and
  // users.ftp; the link assertions check both.
  const Json kAda = {{"firstname", "Ada"}, {"lastname", "Lovelace"}, {"profile_medium", "https://img/m.jpg"},
                     {"weight", 61.5}, {"ftp", 250}};
  FakeStrava fake_;
  // Points both Strava bases at the fake and sets client credentials. With these,
  // /auth/strava/config answers configured and the authorization URL carries client_id=client-7.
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
  // The whole URL is compared exactly: the percent-encoded callback address as redirect_uri,
  // approval_prompt=force, four scopes joined by encoded commas, then the state. The same state is
  // repeated as its own JSON field.
  EXPECT_EQ(r.body, R"({"url":")" + fake_.oauth_base() +
                        "/authorize?client_id=client-7&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A45392"
                        "%2Fauth%2Fstrava%2Fcallback&approval_prompt=force&scope=read%2Cactivity%3Aread_all%2C"
                        "activity%3Awrite%2Cprofile%3Aread_all&state=" +
                        state + R"(","state":")" + state + R"("})");
  // The state is a signed token naming the requester in sub, with a purpose that sets it apart
  // from session tokens. Its row records the requester and the peer address, and starts as
  // pending.
  EXPECT_EQ(claims_of(state)["sub"], guest.user_id);
  EXPECT_EQ(claims_of(state)["purpose"], "strava_oauth_state");
  EXPECT_EQ(sign_in_column(state, "request_user_id"), guest.user_id);
  EXPECT_EQ(sign_in_column(state, "requester_address"), "127.0.0.1");
  EXPECT_EQ(sign_in_column(state, "status"), "pending");
  // A state token is never a session token.
  EXPECT_EQ(server_.get("/auth/me", TestServer::bearer(state)).status, 401);
  EXPECT_EQ(result(state, state).status, 401);
  EXPECT_EQ(authorize(state).status, 401);
  // No Authorization header at all is also refused.
  EXPECT_EQ(server_.get("/auth/strava").status, 401);

  // A second server without client credentials reports configured false. It refuses to start a
  // sign-in with 503, even for a valid guest.
  TestServer unconfigured;
  EXPECT_EQ(unconfigured.get("/auth/strava/config").body, R"({"configured":false})");
  const auto refused = unconfigured.get("/auth/strava", TestServer::bearer(new_guest(unconfigured).token));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"detail":"Strava credentials are not configured"})");
}

TEST_F(StravaSignInTest, TheCallbackOnlyAsksAndConnectLinks) {
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  // Before any callback, the result is pending.
  const auto pending = result(state, guest.token);
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.body, R"({"detail":"Authorization still pending"})");

  // The snapshot is taken before the callback, so the equality check after it proves that the
  // callback only exchanged the code and changed no account.
  const auto before = accounts_snapshot();
  const auto page = callback("the-code", state);
  ASSERT_EQ(page.status, 200) << page.body;
  expect_page_headers(page);
  // The page names the athlete from the token answer. Without a takeover, it offers a plain link.
  EXPECT_NE(page.body.find("<strong class=\"athlete\">Ada Lovelace</strong>"), std::string::npos);
  EXPECT_NE(page.body.find("Link this Strava athlete to the Korvane installation that asked."), std::string::npos);
  EXPECT_NE(page.body.find("<form method=\"post\" action=\"/auth/strava/confirm\">"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"state\" value=\"" + state + "\""), std::string::npos);
  EXPECT_EQ(page.body.find("class=\"alert\""), std::string::npos) << "the same address asked";
  // Exactly one exchange happened, carrying the browser's code with grant_type authorization_code.
  const auto exchanges = fake_.requests("POST", "/oauth/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].form_value("code"), "the-code");
  EXPECT_EQ(exchanges[0].form_value("grant_type"), "authorization_code");
  // Nothing is linked yet; the tokens wait on the sign-in.
  EXPECT_EQ(accounts_snapshot(), before);
  EXPECT_EQ(result(state, guest.token).status, 202);
  // The Strava tokens are held on the sign-in row until Connect; no account row has them yet.
  EXPECT_EQ(sign_in_column(state, "access_token"), "access-4242");

  // Connect must carry the one-time code from the page that was shown.
  const auto connected = confirm(state, confirmation_of(page), "connect");
  ASSERT_EQ(connected.status, 200) << connected.body;
  expect_page_headers(connected);
  EXPECT_EQ(connected.body, STRAVA_CONNECTED_PAGE);

  const auto done = result(state, guest.token);
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string token = done.json()["token"];
  // The result payload is compared as exact JSON. It has the same account id as the guest, now
  // linked to athlete 4242 through both strava_id and providers.
  EXPECT_EQ(done.body, R"({"token":")" + token + R"(","user":{"id":")" + guest.user_id +
                           R"(","name":"Ada Lovelace","nickname":null,"avatar_url":"https://img/m.jpg","strava_id":4242,)"
                           R"("strava_linked":true,"providers":{"strava":{"linked":true,"id":4242}}}})");
  // The session token carries the sign-in's state as a claim and the requester as sub.
  EXPECT_EQ(claims_of(token)["state"], state);
  EXPECT_EQ(claims_of(token)["sub"], guest.user_id);
  EXPECT_EQ(me(token)["id"], guest.user_id);
  EXPECT_EQ(result(state, guest.token).body, done.body) << "the result can be read again, the same";
  EXPECT_EQ(raw().rows("SELECT strava_id, name, weight_kg, ftp FROM users"),
            (Rows{{"4242", "Ada Lovelace", "61.5", "250"}}));
  // The stored expiry is token_answer's epoch seconds, turned into a UTC datetime.
  EXPECT_EQ(raw().rows("SELECT access_token, refresh_token, expires_at FROM strava_tokens"),
            (Rows{{"access-4242", "refresh-4242", "2030-03-17 17:46:40.000000"}}));
  // The LIKE test yields 0, showing that the new session token is not kept in session_claims. The
  // access token and the confirmation hash are cleared on completion.
  EXPECT_EQ(raw().rows("SELECT status, access_token, confirmation_hash, session_claims LIKE '%" + token +
                       "%' FROM strava_sign_ins"),
            (Rows{{"complete", "NULL", "NULL", "0"}}))
      << "the completed sign-in keeps no Strava token, no code and no session token";

  // A second callback on a completed state is refused before any exchange: the fake still counts
  // one.
  const auto again = callback("the-code", state);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"detail":"OAuth state has already been used"})");
  EXPECT_EQ(fake_.requests("POST", "/oauth/token").size(), 1u);
  // Posting the same form again gets a 400 page, not JSON.
  const auto reposted = confirm(state, confirmation_of(page), "connect");
  EXPECT_EQ(reposted.status, 400);
  expect_page_headers(reposted);
  EXPECT_NE(reposted.body.find("This sign-in has already ended."), std::string::npos);
  // A different account's token gets 403 for this state, even though the sign-in is complete.
  const auto other = new_guest(server_);
  const auto foreign = result(state, other.token);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"detail":"Auth state belongs to another user"})");
}

// Whose state, whose athlete completes the browser step, and whether that athlete was
// linked before: without a Connect nothing moves, the attacker's token never reaches the
// victim's session, no installation changes owner and no Strava token lands anywhere.
// Cancel then ends the sign-in, still changing nothing.
TEST_F(StravaSignInTest, TakeoverTableNothingMovesWithoutConnect) {
  // One row of the table. The three booleans choose who requested, whose athlete answers, and
  // whether that athlete was already linked.
  struct Case {
    const char* name;
    bool attackers_state;
    bool victims_athlete;
    bool linked_before;
    bool page_offers_recovery;  // the page names the athlete's existing account
  };
  // All eight combinations of the three booleans. Recovery is offered in exactly the two rows
  // where the athlete is already linked to the account that did not request.
  const Case cases[] = {
      {"the reported takeover: the attacker's address, the victim's linked athlete", true, true, true, true},
      {"the victim's tokens onto the attacker: the victim's athlete, not yet linked", true, true, false, false},
      {"the attacker's own linked athlete on the attacker's state", true, false, true, false},
      {"the attacker's own new athlete on the attacker's state", true, false, false, false},
      {"the victim's own linked athlete on the victim's state", false, true, true, false},
      {"the victim's own new athlete on the victim's state", false, true, false, false},
      {"the victim merged into the attacker: the attacker's linked athlete on the victim's state", false, false, true,
       true},
      {"the attacker's tokens onto the victim: the attacker's new athlete on the victim's state", false, false, false,
       false},
  };
  // n makes installation ids and athletes unique per case. Case 3, for instance, uses athlete 2003
  // and installations ending in "-3", so no case sees another case's rows.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const auto victim = installed_guest("victim-install-" + std::to_string(n));
    const auto attacker = installed_guest("attacker-install-" + std::to_string(n));
    // Athletes from 1000 belong to the victim side and those from 2000 to the other account.
    const std::int64_t athlete = (c.victims_athlete ? 1000 : 2000) + n;
    // A linked athlete is attached to its owner directly, before the snapshot, so the snapshot
    // includes the link.
    if (c.linked_before) link_athlete_directly(c.victims_athlete ? victim.user_id : attacker.user_id, athlete);
    const Guest& requester = c.attackers_state ? attacker : victim;
    const auto before = accounts_snapshot();

    const auto state = begin(requester);
    // The "athlete-<id>" code makes the fake exchange to exactly this case's athlete.
    const auto page = callback("athlete-" + std::to_string(athlete), state);
    ASSERT_EQ(page.status, 200) << page.body;
    // The page offers either a recovery or a link, never both, and the case's flag says which.
    EXPECT_EQ(page.body.find("into your existing Korvane account") != std::string::npos, c.page_offers_recovery);
    EXPECT_EQ(page.body.find("Link this Strava athlete") != std::string::npos, !c.page_offers_recovery);

    // No Connect: nothing moved, and every token still opens its own account only.
    EXPECT_EQ(accounts_snapshot(), before);
    // The requester still sees a pending sign-in after the page.
    EXPECT_EQ(result(state, requester.token).status, 202);
    // Only when the victim requested is the other account a stranger to the state; it must then be
    // refused.
    if (!c.attackers_state) {
      EXPECT_EQ(result(state, attacker.token).status, 403);
    }
    EXPECT_EQ(me(attacker.token)["id"], attacker.user_id);
    EXPECT_EQ(me(victim.token)["id"], victim.user_id);
    // Re-registering each installation returns its original account, so no installation changed
    // owner.
    EXPECT_EQ(installed_guest("attacker-install-" + std::to_string(n)).user_id, attacker.user_id)
        << "the attacker's installation opens the attacker's account";
    EXPECT_EQ(installed_guest("victim-install-" + std::to_string(n)).user_id, victim.user_id);

    // Cancel is sent with the page's valid code and must also leave the snapshot unchanged.
    const auto cancelled = confirm(state, confirmation_of(page), "cancel");
    EXPECT_EQ(cancelled.status, 200);
    expect_page_headers(cancelled);
    EXPECT_NE(cancelled.body.find("Sign-in cancelled"), std::string::npos);
    EXPECT_EQ(accounts_snapshot(), before);
    const auto ended = result(state, requester.token);
    // A cancelled sign-in answers 404 with its reason. Both a new callback and a later Connect are
    // refused.
    EXPECT_EQ(ended.status, 404);
    EXPECT_EQ(ended.body, R"({"detail":"Sign-in was cancelled in the browser"})");
    EXPECT_EQ(callback("athlete-" + std::to_string(athlete), state).status, 400);
    EXPECT_EQ(confirm(state, confirmation_of(page), "connect").status, 400);
    EXPECT_EQ(accounts_snapshot(), before);
  }
}

TEST_F(StravaSignInTest, ConnectOnAForwardedAddressRecoversAsTheCallbackDidBefore) {
  // The limit of consent: a victim persuaded to press Connect for the attacker's request
  // signs the attacker's installation into the victim's account; revoke-installations is
  // the way back (tests/app/admin_test.cpp).
  const auto victim = installed_guest("victim-install");
  // The victim owns athlete 1001, and the next callback on the other account's state answers with
  // that athlete.
  link_athlete_directly(victim.user_id, 1001);
  // One ended ride gives the page its "(1 ride)" count.
  raw().exec("INSERT INTO rides (id, user_id, route_id, name, status, distance_m, duration_s, elevation_gain_m, "
             "avg_power_w, avg_speed_mps) VALUES ('ride-v', '" +
             victim.user_id + "', 'r', 'Ride', 'ended', 0, 0, 0, 0, 0)");
  // A nickname with markup checks that the page escapes it, as "&lt;b&gt;".
  raw().exec("UPDATE users SET nickname = 'Vic <b>' WHERE id = '" + victim.user_id + "'");
  const auto attacker = installed_guest("attacker-install");
  const auto state = begin(attacker);
  const auto page = callback("athlete-1001", state);
  EXPECT_NE(page.body.find("Sign the Korvane installation that asked into your existing Korvane account "
                           "<strong class=\"account\">Vic &lt;b&gt;</strong> (1 ride)."),
            std::string::npos)
      << page.body;
  // Once Connect is pressed, the requesting installation moves into the account that owns the
  // athlete.
  ASSERT_EQ(confirm(state, confirmation_of(page), "connect").status, 200);
  const auto r = result(state, attacker.token);
  ASSERT_EQ(r.status, 200);
  const std::string taken = r.json()["token"];
  EXPECT_EQ(r.json()["user"]["id"], victim.user_id);
  EXPECT_EQ(value("SELECT user_id FROM device_installations WHERE installation_id = 'attacker-install'"),
            victim.user_id);
  EXPECT_EQ(installed_guest("attacker-install").user_id, victim.user_id);

  // The way back (cloud_server_admin revoke-installations): every installation and session
  // of the account ends; each installation comes back as a new guest.
  server_.on_loop([&](Services& app) -> boost::asio::awaitable<void> {
    auto db = app.session();
    co_await db.begin_write();
    const auto revoked = revoke_installations(db, victim.user_id);
    db.commit();
    EXPECT_EQ(revoked->installations_removed, 2);
  });
  // Revocation ends both the session the recovery issued and the victim's original session.
  EXPECT_EQ(me(taken), Json(401));
  EXPECT_EQ(me(victim.token), Json(401));
  // Each installation registers again as a new guest, not into the recovered account.
  EXPECT_NE(installed_guest("attacker-install").user_id, victim.user_id);
  const auto back = installed_guest("victim-install");
  EXPECT_NE(back.user_id, victim.user_id);
  // The rider signs in again with its own consent and gets its account back.
  EXPECT_EQ(sign_in(back, "athlete-1001")["user"]["id"], victim.user_id);
}

TEST_F(StravaSignInTest, CancelWrongUsedAndExpiredCodesChangeNothingAndTheThirdWrongRefuses) {
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  // This code and its page are the ones every refused attempt below is checked against.
  const auto code = consent("code-1", state);
  const auto before = accounts_snapshot();

  struct Attempt {
    std::string state;
    std::string confirmation;
    std::string decision;
    std::string says;
  };
  // A changed code with Connect, and an empty code with Cancel. Both are wrong codes, and Cancel
  // needs a valid code too.
  const std::vector<Attempt> refused = {
      {state, code + "x", "connect", "This confirmation is not valid or was already used."},
      {state, "", "cancel", "This confirmation is not valid or was already used."},
  };
  for (const auto& a : refused) {
    const auto r = confirm(a.state, a.confirmation, a.decision);
    EXPECT_EQ(r.status, 400) << a.confirmation;
    expect_page_headers(r);
    EXPECT_NE(r.body.find(a.says), std::string::npos) << r.body;
    EXPECT_EQ(accounts_snapshot(), before);
    // A wrong code leaves the sign-in pending.
    EXPECT_EQ(result(state, guest.token).status, 202);
  }
  // Each wrong attempt is counted on the sign-in row.
  EXPECT_EQ(sign_in_column(state, "wrong_confirmations"), "2");

  // A new exchange makes a new code: the earlier page's code is used up and is the third
  // wrong one, which refuses the sign-in.
  const auto newer = consent("code-2", state);
  // The first page's code, made stale by the second exchange, is the third wrong one. The sign-in
  // becomes refused and answers 404.
  const auto third = confirm(state, code, "connect");
  EXPECT_EQ(third.status, 400);
  EXPECT_NE(third.body.find("Too many wrong confirmations: the sign-in was refused."), std::string::npos);
  EXPECT_EQ(result(state, guest.token).body, R"({"detail":"Sign-in was refused"})");
  EXPECT_EQ(result(state, guest.token).status, 404);
  EXPECT_EQ(confirm(state, newer, "connect").status, 400) << "even the right code after the refusal";
  EXPECT_EQ(accounts_snapshot(), before);
  // A refused sign-in also takes no further callback.
  EXPECT_EQ(callback("code-3", state).status, 400);

  // An expired state, and one no sign-in was recorded for: 400 pages, nothing rebuilt.
  const TokenSettings tokens{server_.settings().jwt_secret, server_.settings().jwt_algorithm};
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(iso_time::now()).time_since_epoch().count();
  const auto expired = sign_token(
      Json{{"sub", guest.user_id}, {"purpose", "strava_oauth_state"}, {"nonce", crypto::uuid4_hex()}, {"exp", now - 1}},
      tokens);
  // A correctly signed, unexpired state for which no sign-in row was ever written.
  const auto unrecorded = issue_oauth_state(tokens, guest.user_id).token;
  // All three states get the same page, and none of them is counted as a wrong code.
  for (const auto& unknown : {expired, unrecorded, std::string("not-a-state")}) {
    const auto r = confirm(unknown, newer, "connect");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("This sign-in is not known here any more, or it has expired."), std::string::npos);
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_sign_ins WHERE state_key = '" + sign_in_key(unrecorded) + "'"), "0")
      << "confirm never rebuilds";
  EXPECT_EQ(accounts_snapshot(), before);
}

TEST_F(StravaSignInTest, ABadFormIsRefusedBeforeAnythingIsLookedUp) {
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  const auto code = consent("code-1", state);
  // Posts raw bodies with any content type, bypassing confirm's encoding, so malformed forms reach
  // the server as written.
  const auto post = [&](const std::string& body, const std::string& type) {
    return server_.request("POST", "/auth/strava/confirm", body, {{"Content-Type", type}});
  };
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string body;
    std::string type;
  };
  // Cases in order: an unknown decision, a missing one, a repeated one, a trailing empty pair,
  // markup in the value, a JSON body, and a 300-character code. Each must get a 422 validation
  // answer.
  for (const auto& c : std::vector<Case>{
           {"state=" + state + "&confirmation=" + code + "&decision=link", form},
           {"state=" + state + "&confirmation=" + code, form},
           {"state=" + state + "&confirmation=" + code + "&decision=connect&decision=cancel", form},
           {"state=" + state + "&confirmation=" + code + "&decision=connect&", form},
           {"state=" + state + "&confirmation=" + code + "&decision=<connect>", form},
           {json_text::http(Json{{"state", state}, {"confirmation", code}, {"decision", "connect"}}),
            "application/json"},
           {"state=" + state + "&confirmation=" + std::string(300, 'a') + "&decision=connect", form},
       }) {
    const auto r = post(c.body, c.type);
    EXPECT_EQ(r.status, 422) << c.body;
    // Validation errors come as a detail array, unlike the string detail of other refusals.
    EXPECT_TRUE(r.json()["detail"].is_array()) << r.body;
  }
  // A body of about 20000 bytes is refused for its size with 413.
  EXPECT_EQ(post("state=" + std::string(20000, 'a'), form).status, 413);
  // Because these forms fail validation before the sign-in is looked up, none of them counts as a
  // wrong code.
  EXPECT_EQ(sign_in_column(state, "wrong_confirmations"), "0");
  EXPECT_EQ(confirm(state, code, "connect").status, 200) << "the code still works";
}

TEST_F(StravaSignInTest, RefusedStatesAndTokens) {
  const auto guest = new_guest(server_);
  // A missing code on the callback, or a missing state on result, fails validation with 422.
  EXPECT_EQ(server_.get("/auth/strava/callback?state=x").status, 422);
  EXPECT_EQ(server_.get("/auth/strava/result", TestServer::bearer(guest.token)).status, 422);
  // A missing, empty or non-token state gets 400 with one shared message.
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
  // An expired state is refused by the callback. On result it answers 404, as unknown.
  EXPECT_EQ(detail(callback("c", expired)), "Invalid or expired OAuth state");
  const auto unknown = result(expired, guest.token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"detail":"Unknown auth state"})");
  // Sign-ins whose state expired are pruned by the next request or callback.
  raw().exec("INSERT INTO strava_sign_ins (state_key, request_user_id, status, requested_at, expires_at) VALUES "
             "('old', '" + guest.user_id + "', 'complete', '2020-01-01 00:00:00', '2020-01-01 00:15:00')");
  EXPECT_EQ(detail(callback("c", "x")), "Invalid or expired OAuth state");
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_sign_ins"), "0");

  const auto state = begin(guest);
  // Result needs a session token: none, or an unreadable one, gets 401.
  EXPECT_EQ(server_.get("/auth/strava/result?state=" + state).status, 401);
  EXPECT_EQ(result(state, "garbage").status, 401);
  // A revoked token of an existing account.
  const auto old_token = guest.token;
  // Logout revokes the token, so the same token is refused on result.
  ASSERT_EQ(server_.request("POST", "/auth/logout", "", TestServer::bearer(old_token)).status, 200);
  const auto revoked = result(state, old_token);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.body, R"({"detail":"Authentication required"})");
  // None of these requests reached Strava.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(StravaSignInTest, ANewRequestReplacesTheAccountsPendingSignIn) {
  const auto guest = new_guest(server_);
  const auto first = begin(guest);
  const auto first_code = consent("code-1", first);
  // A second request by the same account replaces its pending sign-in.
  const auto second = begin(guest);
  const auto replaced = result(first, guest.token);
  EXPECT_EQ(replaced.status, 404);
  EXPECT_EQ(replaced.body, R"({"detail":"Sign-in was replaced by a newer request"})");
  // The replaced sign-in loses its tokens and its code. Its callback reports the state as used,
  // and Connect is refused.
  EXPECT_EQ(sign_in_column(first, "access_token"), "NULL") << "the replaced sign-in's tokens are wiped";
  EXPECT_EQ(detail(callback("code-2", first)), "OAuth state has already been used");
  EXPECT_EQ(confirm(first, first_code, "connect").status, 400);
  EXPECT_EQ(value("SELECT COUNT(*) FROM user_auth_providers"), "0");
  EXPECT_EQ(result(second, guest.token).status, 202);
  // Another account's sign-in is not touched.
  const auto other = new_guest(server_);
  // Another account's request leaves this account's newer sign-in pending.
  begin(other);
  EXPECT_EQ(result(second, guest.token).status, 202);
}

TEST_F(StravaSignInTest, TooManySignInsAnswer503) {
  // Fills the table with MAX_STRAVA_SIGN_INS pending rows. They expire far in the future, so
  // pruning keeps them. Each row has its own user, so no request replaces them.
  raw().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(MAX_STRAVA_SIGN_INS) +
             ") INSERT INTO strava_sign_ins (state_key, request_user_id, status, requested_at, expires_at) "
             "SELECT 'k' || i, 'u' || i, 'pending', '2099-01-01 00:00:00', '2099-01-01 00:15:00' FROM n");
  const auto guest = new_guest(server_);
  const auto r = authorize(guest.token);
  // With the table full, a new request is refused with 503.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"detail":"Too many Strava sign-ins in progress; try again later"})");
  // Freeing one slot lets the request through.
  raw().exec("DELETE FROM strava_sign_ins WHERE state_key = 'k1'");
  EXPECT_EQ(authorize(guest.token).status, 200);
}

TEST_F(StravaSignInTest, AFailedOrRepeatedExchangeKeepsTheSignInPendingUpToThreeExchanges) {
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  // The first exchange fails at Strava, and the second gets an answer without the required fields.
  // Both give 500, both leave the sign-in pending, and both count as attempts.
  fake_.on_oauth("POST", "/token", Json{{"message", "Bad Request"}}, 400);
  EXPECT_EQ(callback("bad-code", state).status, 500);
  EXPECT_EQ(result(state, guest.token).status, 202);
  fake_.on_oauth("POST", "/token", Json{{"access_token", "a"}});  // incomplete answer
  EXPECT_EQ(callback("odd-code", state).status, 500);
  EXPECT_EQ(result(state, guest.token).status, 202);
  EXPECT_EQ(value("SELECT COUNT(*) FROM user_auth_providers"), "0");

  fake_.on_oauth("POST", "/token", token_answer(4242, kAda));
  // The third exchange succeeds and shows a page. The limit is reached, so the fourth callback is
  // refused without contacting Strava.
  const auto code = consent("good-code", state);
  const auto fourth = callback("more-code", state);
  EXPECT_EQ(fourth.status, 400);
  EXPECT_EQ(fourth.body, R"({"detail":"Too many sign-in attempts for this OAuth state"})");
  EXPECT_EQ(fake_.requests("POST", "/oauth/token").size(), 3u) << "no fourth exchange";
  EXPECT_EQ(confirm(state, code, "connect").status, 200) << "the third exchange's page still connects";
  EXPECT_EQ(result(state, guest.token).status, 200);
}

TEST_F(StravaSignInTest, OnlyTheLastExchangesPageConnects) {
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  // Two exchanges on one state for two athletes. Each new exchange makes a new code.
  const auto first = consent("athlete-7001", state);
  const auto second = consent("athlete-7002", state);
  // The earlier page's code is refused and links nothing. Only the latest page's athlete, 7002, is
  // linked.
  EXPECT_EQ(confirm(state, first, "connect").status, 400);
  EXPECT_EQ(value("SELECT COUNT(*) FROM user_auth_providers"), "0");
  EXPECT_EQ(confirm(state, second, "connect").status, 200);
  EXPECT_EQ(value("SELECT provider_user_id FROM user_auth_providers"), "7002");
}

TEST_F(StravaSignInTest, ConnectRefusesWhenTheAthletesAccountChangedSinceThePage) {
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  // The page is shown while athlete 8001 has no account, so it offers a link.
  const auto code = consent("athlete-8001", state);  // a link: 8001 belongs to nobody yet
  const auto other = new_guest(server_);
  // Another account links 8001 before this page's Connect.
  sign_in(other, "athlete-8001");  // now it belongs to another account
  const auto before = accounts_snapshot();
  const auto r = confirm(state, code, "connect");
  // Connect refuses instead of recovering into an account the page never named; the sign-in stays
  // pending. &#x27; is the page's escaped apostrophe.
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("The Strava athlete&#x27;s Korvane account changed since this page was shown."),
            std::string::npos);
  EXPECT_EQ(accounts_snapshot(), before) << "no recovery the page did not name";
  EXPECT_EQ(result(state, guest.token).status, 202);
}

TEST_F(StravaSignInTest, SignInsSurviveARestartAndEndedOnesStayEnded) {
  const auto guest = new_guest(server_);
  const auto pending = begin(guest);
  const auto code = consent("code-1", pending);
  // Sign-ins live in the database, so a pending one, with its code, survives the restart.
  server_.stop();
  server_.start();
  // The callback and the consent may reach another process, or this one after a restart.
  EXPECT_EQ(result(pending, guest.token).status, 202);
  EXPECT_EQ(confirm(pending, code, "connect").status, 200);
  EXPECT_EQ(result(pending, guest.token).status, 200);

  // Completed before a restart: refused after it, and no code is exchanged.
  server_.stop();
  server_.start();
  // The exchange count before the callback. Equality afterwards proves that the refused callback
  // did not exchange.
  const auto exchanges = fake_.requests("POST", "/oauth/token").size();
  const auto again = callback("code-2", pending);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"detail":"OAuth state has already been used"})");
  EXPECT_EQ(fake_.requests("POST", "/oauth/token").size(), exchanges);
  EXPECT_EQ(result(pending, guest.token).status, 200);

  // A sign-in whose row is gone (an earlier version kept them in memory): the callback and
  // the result rebuild it from a valid state, the consent never does.
  const auto token = result(pending, guest.token).json()["token"].get<std::string>();
  const Guest linked{token, guest.user_id};
  const auto lost = begin(linked);
  const auto lost_code = consent("code-3", lost);
  server_.stop();
  // The sign-in row is deleted while the server is stopped, leaving a valid state with no record.
  raw().exec("DELETE FROM strava_sign_ins WHERE state_key = '" + sign_in_key(lost) + "'");
  server_.start();
  // Confirm refuses to rebuild and tells the user to start again.
  const auto refused = confirm(lost, lost_code, "connect");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Start the sign-in again from the Korvane app."), std::string::npos);
  // Result rebuilds the sign-in as pending from the valid state, but without a code, so the old
  // code stays refused until a new callback shows a new page.
  EXPECT_EQ(result(lost, linked.token).status, 202) << "rebuilt as pending";
  EXPECT_EQ(confirm(lost, lost_code, "connect").status, 400) << "the rebuilt sign-in has no code";
  EXPECT_EQ(confirm(lost, consent("code-4", lost), "connect").status, 200);
}

TEST_F(StravaSignInTest, TheConsentPageSaysWhenTheBrowsersAddressDiffers) {
  // This server trusts the loopback peer as a proxy, so its X-Forwarded-For value is taken as the
  // client address.
  TestServer proxied([this](Settings& s) {
    s.strava_api_base = fake_.api_base();
    s.strava_oauth_base = fake_.oauth_base();
    s.strava_client_id = "client-7";
    s.strava_client_secret = "client-secret-value";
    s.trusted_proxies = {"127.0.0.1"};
  });
  const auto guest = new_guest(proxied);
  const auto forwarded = [](const std::string& address) { return HeaderList{{"X-Forwarded-For", address}}; };
  HeaderList authorize_headers = forwarded("198.51.100.7");
  authorize_headers.emplace_back("Authorization", "Bearer " + guest.token);
  const auto state = proxied.get("/auth/strava", authorize_headers).json()["state"].get<std::string>();
  // The browser's forwarded address differs from the requester's, so the page shows an alert
  // naming both.
  const auto elsewhere = proxied.get("/auth/strava/callback?code=c&state=" + state, forwarded("203.0.113.9"));
  ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
  EXPECT_NE(elsewhere.body.find("<p class=\"alert\">This sign-in was asked for from another network address "
                                "(198.51.100.7) than this browser's (203.0.113.9).</p>"),
            std::string::npos);
  // The same forwarded address on both requests gives no alert.
  const auto same = proxied.get("/auth/strava/callback?code=c&state=" + state, forwarded("198.51.100.7"));
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(same.body.find("class=\"alert\""), std::string::npos);

  // Without trusted proxies the header proves nothing: the peer is the address.
  const auto direct = new_guest(server_);
  // The default server ignores the header and records the peer address, so no difference is seen.
  const auto direct_state = begin(direct, forwarded("198.51.100.7"));
  const auto page = callback("c", direct_state, forwarded("203.0.113.9"));
  EXPECT_EQ(page.body.find("class=\"alert\""), std::string::npos);
  EXPECT_EQ(sign_in_column(direct_state, "requester_address"), "127.0.0.1");
}

TEST_F(StravaSignInTest, EveryLinkAndRecoveryWritesOneAuditLine) {
  // Captures Info-level log lines for the whole test.
  const LogCapture captured(log::Level::Info);
  const auto owner = new_guest(server_);
  sign_in(owner);
  const auto guest = new_guest(server_);
  sign_in(guest);  // the same athlete: a recovery into the owner's account
  const auto lines = captured.lines();
  std::vector<std::string> audit;
  // Keeps only Strava sign-in audit lines, cut from the logger name on, so timestamps and thread
  // fields do not matter.
  for (const auto& line : lines) {
    if (line.find("[INFO] [") != std::string::npos &&
        line.find("cloud.auth.strava: Strava sign-in") != std::string::npos) {
      audit.push_back(line.substr(line.find("cloud.auth.strava: ")));
    }
  }
  // Exactly two lines: the first sign-in links athlete 4242, and the second recovers the owner's
  // account, naming the merged guest. Both record where the request came from and where it was
  // approved.
  EXPECT_EQ(audit, (std::vector<std::string>{
                       "cloud.auth.strava: Strava sign-in linked athlete 4242 to account " + owner.user_id +
                           ", requested by account " + owner.user_id +
                           " (requested from 127.0.0.1, approved from 127.0.0.1)",
                       "cloud.auth.strava: Strava sign-in recovered account " + owner.user_id +
                           " for athlete 4242: account " + guest.user_id +
                           " was merged into it (requested from 127.0.0.1, approved from 127.0.0.1)"}));
}

TEST_F(StravaSignInTest, AnAthleteOfAnotherAccountRecoversThatAccount) {
  // The account that already owns athlete 4242, with a Strava route the guest has too.
  const auto owner = new_guest(server_);
  // The owner takes athlete 4242 through the default code.
  const auto owner_payload = sign_in(owner);
  const std::string owner_token = owner_payload["token"];
  // Two summary files: one for the owner's route with source id 100, and one for the guest's
  // duplicate of the same Strava route.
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
  // The feedback names the duplicate route, so the merge must re-point it to the owner's copy.
  const auto feedback = write_feedback(guest.user_id, "r-dup");
  const auto sync_meta = make_file(strava_dir() / "sync_meta" / (guest.user_id + "_routes.json"));
  // An open WebSocket for the guest, to check that the merge closes it.
  Rider connected(server_, guest);
  const auto state = begin(guest);

  const auto page = callback("code-2", state);
  ASSERT_EQ(page.status, 200) << page.body;
  // The recovery page counts the owner's rides, 0 here.
  EXPECT_NE(page.body.find("into your existing Korvane account <strong class=\"account\">Ada Lovelace</strong> "
                           "(0 rides)."),
            std::string::npos);
  // The callback alone sends nothing down the guest's socket.
  EXPECT_TRUE(connected.ws().receive_until_round_trip().empty()) << "not drained yet";
  EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id = '" + guest.user_id + "'"), "1");
  const auto connect = confirm(state, confirmation_of(page), "connect");
  ASSERT_EQ(connect.status, 200) << connect.body;

  // The guest is merged away: its connection is closed, its token refused.
  EXPECT_THROW(connected.ws().receive_text(std::chrono::seconds(5)), std::exception);
  EXPECT_EQ(connected.ws().close_code(), 1008);
  EXPECT_EQ(server_.get("/auth/me", TestServer::bearer(guest.token)).status, 401);
  EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id = '" + guest.user_id + "'"), "0");
  // The duplicate route is gone. The manual route moved to the owner, and the owner's route stays.
  EXPECT_EQ(raw().rows("SELECT id, created_by FROM routes ORDER BY id"),
            (Rows{{"r-manual", owner.user_id}, {"r-owner", owner.user_id}}));
  // Files changed after the commit.
  EXPECT_FALSE(fs::exists(dup_summary));
  EXPECT_TRUE(fs::exists(kept_summary));
  EXPECT_FALSE(fs::exists(sync_meta));
  // The feedback file now names the owner, and its route points to the owner's copy, r-owner.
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
  // The owner's earlier token stays valid after the recovery.
  EXPECT_EQ(server_.get("/auth/me", TestServer::bearer(owner_token)).status, 200) << "linking keeps token_version";
  EXPECT_EQ(value("SELECT COUNT(*) FROM user_auth_providers"), "1");

  // Both fences were released: the recovered account rides.
  Rider owner_rider(server_, Guest{owner_token, owner.user_id});
  EXPECT_FALSE(owner_rider.join("route-after").empty());
}

TEST_F(StravaSignInTest, RecoveryIsRefusedWhileEitherAccountRidesAndTheCodeStaysValid) {
  const auto owner = new_guest(server_);
  const std::string owner_token = sign_in(owner)["token"];
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  const auto code = consent("code-2", state);

  // Each case rides far from the other's (stale) riders.
  struct Case {
    const char* name;
    Guest riding;
    std::string route_id;
    double lat;
  };
  for (const auto& c : {Case{"the linked account rides", Guest{owner_token, owner.user_id}, "route-a", 45.0},
                        Case{"the requesting account rides", guest, "route-b", 46.0}}) {
    SCOPED_TRACE(c.name);
    // The riding account joins and reports a position. An unrelated rider does the same on the
    // same route and spot, so each sees the other.
    Rider rider(server_, c.riding);
    const auto ride_id = rider.join(c.route_id);
    rider.ride(c.route_id, 1, c.lat, 7.0);
    Rider other(server_);
    other.join(c.route_id);
    other.ride(c.route_id, 1, c.lat, 7.0);
    rider.ws().receive_type("rider_joined");

    const auto users = value("SELECT COUNT(*) FROM users");
    // Connect is refused with 409 because one of the two accounts has an active ride.
    const auto refused = confirm(state, code, "connect");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"detail":"Account recovery cannot run during an active ride"})");

    // Nothing changed, and the rider is still on its route.
    EXPECT_EQ(result(state, guest.token).status, 202);
    EXPECT_EQ(value("SELECT COUNT(*) FROM users"), users);
    EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id = '" + guest.user_id + "'"), "1");
    EXPECT_EQ(value("SELECT user_id FROM user_auth_providers"), owner.user_id);
    // Both riders still see each other, no rider_left was sent, and the ride row stays active.
    const auto nearby = rider.ride(c.route_id, 2, c.lat, 7.0);
    ASSERT_EQ(nearby["riders"].size(), 1u);
    EXPECT_EQ(nearby["riders"][0]["rider_id"], other.user_id());
    const auto others_view = other.ride(c.route_id, 2, c.lat, 7.0);
    ASSERT_EQ(others_view["riders"].size(), 1u);
    EXPECT_EQ(others_view["riders"][0]["ride_id"], ride_id);
    for (const auto& seen : other.ws().skipped()) EXPECT_NE(seen["type"], "rider_left");
    EXPECT_TRUE(other.ws().receive_until_round_trip().empty());
    EXPECT_EQ(value("SELECT status FROM rides WHERE id = '" + ride_id + "'"), "active");
  }
  // Confirming is back to 0, so the same code can be tried again later.
  EXPECT_EQ(sign_in_column(state, "confirming"), "0") << "the code was given back";
}

TEST_F(StravaSignInTest, RecoveryOfAnAccountBeingDeletedIsRefused) {
  const auto owner = new_guest(server_);
  sign_in(owner);
  const auto guest = new_guest(server_);
  const auto state = begin(guest);
  const auto code = consent("code-2", state);
  server_.on_loop([&](Services& app) -> boost::asio::awaitable<void> {
    // revoke_user marks the owner as being deleted, which blocks a merge into it.
    co_await app.ride_engine.revoke_user(owner.user_id);
  });
  const auto refused = confirm(state, code, "connect");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"detail":"Account recovery is already in progress"})");
  server_.on_loop([&](Services& app) -> boost::asio::awaitable<void> {
    // The refused Connect has released the fence it took on the guest.
    EXPECT_FALSE(app.ride_engine.is_user_revoked(guest.user_id)) << "the guest's fence was released";
    // Restoring the owner lifts the block, and the unchanged code then connects.
    co_await app.ride_engine.restore_user_after_failed_deletion(owner.user_id, {});
  });
  EXPECT_EQ(confirm(state, code, "connect").status, 200);
}

TEST_F(StravaSignInTest, AFailedMergeRollsBackLeavesFilesAndReleasesTheFences) {
  const auto owner = new_guest(server_);
  const std::string owner_token = sign_in(owner)["token"];
  const auto guest = new_guest(server_);
  raw().exec("INSERT INTO routes (id, name, source, total_distance_m, total_elevation_m, created_by) VALUES "
             "('r-manual', 'Mine', 'manual', 0, 0, '" + guest.user_id + "')");
  // A client message addressed to the guest, which the merge must re-point.
  raw().exec("INSERT INTO client_messages (id, html, user_ids_json) VALUES ('m-1', 'x', '[\"" + guest.user_id + "\"]')");
  // A writer that slips a row of the guest in after every re-pointing statement.
  raw().exec("CREATE TRIGGER late_writer AFTER UPDATE OF user_ids_json ON client_messages BEGIN "
             "INSERT INTO dialog_dismissals (id, dialog_type, app_version, machine_id, user_id, dismissed_at) VALUES "
             "('dd-1', 'help', '1', 'm', '" + guest.user_id + "', '2024-01-01 00:00:00'); END");
  const auto feedback = write_feedback(guest.user_id, "r-manual");
  const auto feedback_text = read_file_text(feedback);
  const auto sync_meta = make_file(strava_dir() / "sync_meta" / (guest.user_id + "_activities.json"), "{\"n\": 1}");
  const auto state = begin(guest);
  const auto code = consent("code-2", state);

  // After the 500, every re-pointing is rolled back, the trigger's row included.
  EXPECT_EQ(confirm(state, code, "connect").status, 500);
  EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id = '" + guest.user_id + "'"), "1");
  EXPECT_EQ(value("SELECT created_by FROM routes"), guest.user_id);
  EXPECT_EQ(value("SELECT user_ids_json FROM client_messages"), "[\"" + guest.user_id + "\"]");
  EXPECT_EQ(value("SELECT COUNT(*) FROM dialog_dismissals"), "0");
  // The feedback and sync files are untouched, since file changes only follow a commit.
  EXPECT_EQ(read_file_text(feedback), feedback_text);
  EXPECT_EQ(read_file_text(sync_meta), "{\"n\": 1}");
  // The sign-in stays pending with its tokens, and its code is released, so Connect can be
  // retried.
  EXPECT_EQ(result(state, guest.token).status, 202);
  EXPECT_EQ(sign_in_column(state, "status"), "pending");
  EXPECT_EQ(sign_in_column(state, "access_token"), "access-4242") << "the tokens stay for a retry";
  EXPECT_EQ(sign_in_column(state, "confirming"), "0") << "the code stays valid";
  // Fences released: both accounts ride again.
  Rider owner_rider(server_, Guest{owner_token, owner.user_id});
  EXPECT_FALSE(owner_rider.join("route-1").empty());
  Rider guest_rider(server_, guest);
  EXPECT_FALSE(guest_rider.join("route-1").empty());
}

TEST_F(StravaSignInTest, UnlinkKeepsNameAndAvatar) {
  // Unlink needs a session.
  EXPECT_EQ(server_.request("POST", "/auth/strava/unlink").status, 401);
  const auto guest = new_guest(server_);
  const std::string token = sign_in(guest)["token"];
  const auto r = server_.request("POST", "/auth/strava/unlink", "", TestServer::bearer(token));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto payload = r.json();
  // Unlinking keeps the name and avatar, but clears strava_id, the stored tokens and the provider
  // row.
  EXPECT_EQ(payload["user"]["name"], "Ada Lovelace");
  EXPECT_EQ(payload["user"]["avatar_url"], "https://img/m.jpg");
  EXPECT_EQ(payload["user"]["strava_linked"], false);
  EXPECT_EQ(payload["user"]["providers"], (Json{{"strava", {{"linked", false}, {"id", nullptr}}}}));
  EXPECT_EQ(value("SELECT strava_id IS NULL FROM users"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_tokens"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM user_auth_providers"), "0");
  // The token returned by unlink is a working session.
  EXPECT_EQ(server_.get("/auth/me", TestServer::bearer(payload["token"])).status, 200);
}

// A sync still waiting for Strava when its account is deleted stores nothing: no rows, no
// summary files, no sync metadata. The account's sign-ins go with it.
TEST_F(StravaSignInTest, ASyncWhoseAccountIsDeletedMeanwhileStoresNothing) {
  const auto guest = new_guest(server_);
  const std::string token = sign_in(guest)["token"];
  // The fake's activities answer first deletes the account through the API, while the sync is
  // still waiting on Strava, and then returns one activity.
  fake_.on_api("GET", "/athlete/activities", [&](const RecordedRequest&) {
    EXPECT_EQ(server_.request("DELETE", "/api/account", "", TestServer::bearer(token)).status, 204);
    return FakeAnswer::json(Json::array({Json{{"id", 77}, {"name", "Late ride"}}}));
  });
  const auto sync = server_.request("POST", "/api/strava/activities/sync", "", TestServer::bearer(token));
  // The sync answers 401 and stores no activity row.
  EXPECT_EQ(sync.status, 401) << sync.body;
  EXPECT_EQ(detail(sync), "Authentication required");
  EXPECT_EQ(value("SELECT COUNT(*) FROM activities"), "0");
  // Deleting the account also removes its users row and its sign-in rows.
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_sign_ins"), "0");
  // The activities directory is absent or empty, and no sync metadata file exists for the account.
  EXPECT_FALSE(fs::exists(strava_dir() / "activities") && !fs::is_empty(strava_dir() / "activities"));
  EXPECT_FALSE(fs::exists(strava_dir() / "sync_meta" / (guest.user_id + "_activities.json")));
}

}  // namespace
}  // namespace korvane::testing
