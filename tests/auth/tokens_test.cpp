#include "auth/identity.hpp"
#include "auth/tokens.hpp"

#include "common/crypto.hpp"
#include "common/iso_time.hpp"
#include "common/json_read.hpp"
#include "db/db_test_util.hpp"
#include "db/schema.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane {
namespace {

using db::testing::run_async;
using db::testing::TempDatabaseFile;

std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(iso_time::now()).time_since_epoch().count();
}

Settings test_settings(std::string algorithm = "HS256") {
  Settings settings;
  settings.jwt_secret = "unit-test-secret";
  settings.jwt_algorithm = std::move(algorithm);
  return settings;
}

// The decoded segments of a compact token.
struct Parts {
  std::string header;
  std::string claims;
};
Parts split(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  return {crypto::base64url_decode(token.substr(0, a)).value(),
          crypto::base64url_decode(token.substr(a + 1, b - a - 1)).value()};
}

std::string unsigned_token(const Json& header, const Json& claims, const std::string& signature = "") {
  return crypto::base64url_encode(json_text::http(header)) + "." + crypto::base64url_encode(json_text::http(claims)) +
         "." + signature;
}

TEST(SignToken, HeaderAndClaimsAreCompactAndOrdered) {
  const auto settings = test_settings();
  Json claims = Json::object();
  claims["sub"] = "u1";
  claims["name"] = "Zo\u00eb";
  claims["ver"] = 3;
  claims["exp"] = 1700000000;
  const auto parts = split(sign_token(claims, settings));
  EXPECT_EQ(parts.header, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(parts.claims, R"({"sub":"u1","name":"Zo\u00eb","ver":3,"exp":1700000000})");
}

TEST(VerifyToken, AcceptsThroughTheSecondOfExpAndNotAfter) {
  const auto settings = test_settings();
  const std::int64_t exp = 1'800'000'000;
  const auto token = sign_token(Json{{"sub", "u1"}, {"exp", exp}}, settings);
  EXPECT_TRUE(verify_token(token, settings, exp - 1));
  EXPECT_TRUE(verify_token(token, settings, exp));
  EXPECT_FALSE(verify_token(token, settings, exp + 1));
  // Without exp a token does not expire; a fractional exp counts to its instant.
  EXPECT_TRUE(verify_token(sign_token(Json{{"sub", "u1"}}, settings), settings, exp));
  const auto fractional = sign_token(Json{{"sub", "u1"}, {"exp", 1000.5}}, settings);
  EXPECT_TRUE(verify_token(fractional, settings, 1000));
  EXPECT_FALSE(verify_token(fractional, settings, 1001));
}

TEST(VerifyToken, RefusesEverythingButTheConfiguredAlgorithmWithAValidSignature) {
  const auto settings = test_settings();
  const Json claims = {{"sub", "u1"}, {"ver", 1}, {"exp", now_seconds() + 3600}};
  const auto good = sign_token(claims, settings);
  ASSERT_TRUE(verify_token(good, settings));

  std::string tampered_signature = good;  // inside the signature: the last character holds padding bits
  char& flipped = tampered_signature[tampered_signature.rfind('.') + 5];
  flipped = flipped == 'A' ? 'B' : 'A';
  const auto dot = good.find('.');
  const auto other_claims = unsigned_token(Json{{"alg", "HS256"}, {"typ", "JWT"}},
                                           Json{{"sub", "admin"}, {"ver", 1}, {"exp", now_seconds() + 3600}});
  const std::string forged_payload = good.substr(0, dot) + other_claims.substr(other_claims.find('.')) +
                                     good.substr(good.rfind('.'));

  Settings other_secret = settings;
  other_secret.jwt_secret = "another-secret";

  const struct {
    const char* label;
    std::string token;
  } cases[] = {
      {"HS512 token under HS256", sign_token(claims, test_settings("HS512"))},
      {"HS384 token under HS256", sign_token(claims, test_settings("HS384"))},
      {"alg none, no signature", unsigned_token(Json{{"alg", "none"}, {"typ", "JWT"}}, claims)},
      {"alg none, copied signature", unsigned_token(Json{{"alg", "none"}}, claims, good.substr(good.rfind('.') + 1))},
      {"no alg", unsigned_token(Json{{"typ", "JWT"}}, claims, good.substr(good.rfind('.') + 1))},
      {"tampered signature", tampered_signature},
      {"claims swapped under the old signature", forged_payload},
      {"signed with another secret", sign_token(claims, other_secret)},
      {"empty", ""},
      {"one segment", "abc"},
      {"two segments", good.substr(0, good.rfind('.'))},
      {"four segments", good + ".x"},
      {"header not JSON", crypto::base64url_encode("nope") + good.substr(dot)},
      {"exp as text", sign_token(Json{{"sub", "u1"}, {"exp", "99999999999"}}, settings)},
      {"claims not an object", sign_token(Json::array({1, 2}), settings)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_token(c.token, settings)) << c.label;
  }
}

TEST(VerifyToken, OtherHmacAlgorithmsWorkWhenConfigured) {
  for (const char* algorithm : {"HS384", "HS512"}) {
    const auto settings = test_settings(algorithm);
    const auto token = sign_token(Json{{"sub", "u1"}}, settings);
    EXPECT_EQ(split(token).header, std::string(R"({"alg":")") + algorithm + R"(","typ":"JWT"})");
    EXPECT_TRUE(verify_token(token, settings)) << algorithm;
  }
}

TEST(VerifyToken, AConfiguredNoneAlgorithmSignsNothingAndAcceptsNothing) {
  const auto settings = test_settings("none");
  const Json claims = {{"sub", "u1"}, {"ver", 1}};
  EXPECT_THROW(sign_token(claims, settings), TokenAlgorithmError);
  EXPECT_FALSE(verify_token(unsigned_token(Json{{"alg", "none"}, {"typ", "JWT"}}, claims), settings));
  EXPECT_FALSE(verify_token(unsigned_token(Json{{"alg", "none"}}, claims, "sig"), settings));
}

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() : database_(file_.url()) {
    run_async(db::init_db(database_));
    auto session = database_.session();
    run_async(session.begin_write());
    user_.name = "Ann Lee";
    user_.nickname = "Ace";
    user_.avatar_url = "https://example.test/ace.png";
    db::insert(session, user_);
    session.commit();
  }

  CurrentIdentity identity(const std::optional<std::string>& authorization) {
    auto session = database_.session();
    return get_current_identity(session, settings_, authorization);
  }

  std::string token_with(const Json& claims) { return sign_token(claims, settings_); }

  Json session_claims() const { return {{"sub", user_.id}, {"name", "Ace"}, {"ver", 1}, {"exp", now_seconds() + 60}}; }

  TempDatabaseFile file_;
  db::Database database_;
  Settings settings_ = test_settings();
  db::User user_;
};

TEST_F(IdentityTest, AValidBearerTokenGivesTheUsersIdentity) {
  const auto resolved = identity("Bearer " + issue_token(settings_, user_));
  EXPECT_TRUE(resolved.is_authenticated);
  EXPECT_EQ(resolved.user_id, user_.id);
  EXPECT_EQ(resolved.name, "Ace");
  EXPECT_EQ(resolved.avatar_url, user_.avatar_url);

  const auto claims = split(issue_token(settings_, user_, "oauth-state-1")).claims;
  const auto parsed = json_read::parse(claims);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sub", "name", "ver", "exp", "state"}));
  EXPECT_EQ(parsed["state"], "oauth-state-1");
  EXPECT_EQ(parsed["ver"], 1);
  const auto lifetime = parsed["exp"].get<std::int64_t>() - now_seconds();
  EXPECT_GE(lifetime, 30 * 86400 - 2);
  EXPECT_LE(lifetime, 30 * 86400);
  EXPECT_FALSE(json_read::parse(split(issue_token(settings_, user_, "")).claims).contains("state"));
}

TEST_F(IdentityTest, EveryFailedStepGivesTheGuest) {
  Json text_ver = session_claims();
  text_ver["ver"] = "1";
  Json bool_ver = session_claims();
  bool_ver["ver"] = true;
  Json float_ver = session_claims();
  float_ver["ver"] = 1.0;
  Json no_ver = session_claims();
  no_ver.erase("ver");
  Json expired = session_claims();
  expired["exp"] = now_seconds() - 1;
  Json empty_sub = session_claims();
  empty_sub["sub"] = "";
  Json unknown_sub = session_claims();
  unknown_sub["sub"] = "00000000-0000-4000-8000-000000000000";
  const Json oauth_state = {{"sub", user_.id},
                            {"purpose", "strava_oauth_state"},
                            {"nonce", "n"},
                            {"exp", now_seconds() + 60}};
  const auto good = token_with(session_claims());

  const struct {
    const char* label;
    std::optional<std::string> authorization;
  } cases[] = {
      {"no header", std::nullopt},
      {"lower-case scheme", "bearer " + good},
      {"upper-case scheme", "BEARER " + good},
      {"two blanks", "Bearer  " + good},
      {"no blank", "Bearer" + good},
      {"token only", good},
      {"ver as text", "Bearer " + token_with(text_ver)},
      {"ver as boolean", "Bearer " + token_with(bool_ver)},
      {"ver as float", "Bearer " + token_with(float_ver)},
      {"no ver", "Bearer " + token_with(no_ver)},
      {"expired by one second", "Bearer " + token_with(expired)},
      {"empty sub", "Bearer " + token_with(empty_sub)},
      {"unknown user", "Bearer " + token_with(unknown_sub)},
      {"OAuth state token", "Bearer " + token_with(oauth_state)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto resolved = identity(c.authorization);
    EXPECT_FALSE(resolved.is_authenticated);
    EXPECT_FALSE(resolved.user_id);
    EXPECT_EQ(resolved.name, "Guest Rider");
  }
  EXPECT_TRUE(identity("Bearer " + good).is_authenticated);
}

TEST_F(IdentityTest, RaisingTokenVersionRevokesEarlierTokens) {
  const auto before = "Bearer " + issue_token(settings_, user_);
  ASSERT_TRUE(identity(before).is_authenticated);
  {
    auto session = database_.session();
    run_async(session.begin_write());
    db::update(session, "users", db::Changes().set_sql("token_version", "token_version + 1"), "id = ?", user_.id);
    session.commit();
  }
  EXPECT_FALSE(identity(before).is_authenticated);
  auto session = database_.session();
  const auto reloaded = db::find<db::User>(session, user_.id).value();
  EXPECT_TRUE(identity("Bearer " + issue_token(settings_, reloaded)).is_authenticated);
  EXPECT_TRUE(authenticate_token(session, settings_, issue_token(settings_, reloaded)));
  EXPECT_FALSE(authenticate_token(session, settings_, issue_token(settings_, user_)));
}

TEST_F(IdentityTest, GetCurrentUserIdAnswers401ForTheGuest) {
  auto session = database_.session();
  http::Request request;
  request.headers = {{"authorization", "bearer " + issue_token(settings_, user_)}};
  try {
    get_current_user_id(session, settings_, request);
    ADD_FAILURE() << "no error";
  } catch (const http::HttpError& error) {
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(error.detail(), "Authentication required");
  }
  request.headers = {{"authorization", "Bearer " + issue_token(settings_, user_)}};
  EXPECT_EQ(get_current_user_id(session, settings_, request), user_.id);
}

TEST_F(IdentityTest, DecodeBearerTokenRefusesStateTokensAndClaimsWithoutVer) {
  Json with_purpose = session_claims();
  with_purpose["purpose"] = "strava_oauth_state";
  Json no_ver = session_claims();
  no_ver.erase("ver");
  const Json unknown_user = {{"sub", "nobody"}, {"ver", 7}};

  const auto claims = decode_bearer_token(settings_, "Bearer " + token_with(session_claims()));
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["sub"], user_.id);
  // No user lookup: a token of a user that does not exist still decodes.
  EXPECT_TRUE(decode_bearer_token(settings_, "Bearer " + token_with(unknown_user)));
  EXPECT_FALSE(decode_bearer_token(settings_, "Bearer " + token_with(with_purpose)));
  EXPECT_FALSE(decode_bearer_token(settings_, "Bearer " + token_with(no_ver)));
  EXPECT_FALSE(decode_bearer_token(settings_, "bearer " + token_with(session_claims())));
  EXPECT_FALSE(decode_bearer_token(settings_, std::nullopt));
}

TEST_F(IdentityTest, SessionUserShowsTheStravaLinkFromTheProviderRow) {
  const struct {
    const char* label;
    std::optional<std::string> provider_user_id;
    std::string strava_json;  // strava_id and providers.strava.id
    bool linked;
  } cases[] = {
      {"no provider row", std::nullopt, "null", false},
      {"digits", "12345678901", "12345678901", true},
      {"leading zeros", "007", "7", true},
      {"other characters", "12a", "\"12a\"", true},
      {"non-ASCII digits", "\u0661\u0662", "\"\u0661\u0662\"", true},
      {"empty", "", "\"\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto session = database_.session();
    run_async(session.begin_write());
    session.execute("DELETE FROM user_auth_providers");
    if (c.provider_user_id) {
      db::UserAuthProvider provider{.user_id = user_.id, .provider = "strava", .provider_user_id = *c.provider_user_id};
      db::insert(session, provider);
    }
    const std::string linked = c.linked ? "true" : "false";
    EXPECT_EQ(json_text::http(session_user(session, user_)),
              R"({"id":")" + user_.id + R"(","name":"Ace","nickname":"Ace","avatar_url":"https://example.test/ace.png",)" +
                  R"("strava_id":)" + c.strava_json + R"(,"strava_linked":)" + linked +
                  R"(,"providers":{"strava":{"linked":)" + linked + R"(,"id":)" + c.strava_json + "}}}");
    session.rollback();
  }
}

}  // namespace
}  // namespace korvane
