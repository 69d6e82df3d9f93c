// The route endpoints under /api/routes over the wire, with a fake Strava.
#include "support/fake_strava.hpp"
#include "support/test_server.hpp"
#include "support/wire_clients.hpp"

#include "api/routes_api.hpp"
#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/iso_time.hpp"
#include "db/records.hpp"
#include "support/live_fixture.hpp"
#include "routes/gpx_import.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace asio = boost::asio;
using db::testing::RawConnection;
namespace fs = std::filesystem;
using korvane::testing::FakeStrava;
using korvane::testing::Guest;
using korvane::testing::HttpResult;
using korvane::testing::Rider;
using korvane::testing::TestServer;

// Exercises the /api/routes endpoints over real HTTP against a TestServer whose Strava API, OAuth
// and web bases all point at a FakeStrava, then checks status codes, JSON payloads and the stored
// rows. The RoutesApiTest fixture creates guests, links some of them to a Strava athlete by
// writing the user row and a token inside the server's loop, and sends requests with their bearer
// token. Tests read columns back through a separate raw connection to the server's database file.
// The fake records every request it receives, so tests prove caching by counting calls.
// RoutesLiveTest joins riders to see when the live ride service's cached route message is
// refreshed.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Member names of a route payload in the order the responses emit them; the points import adds
// `cached` after these, while the GPX and link imports answer with exactly this list.
const std::vector<std::string> kPayloadKeys = {
    "id",          "route_id",          "source",        "source_id",  "name",       "sport_type", "distance_m",
    "total_distance_m", "total_elevation_m", "moving_time_s", "start_date", "created_by", "created_at", "points"};
// Takes the list by value and appends to that copy, so kPayloadKeys itself never gains `cached`.
std::vector<std::string> with_cached(std::vector<std::string> names) {
  names.push_back("cached");
  return names;
}

// Three points 0.001 degrees of latitude apart (about 111 m each), climbing 10 m, then 5 m.
const Json kPoints = Json::array({{{"lat", 45.0}, {"lng", 6.0}, {"elevation_m", 100.0}},
                                  {{"lat", 45.001}, {"lng", 6.0}, {"elevation_m", 110.0}},
                                  {{"lat", 45.002}, {"lng", 6.0}, {"elevation_m", 115.0}}});
// Two points without elevation, 0.001 degrees of longitude apart at latitude 46; the reload test
// expects about 77.2 m, since 111.2 m per 0.001 degree times cos 46° (about 0.695) gives 77.2.
const Json kOtherPoints = Json::array({{{"lat", 46.0}, {"lng", 7.0}}, {{"lat", 46.0}, {"lng", 7.001}}});

// Builds a GPX 1.1 text with a metadata name and one track segment of three points: latitudes
// first_lat, +0.001 and +0.002 at longitude 6.0, elevations 100, 110 and 120, times 07:00 to
// 07:02. The elevation gain is therefore 20 m. A different name or first latitude gives different
// bytes, and so a different SHA-256 source id.
std::string gpx_document(std::string_view name = "Lake Loop", double first_lat = 45.0) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx xmlns=\"http://www.topografix.com/GPX/1/1\" version=\"1.1\" "
      "creator=\"test\"><metadata><name>" +
      std::string(name) + "</name></metadata><trk><trkseg>";
  // The minute is written as "0" plus the index, so this only forms valid times while there are
  // fewer than ten points.
  for (int i = 0; i < 3; ++i) {
    out += "<trkpt lat=\"" + std::to_string(first_lat + 0.001 * i) + "\" lon=\"6.0\"><ele>" +
           std::to_string(100 + 10 * i) + "</ele><time>2024-05-01T07:0" + std::to_string(i) + ":00Z</time></trkpt>";
  }
  return out + "</trkseg></trk></gpx>";
}

// The route detail the fake returns: the importer takes `name` as the route name, `distance` as
// total_distance_m and `elevation_gain` as total_elevation_m.
const Json kStravaDetail = {{"id", 501}, {"name", "Col loop"}, {"distance", 1234.5}, {"elevation_gain", 56.0}};
// Streams answer: one lat/lng pair per point and a matching altitude list, so the second imported
// point carries elevation 105.
const Json kStravaStreams = {{"latlng", {{"data", {{45.0, 6.0}, {45.001, 6.0}, {45.002, 6.001}}}}},
                             {"altitude", {{"data", {100.0, 105.0, 103.0}}}}};

// Each test gets a fresh fake Strava and server. fake_ is declared before server_, so it is built
// first and destroyed last, outliving the server that calls it.
class RoutesApiTest : public ::testing::Test {
 protected:
  // Starts without a guest fallback athlete; tests that need one restart the server through
  // start_server.
  RoutesApiTest() { start_server(std::nullopt); }

  // Destroys any running server before building the next one, so a test can restart with another
  // fallback setting. The lambda points every Strava base at the fake, so no request leaves the
  // test.
  void start_server(std::optional<std::int64_t> guest_fallback_strava_id) {
    server_.reset();
    server_ = std::make_unique<TestServer>([&](Settings& settings) {
      settings.strava_api_base = fake_.api_base();
      settings.strava_oauth_base = fake_.oauth_base();
      settings.strava_web_base = fake_.web_base();
      settings.strava_client_id = "client-7";
      settings.strava_client_secret = "client-secret-value";
      settings.guest_fallback_strava_id = guest_fallback_strava_id;
    });
  }

  // A fresh signed-in guest on the server that is running now.
  Guest guest() { return testing::new_guest(*server_); }

  // A guest whose account is linked to the Strava athlete `strava_id` with a fresh token.
  Guest strava_user(std::int64_t strava_id, std::string access_token) {
    // After creating the guest, the coroutine runs on the server's loop: inside one write
    // transaction it sets the user's strava_id and inserts a token that expires an hour from now.
    // The refresh token is derived from the access token only so that the two differ.
    Guest user = guest();
    server_->on_loop([&](Services& state) -> asio::awaitable<void> {
      auto db = state.session();
      co_await db.begin_write();
      db.execute("UPDATE users SET strava_id = ? WHERE id = ?", strava_id, user.user_id);
      db::StravaToken token{.user_id = user.user_id,
                            .access_token = access_token,
                            .refresh_token = "refresh-" + access_token,
                            .expires_at = iso_time::now() + std::chrono::hours(1)};
      db::insert(db, token);
      db.commit();
    });
    return user;
  }

