/*
 * Tests polyline decoding and route processing on a sphere of 6371 km radius. decode_polyline must
 * turn text into points without elevation and throw PolylineError on malformed text. haversine_m
 * and bearing are checked against closed-form answers. process_route_points is expected to number
 * the points and give each one a cumulative distance, a bearing and a grade, along with totals for
 * distance and climb, and to throw RoutePointsError for fewer than two points. Test points are
 * placed using kMetresPerDegree so that their spacing comes out in round metres.
 */
#include "routes/route_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace korvane {
namespace {

// Metres in one degree of arc on that sphere, about 111194.93. So 0.001 degree is about 111.19 m,
// the total checked in the bearing test.
constexpr double kMetresPerDegree = 6371000.0 * std::numbers::pi / 180.0;

TEST(DecodePolyline, PublishedExample) {
  const auto points = decode_polyline("_p~iF~ps|U_ulLnnqC_mqNvxq`@");
  const std::vector<std::pair<double, double>> expected = {
      {38.5, -120.2}, {40.7, -120.95}, {43.252, -126.453}};
  ASSERT_EQ(points.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_DOUBLE_EQ(points[i].lat, expected[i].first) << i;
    EXPECT_DOUBLE_EQ(points[i].lng, expected[i].second) << i;
    // Decoded points carry coordinates only, so their elevation stays empty.
    EXPECT_FALSE(points[i].elevation_m.has_value()) << i;
  }
}

TEST(DecodePolyline, EmptyAndZeroPoints) {
  EXPECT_TRUE(decode_polyline("").empty());
  // Zero values must still produce points: two are expected, and the second lies exactly at the
  // origin.
  const auto origin = decode_polyline("????");
  ASSERT_EQ(origin.size(), 2u);
  EXPECT_EQ(origin[1].lat, 0.0);
  EXPECT_EQ(origin[1].lng, 0.0);
}

TEST(DecodePolyline, MalformedTextIsAnError) {
  const std::vector<std::string> cases = {
      "_p~iF",              // a latitude without its longitude
      "_p~iF~ps|",          // ends inside the longitude (continuation bit set)
      "_p~iF~ps|U_",        // ends inside the second latitude
      "_p~iF~ps U",         // a blank is not in the alphabet
      "_p~iF~ps\x7fU",      // neither is DEL
      std::string(14, '~') + "??",  // a value wider than 64 bits
  };
  // Each truncated text or character outside the alphabet must throw PolylineError rather than
  // return the points read so far.
  for (const auto& text : cases) {
    EXPECT_THROW(decode_polyline(text), PolylineError) << text;
  }
}

TEST(RouteGeometry, BearingsOfTheFourDirections) {
  struct Case {
    RouteInputPoint end;
    double bearing;
  };
  const std::vector<Case> cases = {
      {{0.001, 0.0, {}}, 0.0}, {{0.0, 0.001, {}}, 90.0}, {{-0.001, 0.0, {}}, 180.0}, {{0.0, -0.001, {}}, 270.0}};
  for (const auto& c : cases) {
    // Every case starts at the origin, so its single segment runs 0.001 degree along one axis and
    // its bearing is exact.
    const std::vector<RouteInputPoint> points = {{0.0, 0.0, {}}, c.end};
    const auto route = process_route_points(points);
    ASSERT_EQ(route.points.size(), 2u);
    // The first point carries the first segment's bearing.
    EXPECT_NEAR(route.points[0].bearing_deg, c.bearing, 1e-9) << c.bearing;
    EXPECT_NEAR(route.points[1].bearing_deg, c.bearing, 1e-9) << c.bearing;
    // No elevations are given, so the grade falls back to 0.
    EXPECT_EQ(route.points[1].grade_pct, 0.0);
    EXPECT_NEAR(route.total_distance_m, 111.19, 0.005);
  }
}

TEST(RouteGeometry, HaversineAndBearingFormulas) {
  // A quarter of the equator, and a quarter meridian.
  EXPECT_NEAR(haversine_m(0, 0, 0, 90), 6371000.0 * std::numbers::pi / 2, 1e-6);
  EXPECT_NEAR(haversine_m(0, 0, 90, 0), 6371000.0 * std::numbers::pi / 2, 1e-6);
  // Identical points must give exactly zero, not a tiny rounding residue.
  EXPECT_EQ(haversine_m(12.5, 7.25, 12.5, 7.25), 0.0);
  // North-east from the origin, a hair under 45 degrees on a sphere.
  const double ne = bearing({0, 0, {}}, {1, 1, {}});
  EXPECT_GT(ne, 44.99);
  EXPECT_LT(ne, 45.0);
  // Identical points: atan2(0, 0), so 0; never 360 for a hair west of north.
  EXPECT_EQ(bearing({-33.9, 151.2, {}}, {-33.9, 151.2, {}}), 0.0);
  // A longitude a hair below zero gives a bearing just west of north, and the checks demand the
  // normalised range [0, 360).
  const double nnw = bearing({0, 0, {}}, {1, -1e-12, {}});
  EXPECT_GE(nnw, 0.0);
  EXPECT_LT(nnw, 360.0);
}

TEST(RouteGeometry, GradesAndClimb) {
  // A step of about 0.000899 degree puts consecutive points 100 m apart, so a 10 m rise gives a
  // grade of 10 percent.
  const double step = 100.0 / kMetresPerDegree;  // 100 m along the meridian
  struct Case {
    const char* name;
    std::vector<std::optional<double>> elevations;
    std::vector<double> grades;
    double climb;
  };
  // Grade is the rise over the preceding segment in percent, and climb sums only the rises. So up
  // then down gives 10 and -5 percent with a climb of 10. A missing elevation at either end of a
  // segment gives grade 0 and no climb, so the 100 to 120 change across the gap adds nothing.
  const std::vector<Case> cases = {
      {"up then down", {100.0, 110.0, 105.0}, {0.0, 10.0, -5.0}, 10.0},
      {"gap in the middle", {100.0, std::nullopt, 120.0}, {0.0, 0.0, 0.0}, 0.0},
      {"no elevations", {std::nullopt, std::nullopt, std::nullopt}, {0.0, 0.0, 0.0}, 0.0},
      {"descent only", {120.0, 110.0, 90.0}, {0.0, -10.0, -20.0}, 0.0},
  };
  for (const auto& c : cases) {
    std::vector<RouteInputPoint> points;
    for (std::size_t i = 0; i < c.elevations.size(); ++i) {
      points.push_back({static_cast<double>(i) * step, 0.0, c.elevations[i]});
    }
    const auto route = process_route_points(points);
    ASSERT_EQ(route.points.size(), points.size()) << c.name;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto& p = route.points[i];
      EXPECT_EQ(p.seq, static_cast<std::int64_t>(i)) << c.name;
      EXPECT_EQ(p.lat, points[i].lat) << c.name;
      EXPECT_EQ(p.elevation_m, points[i].elevation_m) << c.name;
      EXPECT_NEAR(p.cumulative_dist_m, 100.0 * static_cast<double>(i), 1e-6) << c.name;
      EXPECT_NEAR(p.grade_pct, c.grades[i], 1e-6) << c.name << " point " << i;
    }
    EXPECT_NEAR(route.total_distance_m, 200.0, 1e-6) << c.name;
    EXPECT_NEAR(route.total_elevation_m, c.climb, 1e-9) << c.name;
  }
}

