// Session tokens: compact JSON Web Tokens (RFC 7519) signed with HMAC under the configured
// algorithm (HS256 by default; HS384 and HS512 also work) and key, and the session payload
// that hands a token to the client.
//
// A session token carries the claims sub, name, ver, exp (issue time + 30 days, whole
// seconds) and, at the end of a Strava sign-in, state. Verification accepts only a token
// whose header names exactly the configured algorithm — "none" and every other algorithm
// are refused, and a configured algorithm that is not an HMAC one accepts nothing — whose
// signature is valid, and whose exp, when present, is a number not earlier than the current
// second (no leeway: a token works through the second of its exp).
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"
#include "db/records.hpp"

#include <chrono>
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

inline constexpr std::chrono::seconds SESSION_TOKEN_LIFETIME = std::chrono::days(30);

// Raised when asked to sign with an algorithm this server cannot sign with.
class TokenAlgorithmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Signs `claims` (a JSON object, member order kept) with the configured algorithm and key.
// Also used for the OAuth state tokens of the Strava sign-in.
std::string sign_token(const Json& claims, const TokenSettings& settings);

// The claims of a token that verifies (see above) at `now_seconds` (Unix time); none for a
// malformed, wrongly signed, wrongly typed or expired token. Claims are not otherwise
// interpreted here.
std::optional<Json> verify_token(std::string_view token, const TokenSettings& settings, std::int64_t now_seconds);
std::optional<Json> verify_token(std::string_view token, const TokenSettings& settings);  // at the current time

// A session token for `user` (id, token_version and the public display name at issue
// time), with `state` only when given and non-empty. Writes nothing.
std::string issue_token(const TokenSettings& settings, const db::User& user,
                        const std::optional<std::string>& state = std::nullopt);

// The `user` object of the session payload: id, name, nickname, avatar_url, strava_id,
// strava_linked, providers. The Strava link is read from the user's "strava" row of
// user_auth_providers (one read): strava_id is a JSON number when the provider id is all
// digits 0-9 (and fits 64 bits), else the stored text; null without a row.
Json session_user(db::Session& session, const db::User& user);

// {"token": issue_token(...), "user": session_user(...)}.
Json session_payload(db::Session& session, const TokenSettings& settings, const db::User& user,
                     const std::optional<std::string>& state = std::nullopt);

}  // namespace korvane