  // Every request made through these helpers carries the user's bearer token.
  HttpResult post(const std::string& path, const Json& body, const Guest& user) const {
    return server_->post(path, body, TestServer::bearer(user.token));
  }
  HttpResult get(const std::string& path, const Guest& user) const {
    return server_->get(path, TestServer::bearer(user.token));
  }
  HttpResult import_points(const Guest& user, Json body) const { return post("/api/routes/import", body, user); }
  // The document is Base64-encoded into content_base64. Members of extra are then copied in, and
  // any of them with the same name overwrites it.
  HttpResult import_gpx(const Guest& user, const std::string& document, Json extra = Json::object()) const {
    Json body = {{"content_base64", crypto::base64_encode(document)}};
    for (auto& [key, value] : extra.items()) body[key] = value;
    return post("/api/routes/import-gpx", body, user);
  }
  // On a status other than 200 it records the body as the failure message and returns an empty
  // object, so the test carries on and reports its later expectations instead of reading an error
  // body as a route.
  static Json ok(const HttpResult& result) {
    EXPECT_EQ(result.status, 200) << result.body;
    return result.status == 200 ? result.json() : Json::object();
  }

  // A connection opened apart from the server, used to read rows and to change them behind the
  // server's back.
  RawConnection raw() const { return RawConnection(server_->database_path()); }
  std::string value(const std::string& sql) const { return raw().value(sql); }
  // One column of the route row with the payload's id; tests compare against the text "NULL" for
  // an SQL null.
  std::string route_value(const std::string& column, const Json& payload) const {
    return value("SELECT " + column + " FROM routes WHERE id = '" + payload["id"].get<std::string>() + "'");
  }

  // Reduces a point list to its latitudes, which is enough to tell kPoints (45.0…) from
  // kOtherPoints (46.0…).
  static std::vector<double> latitudes(const Json& points) {
    std::vector<double> out;
    for (const auto& point : points) out.push_back(point["lat"].get<double>());
    return out;
  }

  FakeStrava fake_;
  std::unique_ptr<TestServer> server_;
};

// ---------------------------------------------------------------------------------------
// Access

TEST_F(RoutesApiTest, EveryEndpointNeedsASignedInUser) {
  // A real route is imported first, so the GET by id names an existing row and its 401 comes from
  // the missing sign-in, not from a lookup.
  const std::string route = ok(import_points(guest(), {{"source_id", "a"}, {"points", kPoints}}))["id"];
  struct Case {
    std::string method;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/routes/import", R"({"source_id": "a", "points": [{"lat": 1, "lng": 2}, {"lat": 1, "lng": 3}]})"},
      {"POST", "/api/routes/import-from-url", R"({"url": "123"})"},
      {"POST", "/api/routes/import-gpx", R"({"content_base64": "PGdweC8+"})"},
      {"GET", "/api/routes", ""},
      {"GET", "/api/routes?sources=gpx", ""},
      {"GET", "/api/routes/" + route, ""},
      // The caller is checked before the body: no body at all is still a 401.
      {"POST", "/api/routes/import-gpx", ""},
  };
  for (const auto& c : cases) {
    // Each case is sent twice, once with no Authorization header and once with a bearer token the
    // server does not know.
    for (const auto& headers : {testing::HeaderList{}, TestServer::bearer("not-a-token")}) {
      const auto result = server_->request(c.method, c.path, c.body, headers);
      EXPECT_EQ(result.status, 401) << c.method << " " << c.path;
      EXPECT_EQ(result.body, R"({"detail":"Authentication required"})") << c.method << " " << c.path;
    }
  }
  // Only the setup route exists, so none of the refused imports wrote a row.
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "1");
}

// ---------------------------------------------------------------------------------------
// POST /api/routes/import with points

TEST_F(RoutesApiTest, PointsImportWritesTheRouteAndKeepsItsIdOnReimport) {
  const Guest user = guest();
  const Json first = ok(import_points(user, {{"source", "manual"}, {"source_id", "loop-1"}, {"points", kPoints}}));
  // Key order is compared as well as the key set, with `cached` last.
  EXPECT_EQ(keys(first), with_cached(kPayloadKeys));
  EXPECT_EQ(first["cached"], false);
  EXPECT_EQ(first["source"], "manual");
  EXPECT_EQ(first["source_id"], "loop-1");
  // Without a name, the route is named from the capitalised source and the source id.
  EXPECT_EQ(first["name"], "Manual Route loop-1");
  EXPECT_EQ(first["created_by"], user.user_id);
  EXPECT_EQ(latitudes(first["points"]), (std::vector<double>{45.0, 45.001, 45.002}));
  // Two steps of 0.001 degrees of latitude at about 111.2 m each make 222.39 m.
  EXPECT_NEAR(first["total_distance_m"].get<double>(), 222.39, 0.01);
  // Climbs of 10 m and then 5 m; there are no descents.
  EXPECT_EQ(first["total_elevation_m"], 15.0);
  // The stored detail: id, name and the raw points, no detail file.
  EXPECT_EQ(route_value("json(detail_json)", first),
            R"({"id":"loop-1","name":"Manual Route loop-1","points":[{"lat":45.0,"lng":6.0,"elevation_m":100.0},)"
            R"({"lat":45.001,"lng":6.0,"elevation_m":110.0},{"lat":45.002,"lng":6.0,"elevation_m":115.0}]})");
  // A points import keeps its geometry in detail_json only.
  EXPECT_EQ(route_value("detail_file_path", first), "NULL");

  // Again without force_reload: the stored route, untouched, whatever the body says.
  const Json again = ok(import_points(
      user, {{"source", "manual"}, {"source_id", "loop-1"}, {"name", "Other"}, {"points", kOtherPoints}}));
  EXPECT_EQ(again["cached"], true);
  // The whole payload matches the first answer except for `cached`, so nothing was recomputed.
  Json unchanged = first;
  unchanged["cached"] = true;
  EXPECT_EQ(again, unchanged);
  // A body without points gets the stored route too.
  EXPECT_EQ(ok(import_points(user, {{"source", "manual"}, {"source_id", "loop-1"}})), unchanged);

  // force_reload replaces points, name and totals in place; a zero total is the processed one.
  const Json reloaded = ok(import_points(user, {{"source", "manual"},
                                                {"source_id", "loop-1"},
                                                {"name", "Renamed"},
                                                {"points", kOtherPoints},
                                                {"total_distance_m", 0},
                                                {"total_elevation_m", 42.5},
                                                {"force_reload", true}}));
  EXPECT_EQ(reloaded["cached"], false);
  EXPECT_EQ(reloaded["id"], first["id"]);
  EXPECT_EQ(reloaded["name"], "Renamed");
  EXPECT_EQ(latitudes(reloaded["points"]), (std::vector<double>{46.0, 46.0}));
  EXPECT_EQ(reloaded["points"][0]["elevation_m"], nullptr);
  EXPECT_NEAR(reloaded["total_distance_m"].get<double>(), 77.2, 0.1);
  EXPECT_EQ(reloaded["total_elevation_m"], 42.5);
  // The rewrite happened in the same row: same id, new name in the stored detail, still one row.
  EXPECT_EQ(route_value("json_extract(detail_json, '$.name')", first), "Renamed");
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "1");

  // Another user's import of the same source id is another route.
  const Json other = ok(import_points(guest(), {{"source", "manual"}, {"source_id", "loop-1"}, {"points", kPoints}}));
  // The (user, source, source_id) triple picks the row, so the same source id under another user
  // is a new route.
  EXPECT_NE(other["id"], first["id"]);
}

