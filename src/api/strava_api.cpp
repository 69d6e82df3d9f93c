#include "api/strava_api.hpp"

#include "api/account_guard.hpp"
#include "api/services.hpp"
#include "auth/identity.hpp"
#include "common/json_members.hpp"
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


// Every proxy endpoint starts here: the signed-in user (401 otherwise) who has a Strava
// token (403 otherwise), before anything else is looked at. The unit of work is guarded: a
// sync or an import still running when its account is merged away or deleted commits no
// rows and writes no files (api/account_guard.hpp).
std::string require_strava_user(db::Session& db, Services& services, const Request& request) {
  std::string user_id = signed_in_user(services, db, request);
  if (!db::find<db::StravaToken>(db, user_id)) throw http::HttpError(403, "Strava is not connected for this user");
  return user_id;
}

// Whether decimal digits name a whole number that fits 63 bits.
std::optional<std::string> too_large_for_an_id(const Json& value) {
  const std::string& text = value.get_ref<const std::string&>();
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) return "Strava id is too large";
  return std::nullopt;
}

// The `{source_id}` of the path: decimal digits of a whole number that fits 63 bits (the
// file store names files by it), else 422.
const http::Schema kStravaIdPath = {Field::string("source_id").pattern("^[0-9]+$").refine(too_large_for_an_id)};
// The route preview's: any id, answered as given.
const http::Schema kAnyIdPath = {Field::string("source_id")};

std::string strava_source_id(const Request& request) {
  return http::validate_path(request, kStravaIdPath).text("source_id");
}

// The live ride service keeps each route's message; a route rewritten here must be read
// again by riders who join later.
void route_changed(Services& services, const Json& payload) {
  services.ride_engine.invalidate_route_payload(payload.at("route_id").get<std::string>());
}

Json optional_time(const std::optional<UtcTime>& time) {
  return time ? Json(iso_time::format(*time, false)) : Json();
}

template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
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

asio::awaitable<Response> get_authenticated_athlete(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = require_strava_user(db, services, request);
  const Json athlete = co_await services.strava.get_authenticated_athlete(db, user_id);
  Json answer = Json::object();
  answer["id"] = json_member::value_or_null(athlete, "id");
  answer["firstname"] = json_member::value_or_null(athlete, "firstname");
  answer["lastname"] = json_member::value_or_null(athlete, "lastname");
  const Json* medium = json_member::find(athlete, "profile_medium", json_member::Absent::Blank);
  answer["profile"] = medium != nullptr ? *medium : json_member::value_or_null(athlete, "profile");
  co_return Response::json(answer);
}

// ---------------------------------------------------------------------------------------
// Activities

asio::awaitable<Response> get_activities_sync_status(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = require_strava_user(db, services, request);
  co_return Response::json(services.strava.get_sync_status(db, user_id, "activities").to_json());
}

asio::awaitable<Response> sync_activities_from_strava(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = require_strava_user(db, services, request);
  const SyncResult result = co_await services.strava.sync_all_activities(db, user_id);
  co_return Response::json(result.to_json());
}

asio::awaitable<Response> list_activities(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = require_strava_user(db, services, request);
  Json items = Json::array();
  for (const auto& activity : services.strava.list_saved_activities(db, user_id)) items.push_back(activity_item(activity));
  co_return Response::json(items);
}

asio::awaitable<Response> get_activity_detail(Request& request, Services& services) {
  static const http::Schema kQuery = {Field::boolean("force_reload").or_default(false)};
  auto db = services.session();
  const std::string user_id = require_strava_user(db, services, request);
  const std::string source_id = strava_source_id(request);
  const auto query = http::validate_query(request, kQuery);
  const Json payload =
      co_await services.routes.get_or_create_from_strava_activity(db, user_id, source_id, query.boolean("force_reload"));
  route_changed(services, payload);
  co_return Response::json(payload);
}

// ---------------------------------------------------------------------------------------
// Routes

asio::awaitable<Response> get_routes_sync_status(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = require_strava_user(db, services, request);
  co_return Response::json(services.strava.get_sync_status(db, user_id, "routes").to_json());
}

asio::awaitable<Response> sync_routes_from_strava(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = require_strava_user(db, services, request);
  const SyncResult result = co_await services.strava.sync_all_routes(db, user_id);
  co_return Response::json(result.to_json());
}

asio::awaitable<Response> list_routes(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = require_strava_user(db, services, request);
  Json items = Json::array();
  for (const auto& route : services.strava.list_saved_routes(db, user_id)) items.push_back(route_item(route));
  co_return Response::json(items);
}

asio::awaitable<Response> get_route_detail(Request& request, Services& services) {
  static const http::Schema kQuery = {Field::boolean("force_reload").or_default(false),
                                      Field::string("polyline").allow_null(), Field::string("name").allow_null()};
  auto db = services.session();
  const std::string user_id = require_strava_user(db, services, request);
  const auto query = http::validate_query(request, kQuery);
  const auto polyline = query.optional_text("polyline");
  if (polyline && !polyline->empty()) {
    // The preview stores nothing and asks no one, so its id is only echoed: any id is
    // answered as given. The digits rule guards the ids that reach Strava or a file name.
    // A named query, not a braced temporary (docs/architecture.md#coroutine-rules).
    StravaRouteQuery preview_query;
    preview_query.user_id = user_id;
    preview_query.source_id = http::validate_path(request, kAnyIdPath).text("source_id");
    preview_query.polyline = polyline;
    preview_query.name = query.optional_text("name");
    const StravaRouteDetail detail = co_await get_strava_route_detail(services.strava, db, std::move(preview_query));
    co_return Response::json(route_preview(detail, user_id));
  }
  const std::string source_id = strava_source_id(request);
  const Json payload =
      co_await services.routes.get_or_create_from_strava_route(db, user_id, source_id, query.boolean("force_reload"));
  route_changed(services, payload);
  co_return Response::json(payload);
}

// ---------------------------------------------------------------------------------------
// Ride upload

asio::awaitable<Response> upload_ride_to_strava(Request& request, Services& services) {
  std::string user_id;
  {
    // The upload's own units of work find the ride and the token by the owner's id: an
    // account merged away or deleted meanwhile leaves them nothing to write.
    auto db = services.session();
    user_id = unguarded_user(services, db, request);
  }
  static const http::Schema kPath = {Field::string("ride_id")};
  const std::string ride_id = http::validate_path(request, kPath).text("ride_id");
  const UploadResult result = co_await services.uploads.upload_ride(services.database, ride_id, user_id);
  co_return Response::json(result.to_json());
}

}  // namespace

void register_strava_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kStravaErrors, services);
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
