/*
 * Runs RideableRouteService against a test environment with a database, a file store and a fake
 * Strava API. Each test prepares route rows, files or fake API replies, then calls a get_or_create
 * or serialize method. It then checks the payload JSON, the stored routes row, files on disk and
 * which API requests were made. The fixture helpers open a fresh session for each insert, lookup
 * or count, so they see only committed rows. The inputs covered are point lists such as GPX
 * imports, stored rows with different geometry sources, Strava routes and Strava activities.
 */
#include "routes/rideable_routes.hpp"

#include "common/json_read.hpp"
#include "support/strava_test_env.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Keys in the order items() yields them, so tests can check both which keys exist and their order.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Expected payload keys in order; comparing against keys() fails on any extra, missing or
// reordered key.
const std::vector<std::string> kPayloadKeys = {"id",         "route_id",          "source",
                                               "source_id",  "name",              "sport_type",
                                               "distance_m", "total_distance_m",  "total_elevation_m",
                                               "moving_time_s", "start_date",     "created_by",
                                               "created_at", "points"};
// Keys of each processed point in the payload.
const std::vector<std::string> kPointKeys = {"lat",       "lng",       "elevation_m", "cumulative_dist_m",
                                             "grade_pct", "bearing_deg"};

class RideableRoutesTest : public ::testing::Test {
 protected:
  // Inserts in its own committed write transaction and returns the route as db::insert left it, so
  // callers can read its id.
  db::Route insert_route(db::Route route) {
    auto session = env_.session();
    env_.run(session.begin_write());
    db::insert(session, route);
    session.commit();
    return route;
  }

  std::optional<db::Route> row(const std::string& id) {
    auto session = env_.session();
    return db::find<db::Route>(session, id);
  }

  std::int64_t count(const std::string& where) {
    auto session = env_.session();
    // where is pasted into the SQL text, so callers pass literal conditions.
    return *session.scalar<std::int64_t>("SELECT COUNT(*) FROM routes WHERE " + where);
  }

  testing::StravaTestEnv env_;
  // Both members below are initialised from env_, so they must stay declared after it.
  testing::FakeStrava& fake_ = env_.fake;
  RideableRouteService routes_{env_.strava, env_.files};
};

// ---------------------------------------------------------------------------------------
// Points sources