TEST_F(RoutesApiTest, PointsImportNamesAndTotals) {
  const Guest user = guest();
  // One body per default case; a negative distance means the answer must carry the distance
  // computed from kPoints.
  struct Case {
    Json body;
    std::string name;
    double distance;  // negative: the processed distance
  };
  const std::vector<Case> cases = {
      {{{"source_id", "s-1"}}, "Strava Route s-1", -1},  // the default source
      {{{"source", "gpx"}, {"source_id", "g-1"}}, "Gpx Route g-1", -1},
      {{{"source", "manual"}, {"source_id", "m-1"}, {"name", ""}}, "Manual Route m-1", -1},
      {{{"source", "manual"}, {"source_id", "m-2"}, {"name", "Hill"}, {"total_distance_m", 5000}}, "Hill", 5000},
      {{{"source", "manual"}, {"source_id", "m-3"}, {"name", nullptr}, {"total_distance_m", nullptr}},
       "Manual Route m-3", -1},
  };
  // Each case is copied so that points can be added without changing the table.
  for (auto c : cases) {
    c.body["points"] = kPoints;
    const Json payload = ok(import_points(user, c.body));
    EXPECT_EQ(payload["name"], c.name) << c.body;
    // Without a source member the route is filed under "strava".
    EXPECT_EQ(payload["source"], c.body.value("source", "strava")) << c.body;
    if (c.distance < 0) {
      EXPECT_NEAR(payload["total_distance_m"].get<double>(), 222.39, 0.01) << c.body;
    } else {
      EXPECT_EQ(payload["total_distance_m"], c.distance) << c.body;
    }
    // distance_m always mirrors total_distance_m in these answers.
    EXPECT_EQ(payload["distance_m"], payload["total_distance_m"]);
  }
  // Points in the body are enough: even a route under source "strava" never reaches the fake.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(RoutesApiTest, ImportRefusals) {
  const Guest user = guest();
  Json too_many = Json::array();
  // MAX_GPX_POINTS + 1 points, one past the limit.
  for (std::size_t i = 0; i <= MAX_GPX_POINTS; ++i) too_many.push_back({{"lat", 45.0}, {"lng", 6.0}});
  std::string long_polyline = "_p~iF~ps|U";
  for (std::size_t i = 0; i < MAX_GPX_POINTS; ++i) long_polyline += "??";

  struct Case {
    std::string label;
    Json body;
    int status;
    Json detail;  // null: not compared
  };
  // 422 answers come from body validation, with an array of problems as the detail; 400 answers
  // come from the handler and carry a text detail.
  const std::vector<Case> cases = {
      {"one point", {{"source_id", "x"}, {"points", Json::array({kPoints[0]})}}, 400,
       "At least two route points are required"},
      {"unknown source", {{"source", "kml"}, {"source_id", "x"}, {"points", kPoints}}, 422, nullptr},
      {"empty source id", {{"source_id", ""}, {"points", kPoints}}, 422, nullptr},
      {"missing source id", {{"points", kPoints}}, 422, nullptr},
      {"point without lng",
       {{"source_id", "x"}, {"points", Json::array({kPoints[0], {{"lat", 1.0}}})}},
       422,
       Json::array({{{"type", "missing"},
                     {"loc", {"body", "points", 1, "lng"}},
                     {"msg", "Field required"},
                     {"input", {{"lat", 1.0}}}}})},
      {"point that is not an object", {{"source_id", "x"}, {"points", Json::array({kPoints[0], 5})}}, 422, nullptr},
      {"text latitude", {{"source_id", "x"}, {"points", Json::array({kPoints[0], {{"lat", "n"}, {"lng", 1}}})}}, 422,
       nullptr},
      {"malformed polyline", {{"source_id", "x"}, {"polyline", "_p~iF~ps|U_"}}, 400,
       "Invalid polyline: Polyline ends inside a value"},
      // A first point, then 50 000 steps of (0, 0): one point more than a body may carry.
      {"polyline of 50001 points", {{"source_id", "x"}, {"polyline", long_polyline}}, 400,
       "The polyline holds more than 50000 points"},
      {"polyline longer than any of 50000 points",
       {{"source_id", "x"}, {"polyline", std::string(kMaxPolylineChars + 1, '?')}}, 422, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = import_points(user, c.body);
    EXPECT_EQ(result.status, c.status) << c.label << ": " << result.body;
    if (!c.detail.is_null()) {
      EXPECT_EQ(result.json()["detail"], c.detail) << c.label;
    }
  }

  // The point limit: one more than a GPX list may hold is refused (the boundary itself is
  // the validation's, tested there).
  const auto refused = import_points(user, {{"source_id", "big"}, {"points", too_many}});
  ASSERT_EQ(refused.status, 422);
  const Json problem = refused.json()["detail"][0];
  EXPECT_EQ(problem["type"], "too_long");
  EXPECT_EQ(problem["loc"], Json::array({"body", "points"}));
  EXPECT_EQ(problem["msg"], "List should have at most 50000 items after validation, not 50001");
  // No refused import stored anything.
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "0");
}

// ---------------------------------------------------------------------------------------
// POST /api/routes/import with a polyline or from Strava

