#include "api/strava_api.hpp"

#include "api/account_guard.hpp"
#include "app/app_state.hpp"
#include "auth/identity.hpp"
#include "http/error_table.hpp"
#include "http/validation.hpp"
#include "rides/strava_upload.hpp"
#include "routes/strava_geometry.hpp"

#include <charconv>
#include <cstdint>

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

const http::ErrorTable kStravaErrors = {
    http::ErrorTable::map<UploadInProgressError>(409),
    http::ErrorTable::map<UploadError>(400),
    http::ErrorTable::map<UploadFailedError>(502),
};

constexpr std::string_view kSourceIdPattern = "^[0-9]+$";

// Every proxy endpoint starts here: the signed-in user (401 otherwise) who has a Strava
// token (403 otherwise), before anything else is looked at. The unit of work is guarded: a
// sync or an import still running when its account is merged away or deleted commits no
// rows and writes no files (api/account_guard.hpp).
std::string require_strava_user(db::Session& db, AppState& state, const Request& request) {
  std::string user_id = guarded_caller_id(state, db, request);
  if (!db::find<db::StravaToken>(db, user_id)) throw http::HttpError(403, "Strava is not connected for this user");
  return user_id;
}

// The `{source_id}` of the path: decimal digits of a whole number that fits 63 bits (the
// file store names files by it), else 422.
std::string strava_source_id(const Request& request) {
  const Json value = http::validate_path(request, Field::string("source_id"));
  const std::string& text = value.get_ref<const std::string&>();
  const Json loc = Json::array({"path", "source_id"});
  http::Problems problems;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    problems.add("string_pattern_mismatch", loc, "String should match pattern '" + std::string(kSourceIdPattern) + "'",
                 text, Json{{"pattern", kSourceIdPattern}});
  } else {
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size()) {
      problems.add("value_error", loc, "Value error, Strava id is too large", text,
                   Json{{"error", "Strava id is too large"}});
    }
  }
  problems.throw_if_any();
  return text;
}

// The live ride service keeps each route's message; a route rewritten here must be read
// again by riders who join later.
void route_changed(AppState& state, const Json& payload) {
  if (state.ride_engine) state.ride_engine->invalidate_route_payload(payload.at("route_id").get<std::string>());
}

Json optional_time(const std::optional<UtcTime>& time) {
  return time ? Json(iso_time::format(*time, false)) : Json();
}

template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

Json athlete_member(const Json& athlete, std::string_view key) {
  if (!athlete.is_object()) return Json();
  const auto it = athlete.find(key);
  return it == athlete.end() ? Json() : *it;
}

Json activity_item(const db::Activity& activity) {
  Json item = Json::object();
  item["id"] = activity.id;
  item["source_id"] = activity.source_id;
  item["name"] = activity.name;
  item["sport_type"] = optional_value(activity.sport_type);
  item["distance_m"] = optional_value(activity.distance_m);
  item["moving_time_s"] = optional_value(activity.moving_time_s);
  item["total_elevation_m"] = optional_value(activity.total_elevation_m);
  item["start_date"] = optional_time(activity.start_date);
  item["summary_file_path"] = optional_value(activity.summary_file_path);
  item["detail_file_path"] = optional_value(activity.detail_file_path);
  item["streams_file_path"] = optional_value(activity.streams_file_path);
  return item;
}

Json route_item(const db::Route& route) {
  Json item = Json::object();
  item["id"] = route.id;
  item["source_id"] = optional_value(route.source_id);
  item["name"] = route.name;
  item["total_distance_m"] = route.total_distance_m;
  item["total_elevation_m"] = route.total_elevation_m;
  item["summary_file_path"] = optional_value(route.summary_file_path);
  item["detail_file_path"] = optional_value(route.detail_file_path);
  item["streams_file_path"] = optional_value(route.streams_file_path);
  return item;
}

// A Strava route drawn from a polyline the client already holds: nothing stored, so it has
// no route row and no created_at; its ids are the Strava id.
Json route_preview(const StravaRouteDetail& detail, const std::string& user_id) {
  Json preview = Json::object();
  preview["id"] = detail.source_id;
  preview["route_id"] = detail.source_id;
  preview["source"] = "strava_route";
  preview["source_id"] = detail.source_id;
  preview["name"] = detail.name;
  for (const char* key : {"sport_type", "distance_m", "total_distance_m", "total_elevation_m", "moving_time_s",
                          "start_date"}) {
    preview[key] = nullptr;
  }
  preview["created_by"] = user_id;
  Json points = Json::array();
  for (const auto& point : detail.points) {
    points.push_back(Json{{"lat", point.lat}, {"lng", point.lng}, {"elevation_m", nullptr}});
  }
  preview["points"] = std::move(points);
  return preview;
}

// ---------------------------------------------------------------------------------------
// Athlete

asio::awaitable<Response> get_authenticated_athlete(Request& request, AppState& state) {
  auto db = state.session();
  const std::string user_id = require_strava_user(db, state, request);
  const Json athlete = co_await state.strava.get_authenticated_athlete(db, user_id);
  Json answer = Json::object();
  answer["id"] = athlete_member(athlete, "id");
  answer["firstname"] = athlete_member(athlete, "firstname");
  answer["lastname"] = athlete_member(athlete, "lastname");
  Json profile = athlete_member(athlete, "profile_medium");
  if (profile.is_null() || (profile.is_string() && profile.get_ref<const std::string&>().empty())) {
    profile = athlete_member(athlete, "profile");
  }
  answer["profile"] = std::move(profile);
  co_return Response::json(answer);
}