TEST_F(RideableRoutesTest, PointsSourcePayloadAndReimport) {
  const std::string user = env_.add_user(1);
  // Three points, the middle one without elevation. detail_extra holds members to merge into the
  // stored detail, including a name that differs from source.name.
  PointsRouteSource source{
      .user_id = user,
      .source = "gpx",
      .source_id = "sha-1",
      .name = "Lake loop",
      .points = {{45.0, 6.0, 100.0}, {45.001, 6.0, std::nullopt}, {45.002, 6.0, 130.0}},
      .start_date = UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 10h,
      .detail_extra = Json{{"metadata", {{"creator", "x"}}}, {"file_name", "lake.gpx"}, {"name", "From file"}},
  };
  auto session = env_.session();
  const Json payload = env_.run(routes_.get_or_create_from_points_source(session, source));

  EXPECT_EQ(keys(payload), kPayloadKeys);
  EXPECT_EQ(payload["id"], payload["route_id"]);
  EXPECT_EQ(payload["source"], "gpx");
  EXPECT_EQ(payload["source_id"], "sha-1");
  EXPECT_EQ(payload["name"], "Lake loop");
  EXPECT_EQ(payload["sport_type"], nullptr);
  EXPECT_EQ(payload["moving_time_s"], nullptr);
  // start_date is printed without a zone: 10:00 UTC on the given day.
  EXPECT_EQ(payload["start_date"], "2024-05-01T10:00:00");
  EXPECT_EQ(payload["created_by"], user);
  // created_at varies, so only its shape is checked: an ISO timestamp with optional microseconds.
  EXPECT_TRUE(std::regex_match(payload["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
  ASSERT_EQ(payload["points"].size(), 3u);
  EXPECT_EQ(keys(payload["points"][0]), kPointKeys);
  EXPECT_EQ(payload["points"][1]["elevation_m"], nullptr);
  // Totals are the processed ones when the source gives none: about 222.4 m, no climb
  // (no segment has both ends known).
  EXPECT_NEAR(payload["total_distance_m"].get<double>(), 222.39, 0.01);
  EXPECT_EQ(payload["distance_m"], payload["total_distance_m"]);
  EXPECT_EQ(payload["total_elevation_m"], 0.0);
  // The last point's cumulative distance equals the total.
  EXPECT_EQ(payload["points"][2]["cumulative_dist_m"], payload["total_distance_m"]);

  const auto stored = row(payload["id"]);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->source_name, "Lake loop");
  // The stored detail has id, name, source and points first, then the detail_extra members after
  // them.
  EXPECT_EQ(keys(*stored->detail_json),
            (std::vector<std::string>{"id", "name", "source", "points", "metadata", "file_name"}));
  EXPECT_EQ((*stored->detail_json)["name"], "From file");  // extra members are merged last
  // Stored points keep only lat, lng and elevation_m, with null for a missing elevation; the
  // processed fields are not stored.
  EXPECT_EQ((*stored->detail_json)["points"][1], (Json{{"lat", 45.001}, {"lng", 6.0}, {"elevation_m", nullptr}}));

  // The websocket message carries the same processed points as the payload.
  const Json message = routes_.get_route_ws_payload(*stored);
  EXPECT_EQ(keys(message), (std::vector<std::string>{"type", "route_id", "points"}));
  EXPECT_EQ(message["type"], "route");
  EXPECT_EQ(message["points"], payload["points"]);
  // Reading back by id gives exactly the payload that the create call returned.
  EXPECT_EQ(routes_.get_by_route_id(session, payload["id"]), payload);

  // Importing again returns the stored route untouched, unless force_reload.
  source.name = "Renamed";
  source.total_distance_m = 5000.0;
  const Json again = env_.run(routes_.get_or_create_from_points_source(session, source));
  EXPECT_EQ(again, payload);
  // An unchanged updated_at shows the second call wrote nothing.
  EXPECT_EQ(row(payload["id"])->updated_at, stored->updated_at);
  source.force_reload = true;
  // With force_reload the same row is rewritten: the new name applies, and the total given by the
  // source replaces the processed one.
  const Json reloaded = env_.run(routes_.get_or_create_from_points_source(session, source));
  EXPECT_EQ(reloaded["id"], payload["id"]);
  EXPECT_EQ(reloaded["name"], "Renamed");
  EXPECT_EQ(reloaded["total_distance_m"], 5000.0);
  EXPECT_EQ(count("source = 'gpx'"), 1);

  // Classic rides have no owner and do not meet the user's row.
  PointsRouteSource classic = source;
  classic.user_id.reset();
  classic.source = "gpx";
  const Json shared = env_.run(routes_.get_or_create_from_points_source(session, classic));
  // Without user_id a second row is created, with created_by null.
  EXPECT_NE(shared["id"], payload["id"]);
  EXPECT_EQ(shared["created_by"], nullptr);

  PointsRouteSource single = source;
  single.source_id = "sha-2";
  single.points.resize(1);
  // A single point throws RoutePointsError before anything is stored, so no sha-2 row exists
  // afterwards.
  try {
    env_.run(routes_.get_or_create_from_points_source(session, single));
    ADD_FAILURE() << "no failure";
  } catch (const RoutePointsError& error) {
    EXPECT_EQ(std::string(error.what()), "At least two route points are required");
  }
  EXPECT_EQ(count("source_id = 'sha-2'"), 0);
}

// ---------------------------------------------------------------------------------------
// Stored rows

TEST_F(RideableRoutesTest, StoredRowsServeTheirGeometry) {
  // Detail file with two points and no elevation.
  const std::string detail_file = env_.files.write_json(
      FileStore::kRoutesSummary, 1, Json{{"points", {{{"lat", 1.0}, {"lng", 2.0}}, {{"lat", 1.0}, {"lng", 2.001}}}}});
  // Streams file in Strava stream shape: latlng pairs and altitude values.
  const std::string streams_file = env_.files.write_json(
      FileStore::kRoutesStreams, 2,
      Json{{"latlng", {{"data", {{45.0, 6.0}, {45.001, 6.0}}}}}, {"altitude", {{"data", {100.0, 101.0}}}}});
  // Written and then removed, giving a path that names no file.
  const std::string deleted_streams = env_.files.write_json(FileStore::kRoutesStreams, 3, Json::object());
  std::filesystem::remove(deleted_streams);

  struct Case {
    std::string name;
    std::optional<Json> detail;
    std::optional<std::string> detail_file;
    std::optional<std::string> streams_file;
    std::vector<RouteInputPoint> expected;
    std::string error;
  };
  // Points inside detail_json are used first. An empty detail reads detail_file_path, and
  // otherwise the streams file is read. If that file is gone, the map polyline in the detail is
  // used. A detail with none of these throws RouteGeometryError, while no detail at all gives an
  // empty list.
  const std::vector<Case> cases = {
      {"one stored point", Json{{"points", {{{"lat", 1.5}, {"lng", 2.5}, {"elevation_m", 7.0}}}}}, {}, {},
       {{1.5, 2.5, 7.0}}, ""},
      {"no detail at all", std::nullopt, {}, {}, {}, ""},
      {"an empty detail reads the detail file", Json::object(), detail_file, {}, {{1.0, 2.0, std::nullopt}, {1.0, 2.001, std::nullopt}}, ""},
      {"detail without geometry", Json{{"name", "x"}}, {}, {}, {}, "Route payload does not include geometry"},
      {"streams file", Json{{"name", "x"}}, {}, streams_file, {{45.0, 6.0, 100.0}, {45.001, 6.0, 101.0}}, ""},
      {"deleted streams file serves the map polyline", Json{{"map", {{"polyline", "_p~iF~ps|U_ulLnnqC"}}}}, {},
       deleted_streams, {{38.5, -120.2, std::nullopt}, {40.7, -120.95, std::nullopt}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // source_id is the case name, so every case inserts a distinct row.
    const db::Route route = insert_route({.name = c.name,
                                          .source = "manual",
                                          .source_id = c.name,
                                          .detail_file_path = c.detail_file,
                                          .detail_json = c.detail,
                                          .streams_file_path = c.streams_file});
    // An unexpected RouteGeometryError still fails the test, because its non-empty text is
    // compared with the empty expected error.
    try {
      const Json payload = routes_.serialize_rideable_route(route);
      EXPECT_TRUE(c.error.empty()) << "no failure";
      const Json& points = payload["points"];
      ASSERT_EQ(points.size(), c.expected.size());
      for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_DOUBLE_EQ(points[i]["lat"].get<double>(), c.expected[i].lat);
        EXPECT_DOUBLE_EQ(points[i]["lng"].get<double>(), c.expected[i].lng);
        // A null elevation becomes nullopt, so absent elevations compare with the expected
        // optional.
        EXPECT_EQ(points[i]["elevation_m"].is_null() ? std::nullopt : std::optional(points[i]["elevation_m"].get<double>()),
                  c.expected[i].elevation_m);
      }
      // A lone point gets sequence number 0 and zero distance, grade and bearing.
      if (c.expected.size() == 1) {
        const auto processed = routes_.get_processed_route_points(route);
        EXPECT_EQ(processed[0].seq, 0);
        EXPECT_EQ(points[0]["cumulative_dist_m"], 0.0);
        EXPECT_EQ(points[0]["grade_pct"], 0.0);
        EXPECT_EQ(points[0]["bearing_deg"], 0.0);
      }
    } catch (const RouteGeometryError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }

  auto session = env_.session();
  // The static get_route_by_id returns an empty optional for an unknown id, while get_by_route_id
  // throws RouteNotFoundError.
  EXPECT_FALSE(RideableRouteService::get_route_by_id(session, "no-such-route").has_value());
  try {
    routes_.get_by_route_id(session, "no-such-route");
    ADD_FAILURE() << "no failure";
  } catch (const RouteNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "Route not found");
  }
}

// ---------------------------------------------------------------------------------------
// Strava routes

const Json kRouteStreams = {{"latlng", {{"data", {{45.0, 6.0}, {45.01, 6.0}}}}},
                            {"altitude", {{"data", {1000.0, 1100.0}}}}};

TEST_F(RideableRoutesTest, OpeningAStravaRouteConvertsItsSummaryRowAndCaches) {
  const std::string user = env_.add_user(21);
  // The list reply lets sync_routes create a summary row with a distance of 5000.
  fake_.on_api("GET", "/athletes/21/routes",
               Json::array({Json{{"id", 501}, {"name", "Col (list)"}, {"distance", 5000.0}}}));
  // The detail has no distance, an integer type and a fractional moving time.
  const Json detail = {{"id", 501},
                       {"name", "Col"},
                       {"type", 1},
                       {"elevation_gain", 0},
                       {"total_elevation_gain", 55.5},
                       {"estimated_moving_time", 1234.9},
                       {"start_date_local", "2024-05-01T10:00:00+02:00"}};
  fake_.on_api("GET", "/routes/501", detail);
  fake_.on_api("GET", "/routes/501/streams", kRouteStreams);
  auto session = env_.session();
  const auto summary = env_.run(env_.strava.sync_routes(session, user)).at(0);
  // Cleared so that only the open's calls are counted: the detail and the streams, two in all.
  fake_.clear_requests();

  const Json payload = env_.run(routes_.get_or_create_from_strava_route(session, user, "501"));
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(payload["id"], summary.id);  // the summary row, converted in place
  EXPECT_EQ(payload["source"], "strava_route");
  EXPECT_EQ(payload["name"], "Col");
  // The integer type 1 is stored as the string "1".
  EXPECT_EQ(payload["sport_type"], "1");
  EXPECT_EQ(payload["total_distance_m"], 5000.0);  // the detail has none: the row's total stays
  EXPECT_EQ(payload["total_elevation_m"], 55.5);
  // 1234.9 s becomes 1234, so the fraction is cut off, not rounded.
  EXPECT_EQ(payload["moving_time_s"], 1234);
  EXPECT_EQ(payload["start_date"], "2024-05-01T10:00:00");  // clock time kept, offset dropped
  ASSERT_EQ(payload["points"].size(), 2u);
  EXPECT_EQ(payload["points"][1]["elevation_m"], 1100.0);
  const auto converted = row(summary.id);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->detail_json, detail);
  EXPECT_EQ(converted->summary_file_path, summary.summary_file_path);
  const std::string first_streams = *converted->streams_file_path;
  EXPECT_NE(first_streams.find("/routes/streams/501-"), std::string::npos);

  fake_.clear_requests();
  // The second open is served from the row with no API call.
  EXPECT_EQ(env_.run(routes_.get_or_create_from_strava_route(session, user, "501")), payload);
  EXPECT_TRUE(fake_.requests().empty());

  // A reload calls the API again, writes a new streams file and deletes the one it replaces.
  const Json reloaded = env_.run(routes_.get_or_create_from_strava_route(session, user, "501", true));
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(reloaded["id"], payload["id"]);
  EXPECT_NE(*row(summary.id)->streams_file_path, first_streams);
  EXPECT_FALSE(std::filesystem::exists(first_streams)) << "a replaced streams file goes once no row names it";
  EXPECT_TRUE(std::filesystem::exists(*row(summary.id)->streams_file_path));

  // The converted row is still a cached Strava route, but the route importer's lookup (source
  // strava only) no longer sees it and reads Strava again; a later sync adds a new summary row.
  EXPECT_EQ(env_.strava.list_saved_routes(session, user).size(), 1u);
  fake_.clear_requests();
  // With the same user and id, get_strava_route_detail reads Strava again and adds a strava row,
  // so the saved list grows to two.
  env_.run(get_strava_route_detail(env_.strava, session, {.user_id = user, .source_id = "501"}));
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(count("source = 'strava' AND source_id = '501'"), 1);
  EXPECT_EQ(env_.strava.list_saved_routes(session, user).size(), 2u);

  // A `strava` row that already serves points is returned as it is.
  fake_.clear_requests();
  const std::string other = env_.add_user(22);
  // Another user gets a strava row from the importer. Opening it afterwards returns that row as it
  // is, with no API call.
  env_.run(get_strava_route_detail(env_.strava, session, {.user_id = other, .source_id = "501"}));
  fake_.clear_requests();
  const Json served = env_.run(routes_.get_or_create_from_strava_route(session, other, "501"));
  EXPECT_EQ(served["source"], "strava");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(RideableRoutesTest, UnservableRowsAreRebuiltAndImportsReadWithAnotherToken) {
  // The owner is added with no athlete id; the reader has athlete id 31 and its own token.
  const std::string owner = env_.add_user(std::nullopt, 1h, "owner-token", "r", false);
  const std::string reader = env_.add_user(31, 1h, "reader-token");
  fake_.on_api("GET", "/routes/700", Json{{"id", 700}, {"name", "Imported"}, {"distance", 1500}});
  fake_.on_api("GET", "/routes/700/streams", kRouteStreams);
  // A strava_imported row owned by owner whose detail has no geometry, so it cannot be served as
  // stored.
  const db::Route broken = insert_route({.name = "Broken",
                                         .source = "strava_imported",
                                         .source_id = "700",
                                         .created_by = owner,
                                         .detail_json = Json{{"name", "no geometry"}}});

  auto session = env_.session();
  // The broken row is rebuilt in place. It keeps owner as creator, but the API is read with
  // reader's token, as the Authorization check below confirms.
  const Json payload =
      env_.run(routes_.get_or_create_from_strava_route(session, owner, "700", false, reader, "strava_imported"));
  EXPECT_EQ(payload["id"], broken.id);
  EXPECT_EQ(payload["source"], "strava_imported");
  EXPECT_EQ(payload["created_by"], owner);
  EXPECT_EQ(payload["name"], "Imported");
  // The integer distance 1500 in the detail becomes 1500.0.
  EXPECT_EQ(payload["total_distance_m"], 1500.0);
  EXPECT_EQ(payload["points"].size(), 2u);
  const auto calls = fake_.requests("GET", "/api/v3/routes/700");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer reader-token");

  // Nameless details are named after the id.
  fake_.on_api("GET", "/routes/701", Json{{"id", 701}, {"name", ""}});
  fake_.on_api("GET", "/routes/701/streams", kRouteStreams);
  // An empty name is replaced by "Strava Route" followed by the id.
  EXPECT_EQ(env_.run(routes_.get_or_create_from_strava_route(session, reader, "701"))["name"], "Strava Route 701");
}

// ---------------------------------------------------------------------------------------
// Strava activities

TEST_F(RideableRoutesTest, OpeningAnActivityConvertsTheOlderRowAndSharesTheStreamsFile) {
  const std::string user = env_.add_user(41);
  fake_.on_api("GET", "/activities/77",
               Json{{"id", 77}, {"name", "Morning"}, {"sport_type", "Ride"}, {"distance", 12000.0},
                    {"moving_time", 1800}, {"total_elevation_gain", 80.0}, {"start_date", "2024-05-02T06:00:00Z"}});
  fake_.on_api("GET", "/activities/77/streams", kRouteStreams);
  // An older manual row keyed "strava-activity:77", with its own detail file.
  const std::string old_detail = env_.files.write_json(FileStore::kRoutesSummary, 77, Json{{"old", true}});
  const db::Route older = insert_route({.name = "Old form",
                                        .source = "manual",
                                        .source_id = "strava-activity:77",
                                        .created_by = user,
                                        .detail_file_path = old_detail});

  auto session = env_.session();
  // The older row is converted in place, keeping its id and taking source strava_activity and
  // source_id 77.
  const Json payload = env_.run(routes_.get_or_create_from_strava_activity(session, user, "77"));
  EXPECT_EQ(payload["id"], older.id);
  EXPECT_EQ(payload["source"], "strava_activity");
  EXPECT_EQ(payload["source_id"], "77");
  EXPECT_EQ(payload["name"], "Morning");
  EXPECT_EQ(payload["sport_type"], "Ride");
  EXPECT_EQ(payload["total_distance_m"], 12000.0);
  EXPECT_EQ(payload["total_elevation_m"], 80.0);
  EXPECT_EQ(payload["moving_time_s"], 1800);
  EXPECT_EQ(payload["start_date"], "2024-05-02T06:00:00");
  EXPECT_EQ(payload["points"].size(), 2u);

  const auto route = row(older.id);
  const auto activity = db::select_one<db::Activity>(session, "WHERE source_id = '77'");
  ASSERT_TRUE(route.has_value());
  ASSERT_TRUE(activity.has_value());
  // The route and activity rows name the same streams file, and the route's detail file path is
  // cleared.
  EXPECT_EQ(route->streams_file_path, activity->streams_file_path);
  EXPECT_FALSE(route->detail_file_path.has_value());
  EXPECT_FALSE(std::filesystem::exists(old_detail));  // the older detail file is removed

  // Every open rewrites the row; the activity cache spares the Strava calls.
  fake_.clear_requests();
  // A second open keeps the single strava_activity row under the same id.
  const Json again = env_.run(routes_.get_or_create_from_strava_activity(session, user, "77"));
  EXPECT_EQ(again["id"], older.id);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(count("source = 'strava_activity'"), 1);
}

}  // namespace
}  // namespace korvane
