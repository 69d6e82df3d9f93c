/*
 * Tests how route geometry is resolved from Strava payloads, and how route details are fetched and
 * stored. points_from_payloads tries the streams first, then the detail's own point list, then the
 * map polyline, then the summary polyline. It throws RouteGeometryError when no source yields
 * geometry or when the detail is not an object. get_strava_route_detail is run against the fake
 * API and the test database. A caller-supplied polyline answers without any request. Otherwise the
 * detail and streams are fetched and stored, a second call is answered from the stored row, and a
 * route without geometry stores nothing.
 */
#include "routes/strava_geometry.hpp"

#include "support/strava_test_env.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Adds nothing of its own; the tests use the fixture's env_, strava_ and fake_.
class StravaGeometryServiceTest : public testing::StravaServiceFixture {};

// ---------------------------------------------------------------------------------------
// Geometry resolution

TEST(StravaGeometryTest, PointsFromPayloadsFollowsTheFirstRuleThatApplies) {
  using P = RouteInputPoint;
  struct Case {
    std::string name;
    Json detail;
    std::optional<Json> streams;
    std::vector<P> expected;
    // An empty error means the case must return points. An unexpected failure then fails the
    // message comparison in the catch, and a missing failure fails the check that follows the
    // call.
    std::string error;  // non-empty: the failure expected
  };
  // Holds both a full and a summary polyline, so the cases that use it show which one takes
  // priority.
  const Json map_detail = {{"map", {{"polyline", "_p~iF~ps|U_ulLnnqC"}, {"summary_polyline", "??"}}}};
  const std::vector<P> polyline_points = {{38.5, -120.2, std::nullopt}, {40.7, -120.95, std::nullopt}};
  // Altitudes pair with latlng entries by index, and a missing or null altitude becomes no
  // elevation. In list form, entries that are not objects or whose type is not a string are
  // skipped, and a later latlng replaces an earlier one. A latlng entry that has other keys but no
  // data ends the search with no points, while an empty latlng object falls through. Detail points
  // with an unusable lat or lng are skipped, and integer coordinates are accepted.
  const std::vector<Case> cases = {
      {"latlng with altitude, altitude shorter",
       Json::object(),
       Json{{"latlng", {{"data", {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}}}}}, {"altitude", {{"data", {10.0, nullptr}}}}},
       {{1.0, 2.0, 10.0}, {3.0, 4.0, std::nullopt}, {5.0, 6.0, std::nullopt}},
       ""},
      {"list-form streams, a later type replaces an earlier one",
       Json::object(),
       Json::array({Json{{"type", "latlng"}, {"data", {{9.0, 9.0}}}}, Json(7), Json{{"type", 3}},
                    Json{{"type", "altitude"}, {"data", {5.5, 6.5}}},
                    Json{{"type", "latlng"}, {"data", {{1.0, 2.0}, {3.0, 4.0}}}}}),
       {{1.0, 2.0, 5.5}, {3.0, 4.0, 6.5}},
       ""},
      {"latlng entry without data is final and empty",
       map_detail,
       Json{{"latlng", {{"series_type", "distance"}}}},
       {},
       ""},
      {"empty latlng entry falls through to the detail points",
       Json{{"points", {{{"lat", 1.0}, {"lng", 2.0}, {"elevation_m", 3.0}}, {{"lat", "x"}, {"lng", 1}}, 5,
                        {{"lat", 4}, {"lng", 5}}}}},
       Json{{"latlng", Json::object()}, {"altitude", {{"data", {1}}}}},
       {{1.0, 2.0, 3.0}, {4.0, 5.0, std::nullopt}},
       ""},
      {"detail points without a valid point fall through to the polyline",
       Json{{"points", {{{"lat", nullptr}, {"lng", 1.0}}}}, {"map", map_detail["map"]}},
       std::nullopt,
       polyline_points,
       ""},
      {"map polyline", map_detail, Json::array(), polyline_points, ""},
      {"summary polyline when the polyline is empty",
       Json{{"map", {{"polyline", ""}, {"summary_polyline", "_p~iF~ps|U_ulLnnqC"}}}},
       Json("not a stream set"),
       polyline_points,
       ""},
      {"detail not an object", Json::array(), Json{{"latlng", {{"data", {{1.0, 2.0}}}}}}, {},
       "Route detail payload is missing"},
      {"no geometry at all", Json{{"name", "x"}}, std::nullopt, {}, "Route payload does not include geometry"},
      {"map that is not an object", Json{{"map", "_p~iF~ps|U"}}, std::nullopt, {},
       "Route payload does not include geometry"},
      {"empty polylines", Json{{"map", {{"polyline", ""}, {"summary_polyline", ""}}}}, std::nullopt, {},
       "Route payload does not include geometry"},
  };
  // SCOPED_TRACE labels every failing assertion with the case name, since the cases share one
  // loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto points = points_from_payloads(c.detail, c.streams);
      EXPECT_TRUE(c.error.empty()) << "no failure";
      ASSERT_EQ(points.size(), c.expected.size());
      for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_DOUBLE_EQ(points[i].lat, c.expected[i].lat);
        EXPECT_DOUBLE_EQ(points[i].lng, c.expected[i].lng);
        EXPECT_EQ(points[i].elevation_m, c.expected[i].elevation_m);
      }
    } catch (const RouteGeometryError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Route detail and payloads

const Json kRouteDetail = {{"id", 501}, {"name", "Col"}, {"distance", 8000.0}, {"elevation_gain", 640.0}};
// Streams in list form, each with a latlng entry and an altitude entry of equal length.
const Json kRouteStreams = Json::array({Json{{"type", "latlng"}, {"data", {{45.0, 6.0}, {45.01, 6.0}}}},
                                        Json{{"type", "altitude"}, {"data", {1000.0, 1100.0}}}});

TEST_F(StravaGeometryServiceTest, RouteDetailDecodesPolylinesCachesFetchesAndStoresNothingOnGeometryFailure) {
  const std::string user = env_.add_user(8);
  auto session = env_.session();

  // A polyline and distance supplied by the caller give a result without any request. The name
  // then falls back to one built from the id, and no elevation total is known.
  const StravaRouteDetail preview =
      env_.run(get_strava_route_detail(
          strava_, session,
          {.user_id = user, .source_id = "501", .polyline = "_p~iF~ps|U_ulLnnqC", .total_distance_m = 12.5}));
  EXPECT_EQ(preview.name, "Strava Route 501");
  EXPECT_EQ(preview.points.size(), 2u);
  EXPECT_EQ(preview.total_distance_m, 12.5);
  EXPECT_FALSE(preview.total_elevation_m.has_value());
  EXPECT_TRUE(fake_.requests().empty());

  // Registers the fake API's answers for the detail and streams requests that an uncached call
  // makes.
  fake_.on_api("GET", "/routes/501", kRouteDetail);
  fake_.on_api("GET", "/routes/501/streams", kRouteStreams);
  const StravaRouteDetail fetched =
      env_.run(get_strava_route_detail(strava_, session, {.user_id = user, .source_id = "501"}));
  EXPECT_EQ(fetched.name, "Col");
  ASSERT_EQ(fetched.points.size(), 2u);
  EXPECT_EQ(fetched.points[1].elevation_m, 1100.0);
  EXPECT_EQ(fetched.total_distance_m, 8000.0);
  EXPECT_EQ(fetched.total_elevation_m, 640.0);
  EXPECT_EQ(fetched.detail_payload, kRouteDetail);
  EXPECT_FALSE(fetched.streams_payload.has_value());  // a list, not an object
  // The fetch leaves a routes row holding the detail JSON, along with a path to a file that stores
  // the streams.
  const auto row = db::select_one<db::Route>(session, "WHERE source = 'strava' AND source_id = '501'");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->detail_json, kRouteDetail);
  EXPECT_EQ(testing::StravaTestEnv::stored_document(*row->streams_file_path),
            testing::StravaTestEnv::unordered(kRouteStreams));
  EXPECT_EQ(fake_.requests().size(), 2u);

  // Clears the request log so the next call can be shown to make no request, because the stored
  // route answers it.
  fake_.clear_requests();
  const StravaRouteDetail cached =
      env_.run(get_strava_route_detail(strava_, session, {.user_id = user, .source_id = "501"}));
  EXPECT_EQ(cached.points.size(), 2u);
  EXPECT_TRUE(fake_.requests().empty());

  // A route whose documents hold no geometry fails before anything is stored.
  fake_.on_api("GET", "/routes/502", Json{{"id", 502}, {"name", "Empty"}});
  fake_.on_api("GET", "/routes/502/streams", Json::array());
  // Neither document holds geometry, so the call fails with the geometry message.
  expect_failure<RouteGeometryError>(get_strava_route_detail(strava_, session, {.user_id = user, .source_id = "502"}),
                                     "Route payload does not include geometry");
  // No row may exist for the failed route, so a failure leaves no partial route behind.
  EXPECT_FALSE(db::select_one<db::Route>(session, "WHERE source_id = '502'").has_value());
}

}  // namespace
}  // namespace korvane
