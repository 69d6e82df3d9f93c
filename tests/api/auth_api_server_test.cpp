// The /auth device-session endpoints over the wire.
#include "support/test_server.hpp"

#include "auth/tokens.hpp"
#include "common/iso_time.hpp"
#include "api/services.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane {
namespace {

using db::testing::RawConnection;
using korvane::testing::HttpResult;
using korvane::testing::TestServer;

// 32 ASCII characters, the smallest length that is accepted: the 31-byte case below is refused.
const std::string kSecret = "0123456789abcdef0123456789abcdef";  // 32 bytes

// Fixture for /auth. Each helper builds one kind of request, and raw reads check what was stored
// independently of the API.
class AuthEndpointsTest : public ::testing::Test {
 protected:
  // An empty token sends no Authorization header at all, so a call can be made with only the
  // installation credential.
  HttpResult device(const std::string& id, const std::string& secret, const std::string& token = "") {
    return server_.post("/auth/device", Json{{"installation_id", id}, {"installation_secret", secret}},
                        token.empty() ? testing::HeaderList{} : TestServer::bearer(token));
  }
  // Sends the body text unchanged, so an empty body, null or an array can be tried as they are.
  HttpResult device_without_body(const std::string& token = "", const std::string& body = "") {
    return server_.request("POST", "/auth/device", body,
                           token.empty() ? testing::HeaderList{} : TestServer::bearer(token));
  }
  HttpResult me(const std::string& token) { return server_.get("/auth/me", TestServer::bearer(token)); }
  HttpResult logout(const std::string& token, const std::string& body = "") {
    return server_.request("POST", "/auth/logout", body, TestServer::bearer(token));
  }

  // Opens a new direct connection on each call, so every check reads the database as it is at that
  // moment.
  RawConnection raw() { return RawConnection(server_.database_path()); }
  std::string value(const std::string& sql) { return raw().value(sql); }

  // The exact answer for a user without nickname, avatar or Strava link.
  static std::string guest_user_json(const std::string& id) {
    return R"({"id":")" + id +
           R"(","name":"Guest Rider","nickname":null,"avatar_url":null,"strava_id":null,"strava_linked":false,)"
           R"("providers":{"strava":{"linked":false,"id":null}}})";
  }
  // Checks a session payload byte for byte; returns {token, user id}.
  static std::pair<std::string, std::string> session_of(const HttpResult& result) {
    // Every successful session call answers 200. The token and the id are taken from the body and
    // then used to rebuild it.
    EXPECT_EQ(result.status, 200) << result.body;
    const auto json = result.json();
    const std::string token = json.at("token");
    const std::string id = json.at("user").at("id");
    // Rebuilding the whole body pins the member order and the exact guest fields, not only their
    // values.
    EXPECT_EQ(result.body, R"({"token":")" + token + R"(","user":)" + guest_user_json(id) + "}");
    return {token, id};
  }

  TestServer server_;
};

// Without a credential each call makes a new guest, and a body of null counts the same as no body.
TEST_F(AuthEndpointsTest, WithoutABodyEachCallMakesANewGuestAndATokenRefreshes) {
  const auto [token_a, user_a] = session_of(device_without_body());
  const auto [token_b, user_b] = session_of(device_without_body("", "null"));
  EXPECT_NE(user_a, user_b);
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "2");
  // A guest made without an installation is not marked as having a device identity.
  EXPECT_EQ(value("SELECT device_identity_initialized FROM users WHERE id = '" + user_a + "'"), "0");

  // A token with no body refreshes it for the same user. No user is added and no installation row
  // is written.
  const auto [refreshed, same_user] = session_of(device_without_body(token_a));
  EXPECT_EQ(same_user, user_a);
  EXPECT_EQ(me(refreshed).status, 200);
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "2");
  EXPECT_EQ(value("SELECT COUNT(*) FROM device_installations"), "0");
}

