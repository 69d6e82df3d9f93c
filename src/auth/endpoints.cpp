#include "auth/endpoints.hpp"

#include "app/app_state.hpp"
#include "auth/device_identity.hpp"
#include "auth/identity.hpp"
#include "auth/tokens.hpp"
#include "client/analytics.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "http/validation.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

// The validated body, or none when the request has none: an empty body or the JSON null.
std::optional<Json> optional_body(const Request& request, const http::Schema& schema) {
  if (text::strip(request.body).empty()) return std::nullopt;
  if (const auto document = json_read::try_parse(request.body); document && document->is_null()) return std::nullopt;
  return http::validate_body(request, schema);
}

std::optional<std::string> optional_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

asio::awaitable<Response> open_device_session(Request& request, AppState& state) {
  static const http::Schema kSchema = {Field::string("installation_id").require(),
                                       Field::string("installation_secret").require()};
  const auto body = optional_body(request, kSchema);
  auto db = state.session();
  const auto identity = get_current_identity(db, state.settings, request);

  if (!body) {
    if (identity.user_id) {
      if (auto user = db::find<db::User>(db, *identity.user_id)) {
        co_return Response::json(session_payload(db, state.settings, *user));
      }
    }
    co_await db.begin_write();
    db::User guest;
    db::insert(db, guest);
    db.commit();
    co_return Response::json(session_payload(db, state.settings, guest));
  }

  DeviceIdentityResult result;
  try {
    result = co_await resolve_or_create_installation(db, body->at("installation_id"), body->at("installation_secret"),
                                                     identity.user_id);
  } catch (const DeviceSecretMismatchError&) {
    db.rollback();
    throw http::HttpError(401, "Invalid installation credentials");
  } catch (const InvalidDeviceIdentityError& error) {
    db.rollback();
    throw http::HttpError(422, error.what());
  } catch (const DeviceIdentityError& error) {
    db.rollback();
    throw http::HttpError(409, error.what());
  }
  db.commit();
  co_return Response::json(session_payload(db, state.settings, result.user));
}

asio::awaitable<Response> logout(Request& request, AppState& state) {
  static const http::Schema kSchema = {Field::string("client_session_id").allow_null()};
  const auto body = optional_body(request, kSchema);
  auto db = state.session();
  const auto identity = get_current_identity(db, state.settings, request);
  if (!identity.user_id) throw http::HttpError(401, "Authentication required");
  const std::string& user_id = *identity.user_id;
  const auto client_session_id = body ? optional_text(body->at("client_session_id")) : std::nullopt;

  if (db::find<db::User>(db, user_id)) {
    co_await analytics::record_event(db, "logout", {client_session_id, user_id});
    co_await analytics::end_client_session(db, client_session_id, user_id, "logout",
                                           state.settings.analytics_session_timeout_s);
    db::update(db, "users", db::Changes().set_sql("token_version", "token_version + 1"), "id = ?", user_id);
    db.commit();
  }
  co_return Response::json(Json{{"status", "logged_out"}});
}

asio::awaitable<Response> me(Request& request, AppState& state) {
  auto db = state.session();
  const auto identity = get_current_identity(db, state.settings, request);
  const auto user = identity.user_id ? db::find<db::User>(db, *identity.user_id) : std::nullopt;
  if (!user) throw http::HttpError(401, "Authentication required");
  Json answer = Json::object();
  answer["authenticated"] = true;
  answer["user"] = session_user(db, *user);
  co_return Response::json(answer);
}

}  // namespace

void register_auth_routes(http::Router& router) {
  router.post("/auth/device", open_device_session);
  router.post("/auth/logout", logout);
  router.get("/auth/me", me);
}

}  // namespace korvane
