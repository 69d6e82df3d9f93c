// Session tokens: compact JSON Web Tokens signed with HMAC (the codec is auth/jwt), and the
// session payload that hands a token to the client.
//
// A session token carries the claims sub, name, ver, exp (issue time + 30 days, whole
// seconds) and, at the end of a Strava sign-in, state.
#pragma once

#include "auth/jwt.hpp"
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

inline constexpr std::chrono::seconds SESSION_TOKEN_LIFETIME = std::chrono::days(30);

// The claims of a session token for `user` issued now: sub, name (the public display name
// now), ver (its token_version), exp, and `state` only when given and non-empty.
Json session_token_claims(const db::User& user, const std::optional<std::string>& state = std::nullopt);

// A session token for `user`: session_token_claims signed. Writes nothing.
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
