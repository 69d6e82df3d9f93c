// JSON Web Tokens (RFC 7519) in compact form, signed with HMAC under the configured
// algorithm (HS256 by default; HS384 and HS512 also work) and key: the codec under the
// session tokens (auth/tokens) and the OAuth state tokens of the Strava sign-in.
//
// Verification accepts only a token whose header names exactly the configured algorithm —
// "none" and every other algorithm are refused, and a configured algorithm that is not an
// HMAC one accepts nothing — whose signature is valid, and whose exp, when present, is a
// number not earlier than the current second (no leeway: a token works through the second
// of its exp).
#pragma once

#include "common/json_text.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

// The key and algorithm tokens are signed with (settings jwt_secret and jwt_algorithm).
struct TokenSettings {
  std::string secret;
  std::string algorithm = "HS256";
};

// Raised when asked to sign with an algorithm this server cannot sign with.
class TokenAlgorithmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Signs `claims` (a JSON object, member order kept) with the configured algorithm and key.
std::string sign_token(const Json& claims, const TokenSettings& settings);

// The claims of a token that verifies (see above) at `now_seconds` (Unix time); none for a
// malformed, wrongly signed, wrongly typed or expired token. Claims are not otherwise
// interpreted here.
std::optional<Json> verify_token(std::string_view token, const TokenSettings& settings, std::int64_t now_seconds);
std::optional<Json> verify_token(std::string_view token, const TokenSettings& settings);  // at the current time

}  // namespace korvane
