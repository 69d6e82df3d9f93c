/*
 * Serves route imports and route reads over HTTP. Each handler resolves the signed-in user first,
 * then checks its body or query against a static schema. Imports also spend one token of the
 * per-account import bucket before calling the route import code. Exceptions thrown below become
 * HTTP answers through the error table given to with_errors. After an import, the payload's
 * route_id is evicted from the live ride service.
 */
#include "api/routes_api.hpp"

#include "api/account_guard.hpp"
#include "api/rate_limits.hpp"
#include "api/services.hpp"
#include "auth/identity.hpp"
#include "http/error_table.hpp"
#include "http/validation.hpp"
#include "routes/gpx_import.hpp"
#include "routes/rideable_routes.hpp"
#include "routes/route_geometry.hpp"
#include "routes/route_import.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::FieldType;
using http::Request;
using http::Response;

// Bounds of the short texts of the import bodies (the body limit bounds the rest).
constexpr std::size_t kMaxSourceIdChars = 256;
constexpr std::size_t kMaxNameChars = 1024;
constexpr std::size_t kMaxUrlChars = 4096;
constexpr std::size_t kMaxFileNameChars = 1024;

// A source id that must be a Strava id (known only once the import has looked at the
// source and the stored routes), reported like any other invalid body member.
Json strava_id_problem(const StravaIdError& error) {
  // The problem is placed at body.source_id with the offending value and the digits pattern, so
  // the 422 answer has the same shape as a schema failure.
  return http::pattern_mismatch(Json::array({"body", "source_id"}), error.source_id(), "^[0-9]+$").detail();
}

// Each entry maps an exception type thrown by the import and lookup code to a status;
// StravaIdError alone has its answer built by strava_id_problem.
const http::ErrorTable kRouteErrors = {
    http::ErrorTable::map<RouteNotFoundError>(404),
    http::ErrorTable::map<RoutePointsError>(400),
    http::ErrorTable::map<GpxImportError>(400),
    http::ErrorTable::map<RouteImportError>(400),
    http::ErrorTable::map<RouteLinkError>(400),
    http::ErrorTable::map_built<StravaIdError, strava_id_problem>(422),
    http::ErrorTable::map<GuestImportNotConfiguredError>(403),
    http::ErrorTable::map<GuestFallbackMissingError>(503),
    http::ErrorTable::map<GuestForceReloadError>(403),
};

// The live ride service keeps one route message per route; riders who join after this
// get the route as it is now stored.
void drop_cached_route(Services& services, const Json& payload) {
  services.ride_engine.invalidate_route_payload(payload["route_id"].get<std::string>());
}

// The body's `points`, each checked as a point object (lat, lng, elevation_m).
std::vector<RouteInputPoint> body_points(const http::Fields& body) {
  static const http::Schema kPoint = {Field::number("lat").require(), Field::number("lng").require(),
                                      Field::number("elevation_m").allow_null()};
  const Json& list = body["points"];
  std::vector<RouteInputPoint> points;
  // An absent or null points member yields an empty list rather than an error.
  if (list.is_null()) return points;
  points.reserve(list.size());
  http::Problems problems;
  // Every element is checked even after a failure, so one answer lists all bad points; once any
  // problem is recorded no further point is appended, since throw_if_any then discards the vector.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto point = http::validate_object(list[i], kPoint, Json::array({"body", "points", i}), problems);
    if (problems.empty()) {
      points.push_back({point.number("lat"), point.number("lng"), point.optional_number("elevation_m")});
    }
  }
  problems.throw_if_any();
  return points;
}