TEST_F(AuthEndpointsTest, AnInstallationIdIsTrimmedAndLeadsBackToItsAccount) {
  // The installation id is stored trimmed, and the account is marked as having a device identity.
  const auto [token, user] = session_of(device("  inst-1 ", kSecret));
  EXPECT_EQ(value("SELECT installation_id FROM device_installations"), "inst-1");
  EXPECT_EQ(value("SELECT device_identity_initialized FROM users"), "1");
  // The untrimmed and the trimmed forms find the same installation, so the second call returns the
  // first user and adds no user.
  EXPECT_EQ(session_of(device("inst-1", kSecret)).second, user);
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "1");
}

TEST_F(AuthEndpointsTest, SecretLengthsCountUtf8Bytes) {
  // Sixteen two-byte characters make 16 characters but 32 bytes. This case passes only because the
  // minimum counts bytes.
  std::string sixteen_two_byte;
  for (int i = 0; i < 16; ++i) sixteen_two_byte += "\u00e9";
  // The length rules: a secret of 32 to 1024 bytes, and an installation id that is required after
  // trimming, so blanks are refused, and at most 64 characters.
  const struct {
    std::string id;
    std::string secret;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {"inst-31", kSecret.substr(1), 422, R"({"detail":"device_secret must be at least 32 bytes"})"},
      {"inst-32", kSecret, 200, ""},
      {"inst-multibyte", sixteen_two_byte, 200, ""},
      {"inst-1025", std::string(1025, 'x'), 422, R"({"detail":"device_secret must be at most 1024 bytes"})"},
      {"   ", kSecret, 422, R"({"detail":"installation_id is required"})"},
      {std::string(65, 'i'), kSecret, 422, R"({"detail":"installation_id must be at most 64 characters"})"},
  };
  for (const auto& c : cases) {
    const auto result = device(c.id, c.secret);
    EXPECT_EQ(result.status, c.status) << c.id;
    if (!c.body.empty()) {
      EXPECT_EQ(result.body, c.body) << c.id;
    }
  }
  // Only inst-32 and inst-multibyte were accepted. Each refusal left no installation and no user
  // behind.
  EXPECT_EQ(value("SELECT COUNT(*) FROM device_installations"), "2");
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "2");  // nothing left behind by the refusals
}

// A body that does not fit the credential shape gets a list-form 422 naming the missing or
// mistyped member under body. An array body is refused as well.
TEST_F(AuthEndpointsTest, ABodyThatIsNotACredentialIsAValidationError) {
  const auto missing = server_.post("/auth/device", Json{{"installation_id", "inst-1"}});
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.json()["detail"][0]["type"], "missing");
  EXPECT_EQ(missing.json()["detail"][0]["loc"], Json::array({"body", "installation_secret"}));
  const auto number = server_.post("/auth/device", Json{{"installation_id", 5}, {"installation_secret", kSecret}});
  EXPECT_EQ(number.status, 422);
  EXPECT_EQ(number.json()["detail"][0]["loc"], Json::array({"body", "installation_id"}));
  EXPECT_EQ(device_without_body("", "[]").status, 422);
  // None of the three refused bodies created a guest.
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "0");
}

TEST_F(AuthEndpointsTest, AWrongSecretIsRefusedAndWritesNothing) {
  const auto [token, user] = session_of(device("inst-1", kSecret));
  // last_seen_at and updated_at are read first, so that the refused attempt can be shown to touch
  // neither.
  const auto seen = value("SELECT last_seen_at FROM device_installations");
  const auto updated = value("SELECT updated_at FROM users");
  // The wrong secret comes with a valid token of the same user, and the token does not make up for
  // it.
  const auto wrong = device("inst-1", std::string(32, 'w'), token);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"detail":"Invalid installation credentials"})");
  EXPECT_EQ(value("SELECT last_seen_at FROM device_installations"), seen);
  EXPECT_EQ(value("SELECT updated_at FROM users"), updated);
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "1");
}

