#include "auth/tokens.hpp"

#include "common/crypto.hpp"
#include "common/iso_time.hpp"
#include "common/json_read.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane {
namespace {

std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(iso_time::now()).time_since_epoch().count();
}

TokenSettings test_settings(std::string algorithm = "HS256") {
  return TokenSettings{"unit-test-secret", std::move(algorithm)};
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

  TokenSettings other_secret = settings;
  other_secret.secret = "another-secret";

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

}  // namespace
}  // namespace korvane