asio::awaitable<Response> import_route(Request& request, Services& services) {
  static const http::Schema kSchema = {
      Field::string("source").or_default("strava").choices({"strava", "gpx", "manual"}),
      Field::string("source_id").require().min_len(1).max_len(kMaxSourceIdChars),
      Field::string("name").allow_null().max_len(kMaxNameChars),
      Field::string("polyline").allow_null().max_len(kMaxPolylineChars),
      Field::array("points", FieldType::Object).allow_null().max_len(kMaxImportPoints),
      Field::number("total_distance_m").allow_null(),
      Field::number("total_elevation_m").allow_null(),
      Field::boolean("force_reload").or_default(false),
  };
  auto db = services.session();
  std::string user_id = signed_in_user(services, db, request);
  const auto body = http::validate_body(request, kSchema);
  // The import token is taken only after authentication and body validation succeed, so a 401 or a
  // rejected body never uses up the account's import budget.
  take_or_refuse(services.route_imports, user_id, kTooManyImports);
  // user_id is moved into the request here and must not be read afterwards.
  RouteImportRequest import{
      .user_id = std::move(user_id),
      .source = body.text("source"),
      .source_id = body.text("source_id"),
      .name = body.optional_text("name"),
      .polyline = body.optional_text("polyline"),
      .points = body_points(body),
      .total_distance_m = body.optional_number("total_distance_m"),
      .total_elevation_m = body.optional_number("total_elevation_m"),
      .force_reload = body.boolean("force_reload"),
  };
  auto result = co_await import_route_request(services.routes, services.strava, db, std::move(import));
  // A cached result is answered without a commit or an eviction; a fresh one is committed first,
  // so a rider whose route message is rebuilt after the eviction reads the committed row.
  if (!result.cached) {
    db.commit();
    drop_cached_route(services, result.payload);
  }
  co_return Response::json(result.payload);
}

asio::awaitable<Response> import_route_from_url(Request& request, Services& services) {
  static const http::Schema kSchema = {
      Field::string("url").require().min_len(1).max_len(kMaxUrlChars),
      Field::boolean("force_reload").or_default(false),
  };
  auto db = services.session();
  std::string user_id = signed_in_user(services, db, request);
  const auto body = http::validate_body(request, kSchema);
  take_or_refuse(services.route_imports, user_id, kTooManyImports);
  // Unlike the point import, this handler calls no commit and evicts the route after every
  // successful import, cached or not.
  const Json payload = co_await import_strava_route_link(services.routes, db, std::move(user_id), body.text("url"),
                                                         body.boolean("force_reload"),
                                                         services.settings.guest_fallback_strava_id);
  drop_cached_route(services, payload);
  co_return Response::json(payload);
}

asio::awaitable<Response> import_gpx_route(Request& request, Services& services) {
  static const http::Schema kSchema = {
      Field::string("file_name").allow_null().max_len(kMaxFileNameChars),
      Field::string("content_base64").require().min_len(1),
      Field::boolean("force_reload").or_default(false),
  };
  auto db = services.session();
  std::string user_id = signed_in_user(services, db, request);
  const auto body = http::validate_body(request, kSchema);
  take_or_refuse(services.route_imports, user_id, kTooManyImports);
  // The Base64 text is only checked for presence here; its size is bounded by the route's body
  // limit and its decoding is left to import_gpx_upload.
  const std::string content = body.text("content_base64");
  const Json payload = co_await import_gpx_upload(services.routes, db, std::move(user_id), content,
                                                  body.optional_text("file_name"), body.boolean("force_reload"));
  drop_cached_route(services, payload);
  co_return Response::json(payload);
}

asio::awaitable<Response> list_saved_routes(Request& request, Services& services) {
  static const http::Schema kSchema = {Field::string("sources").allow_null()};
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  const auto query = http::validate_query(request, kSchema);
  // An absent sources filter reaches parse_route_sources as an empty string.
  const auto sources = parse_route_sources(query.optional_text("sources").value_or(""));
  co_return Response::json(list_route_summaries(db, user_id, sources));
}

asio::awaitable<Response> get_route(Request& request, Services& services) {
  auto db = services.session();
  // The caller is resolved only to refuse anonymous requests with 401; the route is then fetched
  // by id alone, whoever owns it.
  signed_in_user(services, db, request);
  static const http::Schema kPath = {Field::string("route_id")};
  const auto path = http::validate_path(request, kPath);
  Json payload = services.routes.get_by_route_id(db, path.text("route_id"));
  // The answer always carries cached set to true, since it is read from storage and never imported
  // here.
  payload["cached"] = true;
  co_return Response::json(payload);
}

}  // namespace

void register_route_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kRouteErrors, services);
  // Only the point and GPX imports get the larger body limit; the link import and the reads keep
  // the router's default.
  routes.post("/api/routes/import", import_route, {.body_limit = kRouteImportBodyLimit});
  routes.post("/api/routes/import-from-url", import_route_from_url);
  routes.post("/api/routes/import-gpx", import_gpx_route, {.body_limit = kRouteImportBodyLimit});
  routes.get("/api/routes", list_saved_routes);
  routes.get("/api/routes/{route_id}", get_route);
}

}  // namespace korvane