// A guest made without a credential adopts the first installation sent with its token. From then
// on the account counts as initialized, so a second installation sent with its token gets a new
// user.
TEST_F(AuthEndpointsTest, ATokenAccountAdoptsItsFirstInstallationOnly) {
  const auto [guest_token, account] = session_of(device_without_body());
  const auto [adopted_token, adopted_user] = session_of(device("inst-a", kSecret, guest_token));
  EXPECT_EQ(adopted_user, account);
  EXPECT_EQ(me(adopted_token).status, 200);
  EXPECT_EQ(value("SELECT device_identity_initialized FROM users WHERE id = '" + account + "'"), "1");
  EXPECT_EQ(value("SELECT user_id FROM device_installations WHERE installation_id = 'inst-a'"), account);

  // inst-b presented with the adopted token's user is not adopted again; it gets a user of its
  // own.
  const auto [second_token, second_user] = session_of(device("inst-b", kSecret, adopted_token));
  EXPECT_NE(second_user, account);
  EXPECT_EQ(value("SELECT user_id FROM device_installations WHERE installation_id = 'inst-b'"), second_user);
}

// When a token of A comes with B's credential, the credential decides, and the session is B's.
TEST_F(AuthEndpointsTest, TheCredentialWinsOverTheToken) {
  const auto [token_a, user_a] = session_of(device("inst-a", kSecret));
  const auto [token_b, user_b] = session_of(device("inst-b", kSecret));
  const auto [token, user] = session_of(device("inst-b", kSecret, token_a));
  EXPECT_EQ(user, user_b);
  EXPECT_NE(user, user_a);
}

TEST_F(AuthEndpointsTest, LogoutRevokesEveryTokenAndEndsTheClientSession) {
  const auto [first, user] = session_of(device("inst-1", kSecret));
  const auto [second, same] = session_of(device("inst-1", kSecret));
  ASSERT_EQ(same, user);
  // An open client session row inserted directly, so that the logout body has a session to end.
  raw().exec("INSERT INTO client_sessions (session_id, user_id, machine_id, app_version) VALUES ('cs-1', '" + user +
             "', 'm', 'v')");

  const auto out = logout(first, R"({"client_session_id": "cs-1"})");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"status":"logged_out"})");
  // token_version now reads 2, and both tokens issued before the logout stop verifying.
  EXPECT_EQ(value("SELECT token_version FROM users"), "2");
  EXPECT_EQ(raw().rows("SELECT end_reason, ended_at IS NOT NULL FROM client_sessions"),
            (std::vector<std::vector<std::string>>{{"logout", "1"}}));
  // The logout writes two events in order, logout and then app_end carrying the reason, both tied
  // to cs-1 and the user.
  EXPECT_EQ(raw().rows("SELECT event_type, session_id, user_id, metadata_json FROM analytics_events "
                       "ORDER BY occurred_at"),
            (std::vector<std::vector<std::string>>{{"logout", "cs-1", user, "NULL"},
                                                   {"app_end", "cs-1", user, R"({"end_reason":"logout"})"}}));

  for (const auto& token : {first, second}) {
    const auto answer = me(token);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, R"({"detail":"Authentication required"})");
  }
  // The revoked token cannot log out again.
  const auto again = logout(first);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"detail":"Authentication required"})");

  // The credential still opens a session, with a token of the new version.
  const auto [fresh, fresh_user] = session_of(device("inst-1", kSecret));
  // The credential still leads to the same user, and the new token verifies.
  EXPECT_EQ(fresh_user, user);
  EXPECT_EQ(me(fresh).status, 200);
}

// With no body, the logout still records both events, but without a session.
TEST_F(AuthEndpointsTest, LogoutWithoutABodyRecordsASessionlessEnd) {
  const auto [token, user] = session_of(device_without_body());
  EXPECT_EQ(logout(token).status, 200);
  EXPECT_EQ(raw().rows("SELECT event_type, session_id, metadata_json FROM analytics_events ORDER BY occurred_at"),
            (std::vector<std::vector<std::string>>{{"logout", "NULL", "NULL"},
                                                   {"app_end", "NULL", R"({"end_reason":"logout"})"}}));
  // An empty token is refused.
  EXPECT_EQ(logout("", "").status, 401);
}