// ---------------------------------------------------------------------------------------
// Activities

asio::awaitable<Response> get_activities_sync_status(Request& request, AppState& state) {
  auto db = state.session();
  const std::string user_id = require_strava_user(db, state, request);
  co_return Response::json(state.strava.get_sync_status(db, user_id, "activities").to_json());
}

asio::awaitable<Response> sync_activities_from_strava(Request& request, AppState& state) {
  auto db = state.session();
  const std::string user_id = require_strava_user(db, state, request);
  const SyncResult result = co_await state.strava.sync_all_activities(db, user_id);
  co_return Response::json(result.to_json());
}

asio::awaitable<Response> list_activities(Request& request, AppState& state) {
  auto db = state.session();
  const std::string user_id = require_strava_user(db, state, request);
  Json items = Json::array();
  for (const auto& activity : state.strava.list_saved_activities(db, user_id)) items.push_back(activity_item(activity));
  co_return Response::json(items);
}

asio::awaitable<Response> get_activity_detail(Request& request, AppState& state) {
  static const http::Schema kQuery = {Field::boolean("force_reload").or_default(false)};
  auto db = state.session();
  const std::string user_id = require_strava_user(db, state, request);
  const std::string source_id = strava_source_id(request);
  const auto query = http::validate_query(request, kQuery);
  const Json payload =
      co_await state.routes.get_or_create_from_strava_activity(db, user_id, source_id, query.boolean("force_reload"));
  route_changed(state, payload);
  co_return Response::json(payload);
}

// ---------------------------------------------------------------------------------------
// Routes

asio::awaitable<Response> get_routes_sync_status(Request& request, AppState& state) {
  auto db = state.session();
  const std::string user_id = require_strava_user(db, state, request);
  co_return Response::json(state.strava.get_sync_status(db, user_id, "routes").to_json());
}

asio::awaitable<Response> sync_routes_from_strava(Request& request, AppState& state) {
  auto db = state.session();
  const std::string user_id = require_strava_user(db, state, request);
  const SyncResult result = co_await state.strava.sync_all_routes(db, user_id);
  co_return Response::json(result.to_json());
}

asio::awaitable<Response> list_routes(Request& request, AppState& state) {
  auto db = state.session();
  const std::string user_id = require_strava_user(db, state, request);
  Json items = Json::array();
  for (const auto& route : state.strava.list_saved_routes(db, user_id)) items.push_back(route_item(route));
  co_return Response::json(items);
}

asio::awaitable<Response> get_route_detail(Request& request, AppState& state) {
  static const http::Schema kQuery = {Field::boolean("force_reload").or_default(false),
                                      Field::string("polyline").allow_null(), Field::string("name").allow_null()};
  auto db = state.session();
  const std::string user_id = require_strava_user(db, state, request);
  const auto query = http::validate_query(request, kQuery);
  const auto polyline = query.optional_text("polyline");
  if (polyline && !polyline->empty()) {
    // The preview stores nothing and asks no one, so its id is only echoed: any id is
    // answered as given. The digits rule guards the ids that reach Strava or a file name.
    // A named query: GCC does not keep a braced temporary alive across the co_await.
    StravaRouteQuery preview_query;
    preview_query.user_id = user_id;
    preview_query.source_id = http::validate_path(request, Field::string("source_id")).get<std::string>();
    preview_query.polyline = polyline;
    preview_query.name = query.optional_text("name");
    const StravaRouteDetail detail = co_await get_strava_route_detail(state.strava, db, std::move(preview_query));
    co_return Response::json(route_preview(detail, user_id));
  }
  const std::string source_id = strava_source_id(request);
  const Json payload =
      co_await state.routes.get_or_create_from_strava_route(db, user_id, source_id, query.boolean("force_reload"));
  route_changed(state, payload);
  co_return Response::json(payload);
}

// ---------------------------------------------------------------------------------------
// Ride upload

asio::awaitable<Response> upload_ride_to_strava(Request& request, AppState& state) {
  std::string user_id;
  {
    auto db = state.session();
    user_id = get_current_user_id(db, state.tokens, request);
  }
  const UploadResult result =
      co_await state.uploads.upload_ride(*state.database, request.path_params.at("ride_id"), user_id);
  co_return Response::json(result.to_json());
}

}  // namespace

void register_strava_routes(http::Router& router, AppState&) {
  auto routes = http::with_errors(router, kStravaErrors);
  routes.get("/api/strava/athlete", get_authenticated_athlete);
  routes.get("/api/strava/activities/sync-status", get_activities_sync_status);
  routes.post("/api/strava/activities/sync", sync_activities_from_strava);
  routes.get("/api/strava/activities", list_activities);
  routes.get("/api/strava/activities/{source_id}", get_activity_detail);
  routes.get("/api/strava/routes/sync-status", get_routes_sync_status);
  routes.post("/api/strava/routes/sync", sync_routes_from_strava);
  routes.get("/api/strava/routes", list_routes);
  routes.get("/api/strava/routes/{source_id}", get_route_detail);
  routes.post("/api/rides/{ride_id}/upload-to-strava", upload_ride_to_strava);
}

}  // namespace korvane
