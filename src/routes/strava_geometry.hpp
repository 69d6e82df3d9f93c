// A Strava route's or activity's raw geometry, resolved from its documents:
//  1. a non-empty `latlng` stream (with `altitude` where it has a number), else
//  2. the detail's own `points` list (objects with numeric lat and lng), else
//  3. the detail's map polyline (`polyline`, then `summary_polyline`), decoded.
// The Strava client only fetches and caches documents; turning them into points is route
// work, done here.
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"
#include "routes/route_geometry.hpp"
#include "strava/strava_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {

// The stored route or activity documents hold no usable geometry: "Route detail payload
// is missing" or "Route payload does not include geometry".
class RouteGeometryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stream set as an object keyed by stream type: an object keeps its object members;
// a list is keyed by each object element's text `type` (later ones win); else empty.
Json normalize_stream_set(const std::optional<Json>& streams);

// Raw points from a detail document and a stream set (rules above). RouteGeometryError
// when the detail is not an object or holds no geometry.
std::vector<RouteInputPoint> points_from_payloads(const Json& detail, const std::optional<Json>& streams);

struct StravaRouteDetail {
  std::string source_id{};
  std::string name{};
  std::vector<RouteInputPoint> points{};
  std::optional<double> total_distance_m{};
  std::optional<double> total_elevation_m{};
  std::optional<Json> detail_payload{};   // the route detail, when it is an object
  std::optional<Json> streams_payload{};  // the stream set, only when it is an object
};

struct StravaRouteQuery {
  std::string user_id{};
  std::string source_id{};
  bool force_reload = false;
  std::optional<std::string> polyline{};  // a non-empty one answers at once
  std::optional<std::string> name{};
  std::optional<double> total_distance_m{};
  std::optional<double> total_elevation_m{};
};

// A route's raw geometry. With a non-empty polyline: decoded at once, no database, no
// Strava. Otherwise the user's cached `strava` row when it has a detail and streams file
// (unless force_reload), else fetched from Strava, stored in that row and committed (a
// geometry failure stops before anything is stored).
boost::asio::awaitable<StravaRouteDetail> get_strava_route_detail(const StravaService& strava, db::Session& db,
                                                                  StravaRouteQuery query);

}  // namespace korvane
