/*
 * Decodes Encoded Polyline text into input points and turns a point sequence into processed points
 * carrying cumulative great-circle distance, grade and bearing. Decoding reads one variable-length
 * value at a time and adds it to a running latitude or longitude, so every pair is relative to the
 * one before. Processing walks consecutive pairs once. It computes each latitude's sine and cosine
 * a single time and reuses them for the next segment. haversine_m and bearing call the same
 * segment function, so their results match what processing stores.
 */
#include "routes/route_geometry.hpp"

#include <cmath>
#include <numbers>

namespace korvane {

namespace {

constexpr double kEarthRadiusM = 6371000.0;
constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr double kRadToDeg = 180.0 / std::numbers::pi;
constexpr char kPolylineFirst = '?';  // value 0
constexpr char kPolylineLast = '~';   // value 63: continuation bit and five data bits

// Reads one zig-zag encoded value starting at `pos`, advancing it.
std::int64_t read_polyline_value(std::string_view text, std::size_t& pos) {
  // The value is assembled from 5-bit groups, least significant first; shift is the bit position
  // where the next group lands.
  std::uint64_t result = 0;
  int shift = 0;
  while (true) {
    if (pos >= text.size()) throw PolylineError("Polyline ends inside a value");
    const char c = text[pos++];
    if (c < kPolylineFirst || c > kPolylineLast) throw PolylineError("Invalid polyline character");
    const auto chunk = static_cast<std::uint64_t>(c - kPolylineFirst);
    // A group at shift 60 has room for only bits 60 to 63, so its data must be at most 0xf. Any
    // group beyond that, the fourteenth or later, would push bits past 64.
    if (shift > 60 || (shift == 60 && (chunk & 0x1f) > 0xf)) {
      throw PolylineError("Polyline value too large");
    }
    result |= (chunk & 0x1f) << shift;
    shift += 5;
    // A chunk below 0x20 has its continuation bit clear, so it is the value's last group.
    if (chunk < 0x20) break;
  }
  // Zig-zag decoding: the lowest bit is the sign. Raw 2 gives magnitude 1 and returns 1; raw 3
  // gives magnitude 1 and returns ~1, which is -2.
  const auto magnitude = static_cast<std::int64_t>(result >> 1);
  return (result & 1) != 0 ? ~magnitude : magnitude;
}

void add_delta(std::int64_t& total, std::int64_t delta) {
  // The builtin stores the wrapped sum in total and reports overflow; that case throws rather than
  // letting the running coordinate wrap.
  if (__builtin_add_overflow(total, delta, &total)) throw PolylineError("Polyline value too large");
}

}  // namespace

std::vector<RouteInputPoint> decode_polyline(std::string_view text) {
  std::vector<RouteInputPoint> points;
  std::int64_t lat = 0;
  std::int64_t lng = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    add_delta(lat, read_polyline_value(text, pos));
    // A latitude that ends exactly at the end of the text leaves a pair half read.
    if (pos >= text.size()) throw PolylineError("Polyline ends after a latitude");
    add_delta(lng, read_polyline_value(text, pos));
    // Precision 5: a running total of 3850000 becomes 38.5 degrees.
    points.push_back({static_cast<double>(lat) / 100000.0, static_cast<double>(lng) / 100000.0,
                      std::nullopt});
  }
  return points;
}

namespace {

// A point's latitude in radians with its sine and cosine. Processing computes them once
// per point and shares them between the two segments that meet there; the results are the
// same doubles the formulas give when computed afresh.
struct Latitude {
  double phi;
  double sin_phi;
  double cos_phi;
  // phi must be declared before sin_phi and cos_phi, since members initialise in declaration order
  // and both read it.
  explicit Latitude(double lat) : phi(lat * kDegToRad), sin_phi(std::sin(phi)), cos_phi(std::cos(phi)) {}
};

struct Segment {
  double distance_m;
  double bearing_deg;
};

Segment segment(const RouteInputPoint& a, const Latitude& la, const RouteInputPoint& b, const Latitude& lb) {
  const double d_phi = (b.lat - a.lat) * kDegToRad;
  const double d_lambda = (b.lng - a.lng) * kDegToRad;
  const double s_phi = std::sin(d_phi / 2.0);
  const double s_lambda = std::sin(d_lambda / 2.0);
  // Haversine term: sin² of half the latitude change plus the cosine product times sin² of half
  // the longitude change.
  const double h = s_phi * s_phi + la.cos_phi * lb.cos_phi * (s_lambda * s_lambda);
  const double distance = 2.0 * kEarthRadiusM * std::asin(std::sqrt(h));

  const double y = std::sin(d_lambda) * lb.cos_phi;
  // Initial bearing from a toward b; atan2 gives theta in (-180, 180] degrees.
  const double x = la.cos_phi * lb.sin_phi - la.sin_phi * lb.cos_phi * std::cos(d_lambda);
  const double theta = std::atan2(y, x) * kRadToDeg;
  // theta + 360 lies in [180, 540], so fmod is already non-negative.
  return {distance, std::fmod(theta + 360.0, 360.0)};
}

}  // namespace

double haversine_m(double lat1, double lng1, double lat2, double lng2) {
  const RouteInputPoint a{lat1, lng1, std::nullopt};
  const RouteInputPoint b{lat2, lng2, std::nullopt};
  // Elevation plays no part in the distance, so the points carry none.
  return segment(a, Latitude(lat1), b, Latitude(lat2)).distance_m;
}

double bearing(const RouteInputPoint& start, const RouteInputPoint& end) {
  return segment(start, Latitude(start.lat), end, Latitude(end.lat)).bearing_deg;
}

ProcessedRoute process_route_points(std::span<const RouteInputPoint> points) {
  if (points.size() < 2) throw RoutePointsError("At least two route points are required");
  ProcessedRoute route;
  // Sized up front so slot 0 can be filled after the loop, once the first segment's bearing is
  // known.
  route.points.resize(points.size());
  double distance = 0.0;
  double climb = 0.0;
  // Holds the cached trigonometry of points[i - 1] and is handed to each next segment.
  Latitude previous_lat(points[0].lat);
  for (std::size_t i = 1; i < points.size(); ++i) {
    const RouteInputPoint& prev = points[i - 1];
    const RouteInputPoint& point = points[i];
    const Latitude lat(point.lat);
    const Segment seg = segment(prev, previous_lat, point, lat);
    distance += seg.distance_m;
    double grade = 0.0;
    // Grade needs both elevations and a non-zero length. A repeated point (distance 0) keeps grade
    // 0 and adds no climb instead of dividing by zero. Example: a 5 m rise over 100 m gives 5 %.
    if (prev.elevation_m && point.elevation_m && seg.distance_m > 0.0) {
      const double rise = *point.elevation_m - *prev.elevation_m;
      grade = rise / seg.distance_m * 100.0;
      // Only rises are summed; descents never reduce the total climb.
      if (rise > 0.0) climb += rise;
    }
    route.points[i] = {static_cast<std::int64_t>(i), point.lat, point.lng, point.elevation_m,
                       distance, grade, seg.bearing_deg};
    previous_lat = lat;
  }
  // The first point has no segment of its own: it shows the first segment's bearing.
  const RouteInputPoint& first = points[0];
  // points[1] always exists here, because fewer than two points threw earlier.
  route.points[0] = {0, first.lat, first.lng, first.elevation_m, 0.0, 0.0, route.points[1].bearing_deg};
  route.total_distance_m = distance;
  route.total_elevation_m = climb;
  return route;
}

}  // namespace korvane
