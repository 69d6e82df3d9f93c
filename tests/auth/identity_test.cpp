#include "auth/identity.hpp"

#include "auth/tokens.hpp"

#include "common/crypto.hpp"
#include "common/iso_time.hpp"
#include "common/json_read.hpp"
#include "support/db_fixture.hpp"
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

TokenSettings test_settings(std::string algorithm = "HS256") {
  return TokenSettings{"unit-test-secret", std::move(algorithm)};
}

// The decoded claims of a compact token.
struct Parts {
  std::string claims;
};
Parts split(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  return {crypto::base64url_decode(token.substr(a + 1, b - a - 1)).value()};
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
  TokenSettings settings_ = test_settings();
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

TEST_F(IdentityTest, TokenChecksNameTheStepThatRefused) {
  Json text_ver = session_claims();
  text_ver["ver"] = "1";
  Json stale = session_claims();
  stale["ver"] = 2;
  Json no_sub = session_claims();
  no_sub.erase("sub");
  Json number_sub = session_claims();
  number_sub["sub"] = 7;
  Json unknown_sub = session_claims();
  unknown_sub["sub"] = "00000000-0000-4000-8000-000000000000";
  const struct {
    const char* label;
    std::string token;
    std::optional<TokenRefusal> refusal;
  } cases[] = {
      {"good", token_with(session_claims()), std::nullopt},
      {"not a token", "abc.def", TokenRefusal::Invalid},
      {"other key", sign_token(session_claims(), TokenSettings{"other", "HS256"}), TokenRefusal::Invalid},
      {"no sub", token_with(no_sub), TokenRefusal::MissingSubject},
      {"sub not text", token_with(number_sub), TokenRefusal::MissingSubject},
      {"unknown user", token_with(unknown_sub), TokenRefusal::UnknownUser},
      {"ver as text", token_with(text_ver), TokenRefusal::StaleVersion},
      {"older ver", token_with(stale), TokenRefusal::StaleVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto session = database_.session();
    const auto check = check_session_token(session, settings_, c.token);
    EXPECT_EQ(check.refusal, c.refusal);
    EXPECT_EQ(check.user.has_value(), !c.refusal);
    // The first step alone never reads the database and stops at the subject.
    const auto first = check_token_subject(c.token, settings_);
    if (c.refusal == TokenRefusal::Invalid || c.refusal == TokenRefusal::MissingSubject) {
      EXPECT_EQ(first.refusal, c.refusal);
    } else {
      EXPECT_FALSE(first.refusal.has_value());
      EXPECT_FALSE(first.user.has_value());
    }
  }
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
