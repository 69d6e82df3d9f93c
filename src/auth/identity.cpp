#include "auth/identity.hpp"

#include "auth/public_name.hpp"
#include "auth/tokens.hpp"

namespace korvane {

CurrentIdentity guest_identity() { return CurrentIdentity{}; }

TokenCheck check_token_subject(std::string_view token, const TokenSettings& settings) {
  TokenCheck check;
  auto claims = verify_token(token, settings);
  if (!claims) {
    check.refusal = TokenRefusal::Invalid;
    return check;
  }
  check.claims = std::move(*claims);
  const auto sub = check.claims.find("sub");
  if (sub == check.claims.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty()) {
    check.refusal = TokenRefusal::MissingSubject;
    return check;
  }
  check.subject = sub->get<std::string>();
  return check;
}

void check_token_user(db::Session& session, TokenCheck& check) {
  if (check.refusal) return;
  auto user = db::find<db::User>(session, check.subject);
  if (!user) {
    check.refusal = TokenRefusal::UnknownUser;
    return;
  }
  // The text "1" or the boolean true is not the integer 1.
  const auto ver = check.claims.find("ver");
  const bool equal = ver != check.claims.end() &&
                     (ver->is_number_unsigned()
                          ? user->token_version >= 0 &&
                                ver->get<std::uint64_t>() == static_cast<std::uint64_t>(user->token_version)
                          : ver->is_number_integer() && ver->get<std::int64_t>() == user->token_version);
  if (!equal) {
    check.refusal = TokenRefusal::StaleVersion;
    return;
  }
  check.user = std::move(user);
}

TokenCheck check_session_token(db::Session& session, const TokenSettings& settings, std::string_view token) {
  auto check = check_token_subject(token, settings);
  check_token_user(session, check);
  return check;
}

std::optional<db::User> authenticate_token(db::Session& session, const TokenSettings& settings,
                                           std::string_view token) {
  return check_session_token(session, settings, token).user;
}

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization || !authorization->starts_with(kScheme)) return std::nullopt;
  return authorization->substr(kScheme.size());
}

CurrentIdentity get_current_identity(db::Session& session, const TokenSettings& settings,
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

CurrentIdentity get_current_identity(db::Session& session, const TokenSettings& settings, const http::Request& request) {
  return get_current_identity(session, settings, request.header("Authorization"));
}

void authentication_required() { throw http::HttpError(401, "Authentication required"); }

std::string get_current_user_id(db::Session& session, const TokenSettings& settings, const http::Request& request) {
  auto identity = get_current_identity(session, settings, request);
  if (!identity.is_authenticated || !identity.user_id) authentication_required();
  return *identity.user_id;
}

std::optional<Json> decode_bearer_token(const TokenSettings& settings, std::optional<std::string_view> authorization) {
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