TEST_F(AuthEndpointsTest, MeAnswersTheUserObjectWithTheStravaLink) {
  const auto [token, user] = session_of(device_without_body());
  // A guest's name is Guest Rider, and without a provider row it has no Strava link.
  EXPECT_EQ(me(token).body, R"({"authenticated":true,"user":)" + guest_user_json(user) + "}");

  raw().exec("UPDATE users SET nickname = 'Ace', avatar_url = 'https://example.test/a.png' WHERE id = '" + user + "'");
  raw().exec("INSERT INTO user_auth_providers (id, user_id, provider, provider_user_id) VALUES ('p1', '" + user +
             "', 'strava', '12345678901')");
  // The name takes the nickname. The Strava id stored as text is answered as a JSON number, both
  // at the top level and under providers.
  EXPECT_EQ(me(token).body,
            R"({"authenticated":true,"user":{"id":")" + user +
                R"(","name":"Ace","nickname":"Ace","avatar_url":"https://example.test/a.png","strava_id":12345678901,)"
                R"("strava_linked":true,"providers":{"strava":{"linked":true,"id":12345678901}}}})");
  EXPECT_EQ(server_.get("/auth/me").status, 401);
}

// Each case differs from a good token in one respect and must be refused with the same 401 body.
// The good token still passes at the end.
TEST_F(AuthEndpointsTest, TokensThatMustNotPass) {
  const auto [token, user] = session_of(device_without_body());
  const auto settings = token_settings(server_.settings());
  // Current time in whole seconds, the unit of the exp claims signed below.
  const auto now =
      std::chrono::floor<std::chrono::seconds>(iso_time::now()).time_since_epoch().count();
  TokenSettings hs512 = settings;
  hs512.algorithm = "HS512";
  std::string tampered = token;  // a character inside the signature (the last one holds padding bits)
  // Five characters after the last dot, inside the signature. Swapping between A and B always
  // changes the character.
  char& flipped = tampered[tampered.rfind('.') + 5];
  flipped = flipped == 'A' ? 'B' : 'A';

  // The cases are a lower-case scheme, exp one second in the past, ver given as text, a token
  // signed for the OAuth state purpose, one signed with HS512 instead of the configured algorithm,
  // and an altered signature.
  const struct {
    const char* label;
    testing::HeaderList headers;
  } cases[] = {
      {"lower-case scheme", {{"Authorization", "bearer " + token}}},
      {"expired by one second",
       TestServer::bearer(sign_token(Json{{"sub", user}, {"name", "x"}, {"ver", 1}, {"exp", now - 1}}, settings))},
      {"ver as text",
       TestServer::bearer(sign_token(Json{{"sub", user}, {"name", "x"}, {"ver", "1"}, {"exp", now + 60}}, settings))},
      {"OAuth state token",
       TestServer::bearer(sign_token(
           Json{{"sub", user}, {"purpose", "strava_oauth_state"}, {"nonce", "n"}, {"exp", now + 60}}, settings))},
      {"wrong algorithm",
       TestServer::bearer(sign_token(Json{{"sub", user}, {"name", "x"}, {"ver", 1}, {"exp", now + 60}}, hs512))},
      {"tampered signature", TestServer::bearer(tampered)},
  };
  for (const auto& c : cases) {
    const auto answer = server_.get("/auth/me", c.headers);
    EXPECT_EQ(answer.status, 401) << c.label;
    EXPECT_EQ(answer.body, R"({"detail":"Authentication required"})") << c.label;
  }
  // The original token still passes, so each refusal came from what its case changed.
  EXPECT_EQ(me(token).status, 200);
}

}  // namespace
}  // namespace korvane
