// The rideable route store: every kind of route (Strava route, Strava activity track, GPX
// upload, point list, classic catalogue ride) as one `routes` row, and the two payloads
// clients receive for it.
//  - A row is identified by (owner, source, source id); a null owner matches only rows
//    without one (classic rides). Older forms are found and converted in place, keeping
//    the row id: a `strava` summary row for `strava_route`, a `manual` row with source id
//    "strava-activity:<id>" for `strava_activity`.
//  - Raw geometry lives in `detail_json` (and for Strava sources in a streams file of the
//    file store); processed points are never stored but computed on every payload.
//  - Every upsert commits on its own, clears `detail_file_path` and then deletes the older
//    detail file it pointed at (a failure to delete is ignored). Replaced streams files
//    stay on disk.
//  - The get-or-create operations return an existing row's payload when it serves points
//    (unless force_reload); any failure while serializing it leads to a rebuild instead.
//    Plain reads (serialize_rideable_route, get_by_route_id) let such failures through.
// Callers that changed a route tell the live ride service to drop its cached message.
#pragma once

#include "common/iso_time.hpp"
#include "common/json_text.hpp"
#include "db/database.hpp"
#include "db/records.hpp"
#include "routes/route_geometry.hpp"
#include "routes/strava_geometry.hpp"
#include "storage/file_store.hpp"
#include "strava/strava_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The values this store writes into `routes.source`, and the older forms it converts.
namespace route_source {
inline constexpr std::string_view kStravaRoute = "strava_route";
inline constexpr std::string_view kStravaImported = "strava_imported";
inline constexpr std::string_view kStravaActivity = "strava_activity";
inline constexpr std::string_view kManual = "manual";
inline constexpr std::string_view kGpx = "gpx";
inline constexpr std::string_view kClassicGpx = "classic_gpx";
inline constexpr std::string_view kStravaSummary = "strava";               // synced route summaries
inline constexpr std::string_view kLegacyActivityPrefix = "strava-activity:";  // manual rows of old
}  // namespace route_source

// "Route not found".
class RouteNotFoundError : public std::runtime_error {
 public:
  RouteNotFoundError() : std::runtime_error("Route not found") {}
};

// A route made from raw points (GPX upload, point import, classic ride).
struct PointsRouteSource {
  std::optional<std::string> user_id{};  // none: shared by all users (classic rides)
  std::string source{};
  std::string source_id{};
  std::string name{};
  std::vector<RouteInputPoint> points{};
  std::optional<std::string> sport_type{};
  std::optional<double> total_distance_m{};   // none: the processed total
  std::optional<double> total_elevation_m{};  // none: the processed climb
  std::optional<std::int64_t> moving_time_s{};
  // The clock time as the source wrote it; an offset is dropped, not applied.
  std::optional<UtcTime> start_date{};
  Json detail_extra = Json::object();  // merged last into the stored detail
  bool force_reload = false;
};

class RideableRouteService {
 public:
  RideableRouteService(const StravaService& strava, const FileStore& file_store);

  // Opens a Strava route for `user_id`, reading Strava with the token of `access_user_id`
  // (default: the user). `route_source` is strava_route or strava_imported.
  boost::asio::awaitable<Json> get_or_create_from_strava_route(
      db::Session& db, std::string user_id, std::string source_id, bool force_reload = false,
      std::optional<std::string> access_user_id = std::nullopt,
      std::string route_source = std::string(route_source::kStravaRoute)) const;

  // RoutePointsError "At least two route points are required" for fewer than two points.
  boost::asio::awaitable<Json> get_or_create_from_points_source(db::Session& db, PointsRouteSource source) const;

  // Rewrites the activity's route row on every call (the activity cache decides whether
  // Strava is read); the row shares the activity's streams file.
  boost::asio::awaitable<Json> get_or_create_from_strava_activity(db::Session& db, std::string user_id,
                                                                  std::string source_id,
                                                                  bool force_reload = false) const;

  // The route payload: id, route_id, source, source_id, name, sport_type, distance_m,
  // total_distance_m, total_elevation_m, moving_time_s, start_date, created_by, created_at,
  // points. RouteGeometryError when a stored detail object holds no geometry; file read
  // errors pass through.
  Json serialize_rideable_route(const db::Route& route) const;
  // The WebSocket route message: type "route", route_id, points.
  Json get_route_ws_payload(const db::Route& route) const;
  // Two or more raw points processed; zero or one served as they are with zero distance,
  // grade and bearing; no detail object: no points.
  std::vector<ProcessedRoutePoint> get_processed_route_points(const db::Route& route) const;
  // lat, lng, elevation_m, cumulative_dist_m, grade_pct, bearing_deg.
  static Json serialize_point(const ProcessedRoutePoint& point);

  static std::optional<db::Route> get_route_by_id(db::Session& db, const std::string& route_id);
  // RouteNotFoundError when there is no such row.
  Json get_by_route_id(db::Session& db, const std::string& route_id) const;

  // The row of (owner, source, source id), else its older form (see above).
  static std::optional<db::Route> find_existing_source_route(db::Session& db,
                                                             const std::optional<std::string>& user_id,
                                                             std::string_view source, std::string_view source_id);

 private:
  struct Upsert {
    std::optional<std::string> owner{};
    std::string source{};
    std::string source_id{};
    std::string name{};
    std::optional<std::string> sport_type{};
    std::optional<double> total_distance_m{};
    std::optional<double> total_elevation_m{};
    std::optional<std::int64_t> moving_time_s{};
    std::optional<UtcTime> start_date{};
    Json detail{};
    std::optional<std::string> streams_file_path{};
    // When set, writes the streams file and returns its path (replacing streams_file_path).
    // It runs inside the write transaction, after the unit of work's guard: a file that the
    // row will name is never written for an account that is gone or being deleted.
    std::function<std::string()> write_streams{};
  };
  boost::asio::awaitable<db::Route> upsert_route_from_source(db::Session& db, Upsert upsert) const;
  // The payload of an existing row when it serves points; failures count as "no".
  std::optional<Json> reusable_payload(const std::optional<db::Route>& route) const;

  const StravaService& strava_;
  const FileStore& file_store_;
};

}  // namespace korvane
