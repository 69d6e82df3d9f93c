// Route geometry: Encoded Polyline decoding and the processed form in which every route is
// served (distance along the route, grade, bearing and total climb per point).
// Pure computation on a sphere of radius 6371000 m; no state, no I/O. Processing is one
// linear pass that never merges, drops, reorders, smooths or clamps points: a 10 m rise
// over a 1 m segment is a grade of 1000 %.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace korvane {

struct RouteInputPoint {
  double lat = 0.0;
  double lng = 0.0;
  std::optional<double> elevation_m;
};

struct ProcessedRoutePoint {
  std::int64_t seq = 0;
  double lat = 0.0;
  double lng = 0.0;
  std::optional<double> elevation_m;
  double cumulative_dist_m = 0.0;  // great-circle distance from the first point
  double grade_pct = 0.0;          // of the segment ending here
  double bearing_deg = 0.0;        // of the segment ending here, [0, 360)
};

struct ProcessedRoute {
  std::vector<ProcessedRoutePoint> points;
  double total_distance_m = 0.0;
  double total_elevation_m = 0.0;  // sum of the rises of segments with both ends known
};

// Fewer than two points: the message is "At least two route points are required".
class RoutePointsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A polyline that cannot be decoded: it ends inside a value or after a latitude without
// its longitude, holds a character outside the alphabet ('?' to '~'), or a value too
// large for 64 bits.
class PolylineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Encoded Polyline Algorithm Format, precision 5: latitude/longitude pairs as deltas from
// the previous pair (the first from 0, 0). No point has an elevation; "" gives no points.
std::vector<RouteInputPoint> decode_polyline(std::string_view text);

// Throws RoutePointsError for fewer than two points. The first point carries the bearing
// of the first segment and a grade of 0.
ProcessedRoute process_route_points(std::span<const RouteInputPoint> points);

// Building blocks of process_route_points, exposed for tests.
double haversine_m(double lat1, double lng1, double lat2, double lng2);
double bearing(const RouteInputPoint& start, const RouteInputPoint& end);  // degrees, [0, 360)

}  // namespace korvane
