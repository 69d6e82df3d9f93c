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
  std::uint64_t result = 0;
  int shift = 0;
  while (true) {
    if (pos >= text.size()) throw PolylineError("Polyline ends inside a value");
    const char c = text[pos++];
    if (c < kPolylineFirst || c > kPolylineLast) throw PolylineError("Invalid polyline character");
    const auto chunk = static_cast<std::uint64_t>(c - kPolylineFirst);
    if (shift > 60 || (shift == 60 && (chunk & 0x1f) > 0xf)) {
      throw PolylineError("Polyline value too large");
    }
    result |= (chunk & 0x1f) << shift;
    shift += 5;
    if (chunk < 0x20) break;
  }
  const auto magnitude = static_cast<std::int64_t>(result >> 1);
  return (result & 1) != 0 ? ~magnitude : magnitude;
}

void add_delta(std::int64_t& total, std::int64_t delta) {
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
    if (pos >= text.size()) throw PolylineError("Polyline ends after a latitude");
    add_delta(lng, read_polyline_value(text, pos));
    points.push_back({static_cast<double>(lat) / 100000.0, static_cast<double>(lng) / 100000.0,
                      std::nullopt});
  }
  return points;
}

double haversine_m(double lat1, double lng1, double lat2, double lng2) {
  const double d_phi = (lat2 - lat1) * kDegToRad;
  const double d_lambda = (lng2 - lng1) * kDegToRad;
  const double phi1 = lat1 * kDegToRad;
  const double phi2 = lat2 * kDegToRad;
  const double s_phi = std::sin(d_phi / 2.0);
  const double s_lambda = std::sin(d_lambda / 2.0);
  const double a = s_phi * s_phi + std::cos(phi1) * std::cos(phi2) * (s_lambda * s_lambda);
  return 2.0 * kEarthRadiusM * std::asin(std::sqrt(a));
}

double bearing(const RouteInputPoint& start, const RouteInputPoint& end) {
  const double phi1 = start.lat * kDegToRad;
  const double phi2 = end.lat * kDegToRad;
  const double d_lambda = (end.lng - start.lng) * kDegToRad;
  const double y = std::sin(d_lambda) * std::cos(phi2);
  const double x = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(d_lambda);
  const double theta = std::atan2(y, x) * kRadToDeg;
  // theta + 360 lies in [180, 540], so fmod is already non-negative.
  return std::fmod(theta + 360.0, 360.0);
}

ProcessedRoute process_route_points(std::span<const RouteInputPoint> points) {
  if (points.size() < 2) throw RoutePointsError("At least two route points are required");
  ProcessedRoute route;
  route.points.reserve(points.size());
  double distance = 0.0;
  double climb = 0.0;
  const RouteInputPoint& first = points[0];
  route.points.push_back({0, first.lat, first.lng, first.elevation_m, 0.0, 0.0, bearing(first, points[1])});
  for (std::size_t i = 1; i < points.size(); ++i) {
    const RouteInputPoint& prev = points[i - 1];
    const RouteInputPoint& point = points[i];
    const double d = haversine_m(prev.lat, prev.lng, point.lat, point.lng);
    distance += d;
    double grade = 0.0;
    if (prev.elevation_m && point.elevation_m && d > 0.0) {
      const double rise = *point.elevation_m - *prev.elevation_m;
      grade = rise / d * 100.0;
      if (rise > 0.0) climb += rise;
    }
    route.points.push_back({static_cast<std::int64_t>(i), point.lat, point.lng, point.elevation_m,
                            distance, grade, bearing(prev, point)});
  }
  route.total_distance_m = distance;
  route.total_elevation_m = climb;
  return route;
}

}  // namespace korvane