TEST(RouteGeometry, RepeatedPointAndSteepSegment) {
  // One metre along the meridian, expressed in degrees.
  const double metre = 1.0 / kMetresPerDegree;
  const std::vector<RouteInputPoint> points = {
      {45.0, 7.0, 100.0}, {45.0, 7.0, 130.0}, {45.0 + metre, 7.0, 140.0}};
  // Point 1 repeats point 0 but is 30 m higher; point 2 lies 1 m north and another 10 m up.
  const auto route = process_route_points(points);
  // The repeated point: no distance, no grade, bearing 0, and its rise is not climb.
  EXPECT_EQ(route.points[1].cumulative_dist_m, 0.0);
  EXPECT_EQ(route.points[1].grade_pct, 0.0);
  EXPECT_EQ(route.points[1].bearing_deg, 0.0);
  EXPECT_EQ(route.points[0].bearing_deg, 0.0);
  // 10 m up over 1 m: no clamping.
  EXPECT_NEAR(route.points[2].grade_pct, 1000.0, 1e-3);
  // Only the 10 m rise of the last segment counts; the 30 m rise at zero distance is excluded.
  EXPECT_NEAR(route.total_elevation_m, 10.0, 1e-12);
  EXPECT_EQ(route.total_distance_m, route.points[2].cumulative_dist_m);
}

TEST(RouteGeometry, FewerThanTwoPointsFail) {
  const std::vector<std::vector<RouteInputPoint>> cases = {{}, {{1.0, 2.0, 3.0}}};
  for (const auto& points : cases) {
    try {
      process_route_points(points);
      // Reached only if nothing was thrown; an exception of any other type escapes the catch and
      // fails the test.
      ADD_FAILURE() << "no error for " << points.size() << " points";
    } catch (const RoutePointsError& e) {
      EXPECT_STREQ(e.what(), "At least two route points are required");
    }
  }
}

}  // namespace
}  // namespace korvane
