#include "auth/identity.hpp"

#include "auth/public_name.hpp"
#include "auth/tokens.hpp"

namespace korvane {

CurrentIdentity guest_identity() { return CurrentIdentity{}; }

std::optional<db::User> authenticate_token(db::Session& session, const Settings& settings, std::string_view token) {
  const auto claims = verify_token(token, settings);
  if (!claims) return std::nullopt;
  const auto sub = claims->find("sub");
  if (sub == claims->end() || !sub->is_string() || sub->get_ref<const std::string&>().empty()) return std::nullopt;
  auto user = db::find<db::User>(session, sub->get_ref<const std::string&>());
  if (!user) return std::nullopt;
  // The text "1" or the boolean true is not the integer 1.
  const auto ver = claims->find("ver");
  if (ver == claims->end() || !ver->is_number_integer()) return std::nullopt;
  const bool equal = ver->is_number_unsigned()
                         ? user->token_version >= 0 &&
                               ver->get<std::uint64_t>() == static_cast<std::uint64_t>(user->token_version)
                         : ver->get<std::int64_t>() == user->token_version;
  if (!equal) return std::nullopt;
  return user;
}

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization || !authorization->starts_with(kScheme)) return std::nullopt;
  return authorization->substr(kScheme.size());
}

CurrentIdentity get_current_identity(db::Session& session, const Settings& settings,
                                     std::optional<std::string_view> authorization) {
  const auto token = bearer_token(authorization);
  if (!token) return guest_identity();
  const auto user = authenticate_token(session, settings, *token);
  if (!user) return guest_identity();
  CurrentIdentity identity;
  identity.user_id = user->id;
  identity.name = public_display_name(*user);
  identity.avatar_url = user->avatar_url;
  identity.is_authenticated = true;
  return identity;
}

CurrentIdentity get_current_identity(db::Session& session, const Settings& settings, const http::Request& request) {
  return get_current_identity(session, settings, request.header("Authorization"));
}

std::string get_current_user_id(db::Session& session, const Settings& settings, const http::Request& request) {
  auto identity = get_current_identity(session, settings, request);
  if (!identity.is_authenticated || !identity.user_id) throw http::HttpError(401, "Authentication required");
  return *identity.user_id;
}

std::optional<Json> decode_bearer_token(const Settings& settings, std::optional<std::string_view> authorization) {
  const auto token = bearer_token(authorization);
  if (!token) return std::nullopt;
  auto claims = verify_token(*token, settings);
  if (!claims || !claims->contains("ver")) return std::nullopt;
  const auto purpose = claims->find("purpose");
  if (purpose != claims->end() && purpose->is_string() && purpose->get_ref<const std::string&>() == "strava_oauth_state") {
    return std::nullopt;
  }
  return claims;
}

}  // namespace korvane
