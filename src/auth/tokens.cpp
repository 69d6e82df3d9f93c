/*
 * Builds session token claims, signs them, and assembles the session payload of a token plus a
 * user object. session_payload calls issue_token and session_user, and session_user reads the
 * user's Strava provider row to report the link status and the Strava id.
 */
#include "auth/tokens.hpp"

#include "auth/public_name.hpp"
#include "common/iso_time.hpp"

#include <charconv>
#include <cmath>

namespace korvane {
namespace {

std::int64_t unix_seconds(UtcTime time) {
  // Floors to whole seconds, so exp is an integer count of Unix seconds.
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

bool all_ascii_digits(std::string_view text) {
  // Empty text is not all digits, so an empty provider id stays text.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Json session_token_claims(const db::User& user, const std::optional<std::string>& state) {
  Json claims = Json::object();
  claims["sub"] = user.id;
  claims["name"] = public_display_name(user);
  claims["ver"] = user.token_version;
  claims["exp"] = unix_seconds(iso_time::now()) + SESSION_TOKEN_LIFETIME.count();
  if (state && !state->empty()) claims["state"] = *state;
  return claims;
}

std::string issue_token(const TokenSettings& settings, const db::User& user, const std::optional<std::string>& state) {
  return sign_token(session_token_claims(user, state), settings);
}

Json session_user(db::Session& session, const db::User& user) {
  const auto provider = db::select_one<db::UserAuthProvider>(
      session, "WHERE user_id = ? AND provider = ? ORDER BY rowid LIMIT 1", user.id, "strava");
  Json strava_id = nullptr;
  bool linked = false;
  if (provider) {
    const std::string& text = provider->provider_user_id;
    // A row with an empty provider id counts as unlinked but still reports its text as the id.
    linked = !text.empty();
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars catches overflow and the digit check rejects any character outside 0-9: "12345"
    // becomes the number 12345, while "12a" or a value above 2^64-1 stays text.
    if (all_ascii_digits(text) && error == std::errc() && end == text.data() + text.size()) {
      strava_id = number;
    } else {
      strava_id = text;
    }
  }
  Json payload = public_identity_members(user);
  payload["strava_id"] = strava_id;
  payload["strava_linked"] = linked;
  Json strava = Json::object();
  strava["linked"] = linked;
  strava["id"] = strava_id;
  payload["providers"] = Json{{"strava", strava}};
  return payload;
}

Json session_payload(db::Session& session, const TokenSettings& settings, const db::User& user,
                     const std::optional<std::string>& state) {
  Json payload = Json::object();
  payload["token"] = issue_token(settings, user, state);
  payload["user"] = session_user(session, user);
  return payload;
}

}  // namespace korvane
