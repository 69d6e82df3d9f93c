// Who is asking: the identity of an HTTP request or a WebSocket `auth` message.
//
// Identity resolution never fails a request by itself: a missing, malformed, wrongly
// signed, expired or revoked token, or one whose user is gone, gives the guest identity,
// silently (nothing is logged). Endpoints that need a user use `get_current_user_id`,
// which answers 401 "Authentication required" for the guest.
//
// The acceptance rule for a session token (`check_session_token`, the only copy of it): it
// verifies (tokens.hpp), its `sub` is a non-empty text naming an existing user, and its
// `ver` is an integer equal to that user's token_version — so logging out (token_version
// + 1) revokes every earlier token, and OAuth state tokens (no `ver`) never pass. All reads
// use the caller's session. The rule runs in two steps so that the WebSocket `auth`
// message can refuse a fenced-off account between them without reading the database.
#pragma once

#include "auth/tokens.hpp"
#include "db/database.hpp"
#include "db/records.hpp"
#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct CurrentIdentity {
  std::optional<std::string> user_id;  // none for the guest
  std::string name = "Guest Rider";
  std::optional<std::string> avatar_url;
  bool is_authenticated = false;
};

CurrentIdentity guest_identity();

// Why a session token is refused, in the order the rule checks.
enum class TokenRefusal { Invalid, MissingSubject, UnknownUser, StaleVersion };

struct TokenCheck {
  std::optional<TokenRefusal> refusal;  // none: accepted (so far)
  std::string subject;                  // the `sub` claim once it passed
  Json claims;                          // the verified claims (null when Invalid)
  std::optional<db::User> user;         // the user once the whole rule passed
};

// Step one, no database: the token verifies and names a subject.
TokenCheck check_token_subject(std::string_view token, const TokenSettings& settings);
// Step two, for a check that passed step one: the subject exists and `ver` matches.
void check_token_user(db::Session& session, TokenCheck& check);
// Both steps.
TokenCheck check_session_token(db::Session& session, const TokenSettings& settings, std::string_view token);

// The user a raw session token belongs to under the acceptance rule above, else none.
// Used by the ride pages' `token` query member.
std::optional<db::User> authenticate_token(db::Session& session, const TokenSettings& settings,
                                           std::string_view token);

// The token of an Authorization value that begins with exactly "Bearer " (capital B, one
// blank): everything after the first blank. Any other value gives none.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization);

CurrentIdentity get_current_identity(db::Session& session, const TokenSettings& settings,
                                     std::optional<std::string_view> authorization);
CurrentIdentity get_current_identity(db::Session& session, const TokenSettings& settings, const http::Request& request);

// The one answer to a request that needs a signed-in user and has none (or whose account
// is gone): HttpError 401 "Authentication required".
[[noreturn]] void authentication_required();

// The signed-in user's id; authentication_required() for the guest.
std::string get_current_user_id(db::Session& session, const TokenSettings& settings, const http::Request& request);

// The verified claims of a bearer session token, without looking the user up; none when
// the header or token fails, the claims lack `ver`, or their `purpose` is
// "strava_oauth_state".
std::optional<Json> decode_bearer_token(const TokenSettings& settings, std::optional<std::string_view> authorization);

}  // namespace korvane
