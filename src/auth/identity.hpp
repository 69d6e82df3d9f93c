// Who is asking: the identity of an HTTP request or a WebSocket `auth` message.
//
// Identity resolution never fails a request by itself: a missing, malformed, wrongly
// signed, expired or revoked token, or one whose user is gone, gives the guest identity,
// silently (nothing is logged). Endpoints that need a user use `get_current_user_id`,
// which answers 401 "Authentication required" for the guest.
//
// The acceptance rule for a session token (`authenticate_token`): it verifies (tokens.hpp),
// its `sub` is a non-empty text naming an existing user, and its `ver` is an integer equal
// to that user's token_version — so logging out (token_version + 1) revokes every earlier
// token, and OAuth state tokens (no `ver`) never pass. All reads use the caller's session.
#pragma once

#include "app/settings.hpp"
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

// The user a raw session token belongs to under the acceptance rule above, else none.
// Used by the WebSocket `auth` message and the ride pages' `token` query member.
std::optional<db::User> authenticate_token(db::Session& session, const Settings& settings, std::string_view token);

// The token of an Authorization value that begins with exactly "Bearer " (capital B, one
// blank): everything after the first blank. Any other value gives none.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization);

CurrentIdentity get_current_identity(db::Session& session, const Settings& settings,
                                     std::optional<std::string_view> authorization);
CurrentIdentity get_current_identity(db::Session& session, const Settings& settings, const http::Request& request);

// The signed-in user's id; throws HttpError 401 "Authentication required" for the guest.
std::string get_current_user_id(db::Session& session, const Settings& settings, const http::Request& request);

// The verified claims of a bearer session token, without looking the user up; none when
// the header or token fails, the claims lack `ver`, or their `purpose` is
// "strava_oauth_state".
std::optional<Json> decode_bearer_token(const Settings& settings, std::optional<std::string_view> authorization);

}  // namespace korvane