TEST_F(RoutesApiTest, PolylineImportRecordsNameAndTotalsOnly) {
  const Guest user = guest();
  // The Encoded Polyline Algorithm Format's published example: three points.
  const Json body = {{"source_id", "321"}, {"polyline", "_p~iF~ps|U_ulLnnqC_mqNvxq`@"}, {"total_distance_m", 900.0}};
  const Json payload = ok(import_points(user, body));
  EXPECT_EQ(payload["cached"], false);
  EXPECT_EQ(payload["source"], "strava");
  EXPECT_EQ(payload["name"], "Strava Route 321");
  EXPECT_EQ(payload["total_distance_m"], 900.0);
  // A polyline carries no elevations, so the gain is zero.
  EXPECT_EQ(payload["total_elevation_m"], 0.0);
  EXPECT_EQ(payload["points"], Json::array());  // no geometry is stored from a polyline
  // No detail is stored: the row keeps name and totals only.
  EXPECT_EQ(route_value("detail_json", payload), "NULL");
  EXPECT_TRUE(fake_.requests().empty());

  // The stored route serves no points: a body without points still gets it back...
  EXPECT_EQ(ok(import_points(user, body))["cached"], true);
  // ...but points replace it in place.
  const Json with_points = ok(import_points(user, {{"source_id", "321"}, {"points", kPoints}}));
  EXPECT_EQ(with_points["cached"], false);
  EXPECT_EQ(with_points["id"], payload["id"]);
  EXPECT_EQ(with_points["points"].size(), 3u);
}

TEST_F(RoutesApiTest, StravaRouteImportReadsStravaOnce) {
  const Guest user = strava_user(21, "access-a");
  // Registers the detail and streams answers; the import must fetch both, which the call count
  // below confirms.
  fake_.on_api("GET", "/routes/501", kStravaDetail);
  fake_.on_api("GET", "/routes/501/streams", kStravaStreams);

  // Neither points nor a polyline: the route is read from Strava with the user's token.
  const Json first = ok(import_points(user, {{"source", "strava"}, {"source_id", "501"}}));
  EXPECT_EQ(first["cached"], false);
  EXPECT_EQ(first["source"], "strava");
  EXPECT_EQ(first["name"], "Col loop");
  EXPECT_EQ(first["total_distance_m"], 1234.5);
  EXPECT_EQ(first["total_elevation_m"], 56.0);
  EXPECT_EQ(latitudes(first["points"]), (std::vector<double>{45.0, 45.001, 45.002}));
  EXPECT_EQ(first["points"][1]["elevation_m"], 105.0);
  const auto calls = fake_.requests();
  ASSERT_EQ(calls.size(), 2u);
  // The fake sees the full path, /api/v3 included.
  EXPECT_EQ(calls[0].path, "/api/v3/routes/501");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer access-a");
  // The strava row written by the Strava client is the route itself; no second row is made.
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "1");  // the client's `strava` row is the route

  // Again: the stored route, without Strava.
  const Json again = ok(import_points(user, {{"source_id", "501"}}));
  EXPECT_EQ(again["cached"], true);
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(fake_.requests().size(), 2u);

  // Under another source: the cached Strava route gives name and totals, Strava is not
  // read, and the new row has no geometry of its own.
  const Json manual = ok(import_points(user, {{"source", "manual"}, {"source_id", "501"}}));
  EXPECT_EQ(manual["cached"], false);
  EXPECT_NE(manual["id"], first["id"]);
  EXPECT_EQ(manual["name"], "Col loop");
  EXPECT_EQ(manual["total_distance_m"], 1234.5);
  EXPECT_EQ(manual["points"], Json::array());
  EXPECT_EQ(fake_.requests().size(), 2u);

  // force_reload reads Strava again and keeps the id.
  fake_.on_api("GET", "/routes/501", Json{{"id", 501}, {"name", "Col loop 2"}, {"distance", 2000}});
  const Json reloaded = ok(import_points(user, {{"source_id", "501"}, {"force_reload", true}}));
  EXPECT_EQ(reloaded["cached"], false);
  EXPECT_EQ(reloaded["id"], first["id"]);
  EXPECT_EQ(reloaded["name"], "Col loop 2");
  EXPECT_EQ(reloaded["total_distance_m"], 2000.0);
  // The reload made two more calls, detail and streams.
  EXPECT_EQ(fake_.requests().size(), 4u);
}

TEST_F(RoutesApiTest, SourceIdsThatReachStravaAreDecimalDigits) {
  const Guest user = strava_user(22, "access-b");
  // Without points or a polyline these ids would go into a Strava path, so each fails the
  // digits-only pattern; the 20-digit one fails it too, even though it is all digits.
  for (const std::string id : {"abc", "../../athlete", "12/streams", "1 2", "-5", "99999999999999999999"}) {
    const auto result = import_points(user, {{"source", "manual"}, {"source_id", id}});
    EXPECT_EQ(result.status, 422) << id;
    EXPECT_EQ(result.json()["detail"],
              Json::array({{{"type", "string_pattern_mismatch"},
                            {"loc", {"body", "source_id"}},
                            {"msg", "String should match pattern '^[0-9]+$'"},
                            {"input", id},
                            {"ctx", {{"pattern", "^[0-9]+$"}}}}}))
        << id;
  }
  // Refused before any call and before any write.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "0");

  // Ids that never reach Strava are free text: with points, or with a polyline.
  const Json with_points = ok(import_points(user, {{"source", "manual"}, {"source_id", "abc"}, {"points", kPoints}}));
  EXPECT_EQ(ok(import_points(user, {{"source", "manual"}, {"source_id", "abc"}}))["id"], with_points["id"]);
  ok(import_points(user, {{"source_id", "my route"}, {"polyline", "_p~iF~ps|U_ulLnnqC_mqNvxq`@"}}));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(RoutesApiTest, StravaFailuresAreNotMapped) {
  // No Strava token: the client's failure ends the request as an internal error.
  const auto no_token = import_points(guest(), {{"source_id", "77"}});
  EXPECT_EQ(no_token.status, 500);
  // Strava refuses: likewise, and nothing is stored.
  const Guest user = strava_user(23, "access-c");
  // Strava answers 404; the request still ends as 500 and nothing is written.
  fake_.on_api("GET", "/routes/78", Json{{"message", "Record Not Found"}}, 404);
  EXPECT_EQ(import_points(user, {{"source_id", "78"}}).status, 500);
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "0");
}

// ---------------------------------------------------------------------------------------
// POST /api/routes/import-from-url

// An import still running for an account that is being merged or deleted writes no file
// the deletion could miss (the streams file is written behind the guard's check).
TEST_F(RoutesApiTest, ALinkImportOfAnAccountBeingDeletedWritesNothing) {
  const Guest user = strava_user(32, "access-f");
  fake_.on_api("GET", "/routes/55", Json{{"id", 55}, {"name", "Fenced"}, {"distance", 700}});
  fake_.on_api("GET", "/routes/55/streams", kStravaStreams);
  // Marks the user as being removed on the ride engine, which the link import must check before
  // writing.
  server_->on_loop([&](Services& app) -> asio::awaitable<void> { co_await app.ride_engine.revoke_user(user.user_id); });

  const auto busy = post("/api/routes/import-from-url", {{"url", "55"}}, user);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"detail":"Account is being merged or deleted"})");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM routes WHERE source_id = '55'"), "0");
  // Counts regular files anywhere under the Strava storage directory; a directory that does not
  // exist counts as none.
  const fs::path strava_dir = server_->settings().strava_storage_dir();
  std::size_t files = 0;
  if (fs::exists(strava_dir)) {
    for (const auto& entry : fs::recursive_directory_iterator(strava_dir)) files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 0u);

  // Lifts the mark, after which the same link imports normally.
  server_->on_loop([&](Services& app) -> asio::awaitable<void> {
    co_await app.ride_engine.restore_user_after_failed_deletion(user.user_id, {});
  });
  EXPECT_EQ(ok(post("/api/routes/import-from-url", {{"url", "55"}}, user))["source_id"], "55");
}

TEST_F(RoutesApiTest, ImportFromUrlOpensTheLinkedRoute) {
  const Guest user = strava_user(31, "access-d");
  fake_.on_api("GET", "/routes/987654", Json{{"id", 987654}, {"name", "Linked"}, {"distance", 700}});
  fake_.on_api("GET", "/routes/987654/streams", kStravaStreams);

  // Surrounding blanks are trimmed before the id is read.
  const Json first = ok(post("/api/routes/import-from-url", {{"url", " 987654 "}}, user));
  EXPECT_EQ(keys(first), kPayloadKeys);  // no `cached` member
  EXPECT_EQ(first["source"], "strava_imported");
  EXPECT_EQ(first["source_id"], "987654");
  EXPECT_EQ(first["name"], "Linked");
  EXPECT_EQ(first["created_by"], user.user_id);
  // The three stream points become the route's points.
  EXPECT_EQ(first["points"].size(), 3u);
  ASSERT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(fake_.requests()[0].header("Authorization"), "Bearer access-d");

  // The link forms name the same route, which keeps its id and is not read again.
  for (const std::string url : {"https://www.strava.com/routes/987654",
                                "https://www.strava.com/routes/987654?share_sig=abc&utm_medium=social"}) {
    EXPECT_EQ(ok(post("/api/routes/import-from-url", {{"url", url}}, user)), first) << url;
  }
  EXPECT_EQ(fake_.requests().size(), 2u);
  // force_reload reads Strava again, same route.
  EXPECT_EQ(ok(post("/api/routes/import-from-url", {{"url", "987654"}, {"force_reload", true}}, user))["id"],
            first["id"]);
  EXPECT_EQ(fake_.requests().size(), 4u);

  // Each of these is non-empty text from which no id can be parsed, so the handler answers 400.
  for (const std::string url : {"https://www.strava.com/routes/", "no digits here", "   "}) {
    const auto result = post("/api/routes/import-from-url", {{"url", url}}, user);
    EXPECT_EQ(result.status, 400) << url;
    EXPECT_EQ(result.body, R"({"detail":"Could not parse a Strava route ID from the URL"})") << url;
  }
  // An empty url and a missing url fail body validation instead, with 422.
  EXPECT_EQ(post("/api/routes/import-from-url", {{"url", ""}}, user).status, 422);
  EXPECT_EQ(post("/api/routes/import-from-url", Json::object(), user).status, 422);
}

TEST_F(RoutesApiTest, ImportFromUrlFallsBackToTheGuestAthlete) {
  fake_.on_api("GET", "/routes/55", Json{{"id", 55}, {"name", "Shared"}});
  fake_.on_api("GET", "/routes/55/streams", kStravaStreams);

  // No Strava link, no fallback configured.
  const auto refused = post("/api/routes/import-from-url", {{"url", "55"}}, guest());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"detail":"Strava is not connected for this user and guest route import is not configured"})");

  // Restarts the server with fallback 0, which is treated as no fallback.
  start_server(0);  // zero counts as unset
  EXPECT_EQ(post("/api/routes/import-from-url", {{"url", "55"}}, guest()).status, 403);

  // A fallback athlete is configured, but no user is linked to it yet, so the answer is 503 and
  // Strava is never called.
  start_server(4242);
  const Guest caller = guest();
  const auto missing = post("/api/routes/import-from-url", {{"url", "55"}}, caller);
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, R"({"detail":"Guest fallback user has not authenticated with Strava"})");
  EXPECT_TRUE(fake_.requests().empty());

  // Links a new user to athlete 4242; its token is then used for the caller's import.
  strava_user(4242, "fallback-token");
  const Json payload = ok(post("/api/routes/import-from-url", {{"url", "55"}}, caller));
  EXPECT_EQ(payload["created_by"], caller.user_id);  // the caller owns it; the token was lent
  EXPECT_EQ(payload["source"], "strava_imported");
  ASSERT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(fake_.requests()[0].header("Authorization"), "Bearer fallback-token");
}

// ---------------------------------------------------------------------------------------
// POST /api/routes/import-gpx

TEST_F(RoutesApiTest, GpxImportStoresTheDocumentsRoute) {
  const Guest user = guest();
  const std::string document = gpx_document();
  const Json first = ok(import_gpx(user, document, {{"file_name", "rides/lake.gpx"}}));
  EXPECT_EQ(keys(first), kPayloadKeys);  // no `cached` member
  EXPECT_EQ(first["source"], "gpx");
  // The source id is the SHA-256 of the uploaded bytes, so identical bytes find the same row.
  EXPECT_EQ(first["source_id"], "sha256:" + crypto::sha256_hex(document));
  EXPECT_EQ(first["name"], "Lake Loop");
  // The first track point's time, written without the trailing Z.
  EXPECT_EQ(first["start_date"], "2024-05-01T07:00:00");
  EXPECT_EQ(first["created_by"], user.user_id);
  EXPECT_EQ(latitudes(first["points"]), (std::vector<double>{45.0, 45.001, 45.002}));
  // Elevations 100, 110 and 120 give a gain of 20.
  EXPECT_EQ(first["total_elevation_m"], 20.0);
  EXPECT_EQ(route_value("json_extract(detail_json, '$.file_name')", first), "rides/lake.gpx");
  // Parsed metadata: 3 track points, no route points, and all 3 selected.
  EXPECT_EQ(route_value("json(json_extract(detail_json, '$.metadata'))", first),
            R"({"creator":"test","version":"1.1","name":"Lake Loop","track_point_count":3,)"
            R"("route_point_count":0,"selected_point_count":3})");

  // The same bytes again: the same route, unchanged; with force_reload rewritten in place.
  EXPECT_EQ(ok(import_gpx(user, document)), first);
  EXPECT_EQ(route_value("json_extract(detail_json, '$.file_name')", first), "rides/lake.gpx");
  const Json reloaded = ok(import_gpx(user, document, {{"force_reload", true}}));
  EXPECT_EQ(reloaded["id"], first["id"]);
  // The forced rewrite replaces the whole detail; no file name was sent, so it is now null.
  EXPECT_EQ(route_value("json_type(detail_json, '$.file_name')", first), "null");  // none given this time
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "1");

  // Other bytes are another route; so is the same document of another user.
  EXPECT_NE(ok(import_gpx(user, gpx_document("Other")))["id"], first["id"]);
  // The same bytes from another user make a separate row.
  EXPECT_NE(ok(import_gpx(guest(), document))["id"], first["id"]);
}

TEST_F(RoutesApiTest, GpxImportFailures) {
  const Guest user = guest();
  const auto b64 = [](const std::string& bytes) { return crypto::base64_encode(bytes); };
  std::string with_line_break = b64(gpx_document());
  // A newline at index 76 of the Base64 text; the error names that character position.
  with_line_break.insert(76, "\n");
  std::string too_many_points = "<gpx><trk><trkseg>";
  // MAX_GPX_POINTS + 1 track points, each with an elevation, so only the count can fail.
  for (std::size_t i = 0; i <= MAX_GPX_POINTS; ++i) too_many_points += "<trkpt lat=\"1\" lon=\"2\"><ele>3</ele></trkpt>";
  too_many_points += "</trkseg></trk></gpx>";
  struct Case {
    std::string label;
    Json body;
    int status;
    std::string detail;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"line break inside the Base64", {{"content_base64", with_line_break}}, 400,
       "Invalid Base64 content: character 76 is not a Base64 letter"},
      {"missing padding", {{"content_base64", "PGdweC8"}}, 400, "Invalid Base64 content: incorrect padding"},
      {"not XML", {{"content_base64", b64("hello")}}, 400, "GPX file is not valid XML"},
      {"entity declaration",
       {{"content_base64", b64("<?xml version=\"1.0\"?><!DOCTYPE gpx [<!ENTITY a \"b\">]><gpx>&a;</gpx>")}}, 400,
       "GPX file is not valid XML"},
      {"not GPX", {{"content_base64", b64("<kml/>")}}, 400, "Uploaded file is not a GPX document"},
      {"too few points", {{"content_base64", b64("<gpx><trk><trkpt lat=\"1\" lon=\"2\"/></trk></gpx>")}}, 400,
       "GPX route must contain at least two track or route points"},
      {"no elevation",
       {{"content_base64", b64("<gpx><trk><trkpt lat=\"1\" lon=\"2\"/><trkpt lat=\"1\" lon=\"3\"/></trk></gpx>")}},
       400, "The GPX file has no elevation data."},
      {"a track of 50001 points", {{"content_base64", b64(too_many_points)}}, 400,
       "GPX route exceeds the maximum of 50000 points"},
      {"empty text", {{"content_base64", ""}}, 422, ""},
      {"missing content", {{"file_name", "a.gpx"}}, 422, ""},
      {"content not a text", {{"content_base64", 12}}, 422, ""},
  };
  for (const auto& c : cases) {
    const auto result = post("/api/routes/import-gpx", c.body, user);
    EXPECT_EQ(result.status, c.status) << c.label << ": " << result.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(result.json()["detail"], c.detail) << c.label;
    }
  }
  // None of the failures stored a row.
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "0");
}

TEST_F(RoutesApiTest, GpxUploadSizeLimitOverTheWire) {
  const Guest user = guest();
  // The bodies are written by hand: 20 MiB texts are slow to build as JSON documents.
  const auto upload = [&](const std::string& content_base64) {
    return server_->request("POST", "/api/routes/import-gpx", R"({"content_base64":")" + content_base64 + "\"}",
                            TestServer::bearer(user.token));
  };
  // The longest Base64 text of an accepted document travels and is decoded: 15 MiB of zero
  // bytes, which the GPX reader then refuses for what they are.
  std::string text(MAX_GPX_BASE64_CHARS, 'A');
  const auto at_limit = upload(text);
  EXPECT_EQ(at_limit.status, 400);
  EXPECT_EQ(at_limit.body, R"({"detail":"GPX file is not valid XML"})");
  // One more Base64 quantum is refused by its length alone, before decoding: the blank in
  // it, which decoding would have found, is never reached.
  text += "AAAA";
  text[8] = ' ';
  const auto too_large = upload(text);
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.body, R"({"detail":"GPX file is too large"})");
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "0");

  // The import endpoints' body limit holds the largest upload with the rest of its body
  // (the longest file name, every character escaped) and little more.
  const Json rest = {{"file_name", std::string(1024, '\x01')}, {"content_base64", ""}, {"force_reload", false}};
  const std::size_t widest_body = json_text::http(rest).size() + MAX_GPX_BASE64_CHARS;
  EXPECT_LE(widest_body, kRouteImportBodyLimit);
  EXPECT_LT(kRouteImportBodyLimit, MAX_GPX_BASE64_CHARS + MAX_GPX_BASE64_CHARS / 100);
  // A declared length one byte above is refused before the body is sent; the link import
  // keeps the small default.
  for (const auto& [path, size] : {std::pair<std::string, std::size_t>{"/api/routes/import-gpx", kRouteImportBodyLimit + 1},
                                   {"/api/routes/import", kRouteImportBodyLimit + 1},
                                   {"/api/routes/import-from-url", http::kDefaultBodyLimit + 1}}) {
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + user.token +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
                             "\r\n\r\n{";
    const std::string answer = testing::raw_exchange(server_->port(), head, std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << path << "\n" << answer.substr(0, 200);
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "0");
}

// Bodies that are not a JSON object are validation failures on every import endpoint.
TEST_F(RoutesApiTest, ImportBodiesMustBeJsonObjects) {
  const Guest user = guest();
  // Each endpoint gets an empty body, truncated JSON, an array, a string and null; all must fail
  // validation with an array detail.
  for (const std::string path : {"/api/routes/import", "/api/routes/import-from-url", "/api/routes/import-gpx"}) {
    for (const std::string body : {"", "{", "[1, 2]", "\"text\"", "null"}) {
      const auto result = server_->request("POST", path, body, TestServer::bearer(user.token));
      EXPECT_EQ(result.status, 422) << path << " " << body;
      EXPECT_TRUE(result.json()["detail"].is_array()) << path << " " << body;
    }
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "0");
}

// A stored route whose geometry cannot be served: points in the body replace it; a body
// without points cannot be answered.
TEST_F(RoutesApiTest, PointsReplaceAStoredRouteThatCannotBeServed) {
  const Guest user = guest();
  const Json first = ok(import_points(user, {{"source", "manual"}, {"source_id", "broken"}, {"points", kPoints}}));
  // Replaces the stored detail with an object that has no points, without telling the server.
  raw().exec("UPDATE routes SET detail_json = '{\"note\": 1}' WHERE id = '" + first["id"].get<std::string>() + "'");

  // Without points in the body, the stored row cannot be served, so the request fails and the row
  // is left as it was.
  EXPECT_EQ(import_points(user, {{"source", "manual"}, {"source_id", "broken"}}).status, 500);
  EXPECT_EQ(route_value("detail_json", first), R"({"note": 1})");

  // Points in the body replace the unusable detail in the same row.
  const Json replaced =
      ok(import_points(user, {{"source", "manual"}, {"source_id", "broken"}, {"points", kOtherPoints}}));
  EXPECT_EQ(replaced["cached"], false);
  EXPECT_EQ(replaced["id"], first["id"]);
  EXPECT_EQ(latitudes(replaced["points"]), (std::vector<double>{46.0, 46.0}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM routes"), "1");
}

// ---------------------------------------------------------------------------------------
// GET /api/routes and /api/routes/{route_id}

TEST_F(RoutesApiTest, RouteListFiltersBySource) {
  const Guest user = guest();
  const Json manual = ok(import_points(user, {{"source", "manual"}, {"source_id", "m"}, {"points", kPoints}}));
  const Json gpx = ok(import_gpx(user, gpx_document()));
  const Json strava = ok(import_points(user, {{"source_id", "s"}, {"points", kPoints}}));
  // Another user's route must not show up in this user's list.
  ok(import_points(guest(), {{"source", "manual"}, {"source_id", "m"}, {"points", kPoints}}));  // another user's
  RawConnection db = raw();
  // A row with no owner, under a source the list never returns.
  db.exec("INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m) "
          "VALUES ('classic-1', 'Classic', 'classic_gpx', 'c', 1, 1)");  // owned by nobody
  // Distinct update times, the gpx route the newest.
  db.exec("UPDATE routes SET updated_at = '2024-01-01 10:00:00' WHERE id = '" + manual["id"].get<std::string>() + "'");
  db.exec("UPDATE routes SET updated_at = '2024-01-03 10:00:00.250000' WHERE id = '" + gpx["id"].get<std::string>() +
          "'");
  db.exec("UPDATE routes SET updated_at = '2024-01-02 10:00:00' WHERE id = '" + strava["id"].get<std::string>() + "'");

  const auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& item : ok(get("/api/routes" + query, user))) out.push_back(item["id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  // With no filter, all three of the user's routes are listed in update order.
  EXPECT_EQ(ids(""), (Ids{gpx["id"], strava["id"], manual["id"]}));
  // An empty filter, or one made only of blanks and commas, lists everything.
  EXPECT_EQ(ids("?sources="), (Ids{gpx["id"], strava["id"], manual["id"]}));
  EXPECT_EQ(ids("?sources=%20,%20"), (Ids{gpx["id"], strava["id"], manual["id"]}));
  // Entries are trimmed and empty ones are dropped, leaving gpx and manual.
  EXPECT_EQ(ids("?sources=gpx,%20%20,manual%20,"), (Ids{gpx["id"], manual["id"]}));
  EXPECT_EQ(ids("?sources=strava"), (Ids{strava["id"]}));
  // Neither a source the list never returns nor an unknown source matches anything.
  EXPECT_EQ(ids("?sources=classic_gpx,kml"), Ids{});
  // A filter holding a quote and SQL text is just an unknown source name and matches nothing.
  EXPECT_EQ(ids("?sources=gpx')%20OR%201=1%20--"), Ids{});

  const Json list = ok(get("/api/routes?sources=gpx", user));
  ASSERT_EQ(list.size(), 1u);
  // A list item has no points or owner, only these summary members.
  EXPECT_EQ(keys(list[0]), (std::vector<std::string>{"id", "name", "source", "source_id", "total_distance_m",
                                                     "total_elevation_m", "moving_time_s", "start_date",
                                                     "created_at", "updated_at"}));
  EXPECT_EQ(list[0]["name"], "Lake Loop");
  EXPECT_EQ(list[0]["source_id"], gpx["source_id"]);
  EXPECT_EQ(list[0]["total_distance_m"], gpx["total_distance_m"]);
  EXPECT_EQ(list[0]["moving_time_s"], nullptr);
  EXPECT_EQ(list[0]["start_date"], "2024-05-01T07:00:00");
  EXPECT_EQ(list[0]["created_at"], gpx["created_at"]);
  // Stored as "2024-01-03 10:00:00.250000", served in ISO form with a T and microseconds kept.
  EXPECT_EQ(list[0]["updated_at"], "2024-01-03T10:00:00.250000");
}

TEST_F(RoutesApiTest, AnySignedInUserFetchesAnyRoute) {
  const Json imported = ok(import_points(guest(), {{"source", "manual"}, {"source_id", "m"}, {"points", kPoints}}));
  const Guest other = guest();
  // Any signed-in user may read any route by id, and the answer is flagged `cached`.
  const Json fetched = ok(get("/api/routes/" + imported["id"].get<std::string>(), other));
  Json expected = imported;
  expected["cached"] = true;
  EXPECT_EQ(fetched, expected);

  // A well-formed id with no row answers 404.
  const auto missing = get("/api/routes/00000000-0000-4000-8000-000000000000", other);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Route not found"})");
}

// ---------------------------------------------------------------------------------------
// The live ride service's cached route

class RoutesLiveTest : public RoutesApiTest {
 protected:
  // The route message a rider who joins now receives.
  std::vector<double> joined_latitudes(const std::string& route_id) {
    // A fresh rider joins and reads the route message the live service sends; its type and route
    // id are checked before the latitudes are returned.
    Rider rider(*server_);
    rider.join(route_id);
    EXPECT_EQ(rider.route()["type"], "route");
    EXPECT_EQ(rider.route()["route_id"], route_id);
    return latitudes(rider.route()["points"]);
  }
  // Changes the stored geometry behind the server's back (no endpoint is told).
  void move_first_point(const std::string& route_id, double lat) {
    // Edits the first point inside detail_json directly, changing neither updated_at nor any file
    // path, so the live service is not told about it.
    raw().exec("UPDATE routes SET detail_json = json_set(detail_json, '$.points[0].lat', " + std::to_string(lat) +
               ") WHERE id = '" + route_id + "'");
  }
};

TEST_F(RoutesLiveTest, ARiderGetsTheNewGeometryOnTheNextJoin) {
  const Guest owner = guest();
  const Json route = ok(import_points(owner, {{"source", "manual"}, {"source_id", "live"}, {"points", kPoints}}));
  const std::string id = route["id"];
  Rider first(*server_);
  first.join(id);
  EXPECT_EQ(latitudes(first.route()["points"]), (std::vector<double>{45.0, 45.001, 45.002}));

  // The geometry changes through the importer: the next rider to join gets it.
  ok(import_points(owner, {{"source", "manual"}, {"source_id", "live"}, {"points", kOtherPoints},
                           {"force_reload", true}}));
  Rider second(*server_);
  second.join(id);
  EXPECT_EQ(latitudes(second.route()["points"]), (std::vector<double>{46.0, 46.0}));
  // The rider already on the route also gets it when joining again (a route switch and back).
  const Json elsewhere = ok(import_points(owner, {{"source", "manual"}, {"source_id", "b"}, {"points", kPoints}}));
  // Joining another route and then returning makes the first rider read the message again, now
  // with the new points.
  first.join(elsewhere["id"]);
  first.join(id);
  EXPECT_EQ(latitudes(first.route()["points"]), (std::vector<double>{46.0, 46.0}));
}

TEST_F(RoutesLiveTest, WhenTheCachedRouteIsDropped) {
  const Guest owner = guest();

  // The general importer drops it only when it writes: a `cached` answer leaves it.
  const std::string points_route =
      ok(import_points(owner, {{"source", "manual"}, {"source_id", "p"}, {"points", kPoints}}))["id"];
  EXPECT_EQ(joined_latitudes(points_route)[0], 45.0);
  // The row now says 10.0, but a `cached` import leaves the message, so joins still see 45.0.
  move_first_point(points_route, 10.0);
  EXPECT_EQ(ok(import_points(owner, {{"source", "manual"}, {"source_id", "p"}, {"points", kPoints}}))["cached"], true);
  EXPECT_EQ(joined_latitudes(points_route)[0], 45.0);
  // A forced write drops the message, so the next join rebuilds it from the row with the new
  // points.
  ok(import_points(owner,
                  {{"source", "manual"}, {"source_id", "p"}, {"points", kOtherPoints}, {"force_reload", true}}));
  EXPECT_EQ(joined_latitudes(points_route)[0], 46.0);
  // This edit keeps the row's stamp, so the cached message holding 46.0 is still served.
  move_first_point(points_route, 11.0);
  EXPECT_EQ(joined_latitudes(points_route)[0], 46.0);  // still the cached message
  // A polyline import writes the row (name and totals) and drops the message too.
  ok(import_points(owner, {{"source", "manual"},
                           {"source_id", "p"},
                           {"polyline", "_p~iF~ps|U_ulLnnqC_mqNvxq`@"},
                           {"force_reload", true}}));
  // The polyline import rewrites only name and totals, yet drops the message, so the join shows
  // the earlier edit of 11.0.
  EXPECT_EQ(joined_latitudes(points_route)[0], 11.0);

  // The GPX importer drops it on every success, also when it returns the route unchanged.
  const std::string document = gpx_document();
  const std::string gpx_route = ok(import_gpx(owner, document))["id"];
  EXPECT_EQ(joined_latitudes(gpx_route)[0], 45.0);
  move_first_point(gpx_route, 12.0);
  EXPECT_EQ(joined_latitudes(gpx_route)[0], 45.0);
  // A repeat of the same bytes returns the row unchanged, yet the message is dropped, so the edit
  // to 12.0 appears.
  EXPECT_EQ(ok(import_gpx(owner, document))["id"], gpx_route);
  EXPECT_EQ(joined_latitudes(gpx_route)[0], 12.0);

  // So does the link importer.
  const Guest linked = strava_user(41, "access-e");
  fake_.on_api("GET", "/routes/66", Json{{"id", 66}, {"name", "Linked"}});
  fake_.on_api("GET", "/routes/66/streams", kStravaStreams);
  const std::string link_route = ok(post("/api/routes/import-from-url", {{"url", "66"}}, linked))["id"];
  EXPECT_EQ(joined_latitudes(link_route)[0], 45.0);
  // Rewrites the detail and clears the streams file path, which changes the row's stamp.
  raw().exec("UPDATE routes SET detail_json = '{\"points\":[{\"lat\":13.0,\"lng\":6.0},{\"lat\":13.001,"
             "\"lng\":6.0}]}', streams_file_path = NULL WHERE id = '" + link_route + "'");
  // A row rewritten behind the server's back (as another process would) is noticed by its
  // stamp (update time, detail size, file paths) ...
  EXPECT_EQ(joined_latitudes(link_route)[0], 13.0);
  // ... an edit that keeps all three is not, until the importer drops the message.
  move_first_point(link_route, 14.0);
  // Changing 13.0 to 14.0 keeps the update time, the detail size and the paths, so the old message
  // stays until the link import drops it.
  EXPECT_EQ(joined_latitudes(link_route)[0], 13.0);
  EXPECT_EQ(ok(post("/api/routes/import-from-url", {{"url", "66"}}, linked))["id"], link_route);
  EXPECT_EQ(joined_latitudes(link_route)[0], 14.0);
}

}  // namespace
}  // namespace korvane
