// The Strava proxy endpoints and the ride upload endpoint, over the wire against the fake
// Strava.
#include "api/strava_api.hpp"

#include "common/json_read.hpp"
#include "common/url_encoding.hpp"
#include "db/records.hpp"
#include "storage/ride_store.hpp"
#include "support/live_fixture.hpp"
#include "support/db_fixture.hpp"
#include "support/fake_strava.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeStrava;
using testing::Guest;
using testing::HttpResult;
using testing::RecordedRequest;
using testing::Rider;
using testing::TestServer;

// Response bodies are compared as text against kBigIdText, so any path that carries this id
// through a double would show up as a changed last digit and fail the exact checks.
constexpr std::uint64_t kBigId = 9007199254740993ull;  // 2^53 + 1: not a double
const std::string kBigIdText = "9007199254740993";

// Member names come back in iteration order, and the expected lists are not alphabetical (for
// example "synced" before "total_in_db" before "last_synced_at"), so these comparisons check the
// order in which the server wrote the members.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// A Strava stream set with `count` points going north from 45 N 6 E.
Json streams(int count) {
  // Point i lies at latitude 45 + 0.001*i, longitude 6, altitude 100 + i; streams(3) gives (45, 6,
  // 100), (45.001, 6, 101), (45.002, 6, 102).
  Json latlng = Json::array();
  Json altitude = Json::array();
  for (int i = 0; i < count; ++i) {
    latlng.push_back(Json::array({45.0 + 0.001 * i, 6.0}));
    altitude.push_back(100.0 + i);
  }
  // Each stream is keyed by its type and carries that type again beside its data array, so a
  // reader can look up "latlng" and "altitude" by name.
  return Json{{"latlng", {{"type", "latlng"}, {"data", latlng}}}, {"altitude", {{"type", "altitude"}, {"data", altitude}}}};
}

// fake_ is declared before server_, so it is constructed first and destroyed last, and its base
// URLs exist whenever the settings callback reads them.
class StravaApiTest : public ::testing::Test {
 protected:
  // With configured false the client id and secret stay unset, so the server holds no Strava
  // client credentials; UnconfiguredStravaApiTest uses this to show which paths still work.
  explicit StravaApiTest(bool configured = true)
      : server_([this, configured](Settings& settings) {
          settings.strava_api_base = fake_.api_base();
          settings.strava_oauth_base = fake_.oauth_base();
          settings.strava_web_base = fake_.web_base();
          if (configured) {
            settings.strava_client_id = "client-7";
            settings.strava_client_secret = "client-secret-value";
          }
        }) {}

  // A signed-in user; with a Strava link (athlete id and token row) when `strava_id` is set.
  Guest user(std::optional<std::int64_t> strava_id, std::chrono::seconds expires_in = 1h, bool with_token = true) {
    // The user row and the optional token row are written in one write transaction through a
    // separate connection and committed before returning, so the server sees them on the very next
    // request.
    Guest guest = testing::new_guest(server_);
    db::Database database(server_.settings().database_url);
    auto session = database.session();
    db::testing::run_async(session.begin_write());
    if (strava_id) session.execute("UPDATE users SET strava_id = ? WHERE id = ?", *strava_id, guest.user_id);
    // The access token is "access-" plus the user id so each user's Authorization header can be
    // told apart; expires_in lets a test place the token inside the refresh window (60s, 4min) or
    // outside it (1h).
    if (with_token) {
      db::StravaToken token{.user_id = guest.user_id,
                            .access_token = "access-" + guest.user_id,
                            .refresh_token = "refresh-old",
                            .expires_at = iso_time::now() + expires_in};
      db::insert(session, token);
    }
    session.commit();
    return guest;
  }

  HttpResult get(const std::string& target, const Guest& guest) const {
    return server_.get(target, TestServer::bearer(guest.token));
  }
  // The POST has an empty body; the sync endpoints take all they need from the bearer token.
  HttpResult post(const std::string& target, const Guest& guest) const {
    return server_.request("POST", target, "", TestServer::bearer(guest.token));
  }

  // A fresh session reads committed state only, so this shows what a refresh did or kept; it is
  // empty when the user has no token row.
  std::optional<db::StravaToken> stored_token(const std::string& user_id) {
    db::Database database(server_.settings().database_url);
    auto session = database.session();
    return db::find<db::StravaToken>(session, user_id);
  }

  FakeStrava fake_;
  TestServer server_;
};

class UnconfiguredStravaApiTest : public StravaApiTest {
 protected:
  UnconfiguredStravaApiTest() : StravaApiTest(false) {}
};

// Two entries would fail validation ("not-a-number" and force_reload=maybe), so when they still
// answer 401 or 403 the test shows that sign-in and the Strava link are checked before any
// parameter.
const std::vector<std::pair<std::string, std::string>> kProxyEndpoints = {
    {"GET", "/api/strava/athlete"},
    {"GET", "/api/strava/activities/sync-status"},
    {"POST", "/api/strava/activities/sync"},
    {"GET", "/api/strava/activities"},
    {"GET", "/api/strava/activities/77"},
    {"GET", "/api/strava/activities/not-a-number"},
    {"GET", "/api/strava/routes/sync-status"},
    {"POST", "/api/strava/routes/sync"},
    {"GET", "/api/strava/routes"},
    {"GET", "/api/strava/routes/88"},
    {"GET", "/api/strava/routes/88?polyline=_p~iF~ps|U&force_reload=maybe"},
};

// ---------------------------------------------------------------------------------------
// Who may ask

TEST_F(StravaApiTest, UnauthenticatedThenUnlinkedBeforeAnythingElse) {
  // signed_in has neither an athlete id nor a token row; athlete_without_token has an athlete id
  // but no token row; both count as not connected.
  const Guest signed_in = user(std::nullopt, 1h, false);
  const Guest athlete_without_token = user(31, 1h, false);
  for (const auto& [method, target] : kProxyEndpoints) {
    SCOPED_TRACE(method + " " + target);
    // Three ways of being signed out: no header at all, a bearer token the server does not know,
    // and a scheme other than Bearer.
    for (const testing::HeaderList& headers :
         {testing::HeaderList{}, TestServer::bearer("not-a-token"), testing::HeaderList{{"Authorization", "Token x"}}}) {
      const auto r = server_.request(method, target, "", headers);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, R"({"detail":"Authentication required"})");
    }
    for (const Guest& guest : {signed_in, athlete_without_token}) {
      const auto r = server_.request(method, target, "", TestServer::bearer(guest.token));
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, R"({"detail":"Strava is not connected for this user"})");
    }
  }
  // None of the refused requests may reach Strava.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(UnconfiguredStravaApiTest, LinkIsCheckedAndStoredTokensServeWithoutClientCredentials) {
  const Guest unlinked = user(std::nullopt, 1h, false);
  // The link check does not depend on the client credentials: an unlinked user gets the same 403
  // on an unconfigured server.
  EXPECT_EQ(get("/api/strava/athlete", unlinked).status, 403);

  // A token valid for an hour needs no refresh, so the proxied call uses the stored access token
  // and succeeds without any client id or secret.
  fake_.on_api("GET", "/athlete", Json{{"id", 31}, {"firstname", "Ada"}});
  const Guest linked = user(31);
  const auto r = get("/api/strava/athlete", linked);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["id"], 31);

  // Without credentials a refresh cannot succeed: the request fails, the tokens stay.
  fake_.on("POST", "/oauth/token", [](const RecordedRequest& request) {
    // The fake refuses a refresh that carries no client_id or an empty one and grants any other,
    // so the outcome shows whether credentials were sent.
    if (request.form_value("client_id").value_or("").empty()) {
      return FakeAnswer::json(Json{{"message", "Bad Request"}}, 400);
    }
    return FakeAnswer::json(Json{{"access_token", "new"}, {"refresh_token", "new"}, {"expires_at", 1900000000}});
  });
  // A 60-second expiry falls inside the refresh window, so the server tries the refresh first;
  // without credentials it gets 400 and the request fails with 500.
  const Guest expiring = user(32, 60s);
  const auto before = stored_token(expiring.user_id);
  EXPECT_EQ(get("/api/strava/athlete", expiring).status, 500);
  EXPECT_EQ(fake_.requests("POST", "/oauth/token").size(), 1u);
  EXPECT_EQ(stored_token(expiring.user_id)->access_token, before->access_token);
  // The single athlete call is the earlier one from the linked user; the failed refresh stopped
  // the expiring user's request before it reached /athlete.
  EXPECT_EQ(fake_.requests("GET", "/api/v3/athlete").size(), 1u);
}

TEST_F(StravaApiTest, SourceIdMustBeAWholeNumber) {
  const Guest guest = user(31);
  // The list covers signs, decimals, exponents, percent-encoded spaces and dots, hexadecimal, a
  // non-ASCII digit, one past the largest signed 64-bit value, a twenty-digit value, and the word
  // "sync", which under GET reaches the id route.
  const std::vector<std::string> bad = {"abc",  "12a", "-5",  "+5", "1.5", "1e5", "%205", "5%20", "%2E%2E", "0x1F",
                                        "%E2%91%A0",  // a circled digit one
                                        "9223372036854775808", "99999999999999999999", "sync"};
  for (const std::string kind : {"activities", "routes"}) {
    for (const auto& id : bad) {
      SCOPED_TRACE(kind + "/" + id);
      // force_reload=true is itself valid, so the path segment is the only thing that can fail.
      const auto r = get("/api/strava/" + kind + "/" + id + "?force_reload=true", guest);
      ASSERT_EQ(r.status, 422) << r.body;
      const Json detail = r.json()["detail"];
      ASSERT_EQ(detail.size(), 1u);
      EXPECT_EQ(detail[0]["loc"], Json::array({"path", "source_id"}));
      // The reported input is the percent-decoded segment, so "%205" is reported as " 5" and
      // "%2E%2E" as "..".
      EXPECT_EQ(detail[0]["input"], url::unquote(id, false));
    }
  }
  const auto r = get("/api/strava/routes/abc", guest);
  // The full body is fixed: type, location, message, input and the pattern in ctx, in that order.
  EXPECT_EQ(r.body, R"({"detail":[{"type":"string_pattern_mismatch","loc":["path","source_id"],)"
                    R"("msg":"String should match pattern '^[0-9]+$'","input":"abc","ctx":{"pattern":"^[0-9]+$"}}]})");
  // A value of digits only passes the pattern but overflows a signed 64-bit integer, so it is
  // reported as value_error rather than string_pattern_mismatch.
  EXPECT_EQ(get("/api/strava/routes/9223372036854775808", guest).json()["detail"][0]["type"], "value_error");
  // A valid id with an unparsable boolean moves the error to the query location.
  const auto query = get("/api/strava/routes/5?force_reload=maybe", guest);
  EXPECT_EQ(query.status, 422);
  EXPECT_EQ(query.json()["detail"][0]["loc"], Json::array({"query", "force_reload"}));
  EXPECT_TRUE(fake_.requests().empty());
}

// ---------------------------------------------------------------------------------------
// Athlete and tokens

TEST_F(StravaApiTest, AthleteKeepsFourMembersAndItsExactId) {
  const Guest guest = user(31);
  struct Case {
    Json athlete;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Json{{"id", kBigId}, {"firstname", "Ada"}, {"lastname", "L"}, {"profile_medium", "https://p/m.jpg"},
            {"profile", "https://p/l.jpg"}, {"weight", 61.5}},
       R"({"id":9007199254740993,"firstname":"Ada","lastname":"L","profile":"https://p/m.jpg"})"},
      {Json{{"id", 5}, {"firstname", "Ada"}, {"profile_medium", ""}, {"profile", "https://p/l.jpg"}},
       R"({"id":5,"firstname":"Ada","lastname":null,"profile":"https://p/l.jpg"})"},
      {Json::object(), R"({"id":null,"firstname":null,"lastname":null,"profile":null})"},
  };
  // Each case registers a new /athlete answer before asking, and the same guest's fresh token
  // serves every case without a refresh.
  for (const auto& c : cases) {
    fake_.on_api("GET", "/athlete", c.athlete);
    const auto r = get("/api/strava/athlete", guest);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.expected);
  }
  // The last proxied call carries this guest's stored access token as a bearer header.
  EXPECT_EQ(fake_.requests("GET", "/api/v3/athlete").back().header("Authorization"), "Bearer access-" + guest.user_id);
}

TEST_F(StravaApiTest, ExpiringTokenIsRefreshedFirst) {
  fake_.on_oauth("POST", "/token",
                 Json{{"access_token", "access-new"}, {"refresh_token", "refresh-new"}, {"expires_at", 1900000000}});
  fake_.on_api("GET", "/athlete", Json{{"id", 31}});
  // Four minutes before expiry is already inside the refresh window, so the refresh runs before
  // the athlete call.
  const Guest guest = user(31, 4min);
  EXPECT_EQ(get("/api/strava/athlete", guest).status, 200);
  const auto refreshes = fake_.requests("POST", "/oauth/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].form_value("refresh_token"), "refresh-old");
  EXPECT_EQ(refreshes[0].form_value("client_id"), "client-7");
  // The athlete call already uses the new access token, so the refresh completes and is applied
  // before the proxied request is sent.
  EXPECT_EQ(fake_.requests("GET", "/api/v3/athlete").at(0).header("Authorization"), "Bearer access-new");
  // Both new tokens are stored, replacing "refresh-old".
  EXPECT_EQ(stored_token(guest.user_id)->access_token, "access-new");
  EXPECT_EQ(stored_token(guest.user_id)->refresh_token, "refresh-new");

  // A refused refresh fails the request (500) and keeps the stored tokens.
  fake_.on_oauth("POST", "/token", Json{{"message", "Bad Request"}}, 400);
  const Guest other = user(32, 1min);
  EXPECT_EQ(get("/api/strava/athlete", other).status, 500);
  EXPECT_EQ(stored_token(other.user_id)->refresh_token, "refresh-old");
}

// ---------------------------------------------------------------------------------------
// Syncs and lists

TEST_F(StravaApiTest, ActivitySyncPagesUntilAShortPage) {
  const Guest guest = user(31);
  // Before any sync the count is zero and both sync fields are null.
  EXPECT_EQ(get("/api/strava/activities/sync-status", guest).body,
            R"({"total_in_db":0,"last_synced_at":null,"last_synced_count":null})");
  fake_.on_api("GET", "/athlete/activities", [](const RecordedRequest& request) {
    // Pages 1 and 2 return 200 items and page 3 returns 5, so a sync that stops at the first short
    // page reads 405 items; n = (page - 1) * 200 + i numbers them 0 to 404, giving ids kBigId to
    // kBigId + 404, and item 7 has no start date.
    const int page = std::stoi(request.query_value("page").value_or("0"));
    const int count = page < 3 ? 200 : 5;
    Json items = Json::array();
    for (int i = 0; i < count; ++i) {
      const int n = (page - 1) * 200 + i;
      items.push_back(Json{{"id", kBigId + static_cast<std::uint64_t>(n)},
                           {"name", "Ride " + std::to_string(n)},
                           {"type", "VirtualRide"},
                           {"distance", 1000.0 + n},
                           {"moving_time", 600},
                           {"total_elevation_gain", 12.5},
                           {"start_date", n == 7 ? Json() : Json("2024-01-01T10:00:00Z")}});
    }
    // The first item of each page gets the date 2024-0(page + 1)-01: n = 0 gets February, n = 200
    // March, and n = 400 April, the latest of all.
    items[0]["start_date"] = "2024-0" + std::to_string(page + 1) + "-01T10:00:00Z";
    return FakeAnswer::json(items);
  });

  const auto sync = post("/api/strava/activities/sync", guest);
  ASSERT_EQ(sync.status, 200) << sync.body;
  const Json result = sync.json();
  EXPECT_EQ(keys(result), (std::vector<std::string>{"synced", "total_in_db", "last_synced_at"}));
  EXPECT_EQ(result["synced"], 405);
  EXPECT_EQ(result["total_in_db"], 405);
  // The sync time is written with an explicit UTC offset rather than a Z.
  EXPECT_TRUE(result["last_synced_at"].get<std::string>().ends_with("+00:00"));
  const auto pages = fake_.requests("GET", "/api/v3/athlete/activities");
  ASSERT_EQ(pages.size(), 3u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Paging starts at 1 with 200 per page; the 5-item third page ends the sync, so no page 4 is
    // asked for.
    EXPECT_EQ(pages[i].query, (url::Params{{"page", std::to_string(i + 1)}, {"per_page", "200"}}));
  }

  const Json status = get("/api/strava/activities/sync-status", guest).json();
  // The status repeats the sync's count and timestamp, and its last_synced_count equals the number
  // of items synced.
  EXPECT_EQ(status, (Json{{"total_in_db", 405}, {"last_synced_at", result["last_synced_at"]}, {"last_synced_count", 405}}));

  const auto list = get("/api/strava/activities", guest);
  const Json items = list.json();
  ASSERT_EQ(items.size(), 405u);
  EXPECT_EQ(keys(items[0]), (std::vector<std::string>{"id", "source_id", "name", "sport_type", "distance_m",
                                                      "moving_time_s", "total_elevation_m", "start_date",
                                                      "summary_file_path", "detail_file_path", "streams_file_path"}));
  // Latest start first (the first item of page 3 starts latest), undated last.
  EXPECT_EQ(items[0]["source_id"], std::to_string(kBigId + 400));
  // The stored start date is returned without the trailing Z that Strava sent.
  EXPECT_EQ(items[0]["start_date"], "2024-04-01T10:00:00");
  // Undated activities sort after every dated one, so item 7 comes last.
  EXPECT_EQ(items[404]["source_id"], std::to_string(kBigId + 7));
  EXPECT_EQ(items[404]["start_date"], nullptr);
  EXPECT_EQ(items[0]["sport_type"], "VirtualRide");
  EXPECT_EQ(items[0]["moving_time_s"], 600);
  // A sync stores the list summary of each activity but fetches no streams, so only the summary
  // path is set.
  EXPECT_NE(items[0]["summary_file_path"], nullptr);
  EXPECT_EQ(items[0]["streams_file_path"], nullptr);
  // source_id is a JSON string in the raw body, which keeps the big id exact.
  EXPECT_NE(list.body.find(R"("source_id":")" + kBigIdText + R"(")"), std::string::npos);
}

TEST_F(StravaApiTest, RouteSyncPagesThroughTheAthletesRoutes) {
  // The athlete id is the big id, so the routes path must carry its exact text.
  const Guest guest = user(static_cast<std::int64_t>(kBigId));
  fake_.on_api("GET", "/athletes/" + kBigIdText + "/routes", [](const RecordedRequest& request) {
    const int page = std::stoi(request.query_value("page").value_or("0"));
    Json items = Json::array();
    // Pages 1 and 2 are full and page 3 is empty; the route sync stops at the empty page, having
    // read 400 routes.
    for (int i = 0; page < 3 && i < 200; ++i) {
      items.push_back(Json{{"id", kBigId + static_cast<std::uint64_t>((page - 1) * 200 + i)}, {"distance", 5000.0}});
    }
    return FakeAnswer::json(items);
  });
  const Json result = post("/api/strava/routes/sync", guest).json();
  EXPECT_EQ(result["synced"], 400);
  EXPECT_EQ(result["total_in_db"], 400);
  const auto pages = fake_.requests("GET", "/api/v3/athletes/" + kBigIdText + "/routes");
  ASSERT_EQ(pages.size(), 3u);  // the last one empty
  EXPECT_EQ(pages[2].query_value("page"), "3");
  EXPECT_EQ(pages[2].query_value("per_page"), "200");

  const Json status = get("/api/strava/routes/sync-status", guest).json();
  EXPECT_EQ(status["total_in_db"], 400);
  EXPECT_EQ(status["last_synced_count"], 400);
  EXPECT_EQ(status["last_synced_at"], result["last_synced_at"]);

  const Json items = get("/api/strava/routes", guest).json();
  ASSERT_EQ(items.size(), 400u);
  EXPECT_EQ(keys(items[0]), (std::vector<std::string>{"id", "source_id", "name", "total_distance_m",
                                                      "total_elevation_m", "summary_file_path", "detail_file_path",
                                                      "streams_file_path"}));
  // The fake sends no route name, so "Route <id>" is produced by the server.
  bool found = false;
  for (const auto& item : items) {
    if (item["source_id"] == kBigIdText) {
      found = true;
      EXPECT_EQ(item["name"], "Route " + kBigIdText);
      EXPECT_EQ(item["total_distance_m"], 5000.0);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(StravaApiTest, RouteSyncNeedsTheAthleteId) {
  // Without an athlete id the route list URL cannot be built, so the sync fails with 500 before
  // any Strava call and records no sync time.
  const Guest guest = user(std::nullopt);  // a token row but no athlete id
  EXPECT_EQ(post("/api/strava/routes/sync", guest).status, 500);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(get("/api/strava/routes/sync-status", guest).json()["last_synced_at"], nullptr);
}

// ---------------------------------------------------------------------------------------
// Opening items as rideable routes

TEST_F(StravaApiTest, OpeningARouteStoresItOnceAndReloadsOnRequest) {
  const Guest guest = user(31);
  const std::string path = "/routes/" + kBigIdText;
  // Detail and streams are both served for the exact big id path.
  fake_.on_api("GET", path, Json{{"id", kBigId}, {"name", "Alpe"}, {"distance", 1200.0}, {"elevation_gain", 80.0}});
  fake_.on_api("GET", path + "/streams", streams(3));

  const auto first = get("/api/strava/routes/" + kBigIdText, guest);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json payload = first.json();
  EXPECT_EQ(payload["source"], "strava_route");
  EXPECT_EQ(payload["source_id"], kBigIdText);
  EXPECT_EQ(payload["name"], "Alpe");
  EXPECT_EQ(payload["created_by"], guest.user_id);
  EXPECT_EQ(payload["points"].size(), 3u);
  // The payload carries no "cached" member, whether it is served fresh or from storage.
  EXPECT_FALSE(payload.contains("cached"));
  EXPECT_EQ(fake_.requests("GET", "/api/v3" + path).size(), 1u);

  // A second open returns the same route_id without a new detail request, so the stored route is
  // served.
  const Json again = get("/api/strava/routes/" + kBigIdText, guest).json();
  EXPECT_EQ(again["route_id"], payload["route_id"]);
  EXPECT_EQ(fake_.requests("GET", "/api/v3" + path).size(), 1u);

  // force_reload fetches detail and streams again but updates the existing route rather than
  // making a new one.
  EXPECT_EQ(get("/api/strava/routes/" + kBigIdText + "?force_reload=true", guest).json()["route_id"],
            payload["route_id"]);
  EXPECT_EQ(fake_.requests("GET", "/api/v3" + path).size(), 2u);
  EXPECT_EQ(fake_.requests("GET", "/api/v3" + path + "/streams").size(), 2u);

  // The opened route is listed among the cached routes.
  const Json items = get("/api/strava/routes", guest).json();
  // Only the opened route is listed; none was synced.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], payload["route_id"]);
}

TEST_F(StravaApiTest, OpeningAnActivityCachesItsDocuments) {
  const Guest guest = user(31);
  fake_.on_api("GET", "/activities/77",
               Json{{"id", 77}, {"name", "Evening"}, {"sport_type", "Ride"}, {"distance", 900.0},
                    {"start_date", "2024-05-01T18:00:00Z"}});
  fake_.on_api("GET", "/activities/77/streams", streams(4));
  const auto r = get("/api/strava/activities/77", guest);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["source"], "strava_activity");
  EXPECT_EQ(r.json()["points"].size(), 4u);
  const auto detail = fake_.requests("GET", "/api/v3/activities/77");
  ASSERT_EQ(detail.size(), 1u);
  // The activity detail is requested with include_all_efforts=false.
  EXPECT_EQ(detail[0].query_value("include_all_efforts"), "false");

  const Json items = get("/api/strava/activities", guest).json();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["source_id"], "77");
  // Opening an activity stores its streams file but no detail file.
  EXPECT_NE(items[0]["streams_file_path"], nullptr);
  EXPECT_EQ(items[0]["detail_file_path"], nullptr);

  // Served from the cache now; force_reload reads Strava again.
  get("/api/strava/activities/77", guest);
  EXPECT_EQ(fake_.requests("GET", "/api/v3/activities/77").size(), 1u);
  get("/api/strava/activities/77?force_reload=1", guest);
  EXPECT_EQ(fake_.requests("GET", "/api/v3/activities/77").size(), 2u);
}

TEST_F(StravaApiTest, RidersJoiningAfterAReloadGetTheNewGeometry) {
  const Guest guest = user(31);
  // The check runs for both kinds, each with id 500 answering a three-point stream set.
  for (const std::string kind : {"routes", "activities"}) {
    SCOPED_TRACE(kind);
    fake_.on_api("GET", "/" + kind + "/500", Json{{"id", 500}, {"name", "Loop"}});
    fake_.on_api("GET", "/" + kind + "/500/streams", streams(3));
    const std::string route_id = get("/api/strava/" + kind + "/500", guest).json()["route_id"];
    {
      // The first rider goes out of scope before the reload.
      Rider rider(server_);
      rider.join(route_id);
      EXPECT_EQ(rider.route()["points"].size(), 3u);  // now cached by the live service
    }
    // The new five-point answer is only read when the next request forces a reload.
    fake_.on_api("GET", "/" + kind + "/500/streams", streams(5));
    const Json reloaded = get("/api/strava/" + kind + "/500?force_reload=true", guest).json();
    EXPECT_EQ(reloaded["route_id"], route_id);
    // The reload keeps the route_id and returns the new points, and the rider who joins afterwards
    // sees five points too, so the reload also replaces the copy the live service had cached.
    EXPECT_EQ(reloaded["points"].size(), 5u);
    Rider later(server_);
    later.join(route_id);
    EXPECT_EQ(later.route()["points"].size(), 5u);
  }
}

TEST_F(StravaApiTest, PolylinePreviewStoresNothingAndCallsNoOne) {
  const Guest guest = user(31);
  // Three points: (38.5, -120.2), (40.7, -120.95), (43.252, -126.453).
  const std::string polyline = "_p~iF~ps|U_ulLnnqC_mqNvxq`@";
  // The polyline is percent-encoded with no safe characters, the name decodes to "Coast road", and
  // force_reload has no effect here: nothing is fetched.
  const auto named = get("/api/strava/routes/" + kBigIdText + "?polyline=" + url::quote(polyline, "") +
                             "&name=Coast%20road&force_reload=true",
                         guest);
  ASSERT_EQ(named.status, 200) << named.body;
  // id, route_id and source_id all echo the path text as strings, every other metric is null, and
  // decoded points carry no elevation.
  EXPECT_EQ(named.body,
            R"({"id":"9007199254740993","route_id":"9007199254740993","source":"strava_route",)"
            R"("source_id":"9007199254740993","name":"Coast road","sport_type":null,"distance_m":null,)"
            R"("total_distance_m":null,"total_elevation_m":null,"moving_time_s":null,"start_date":null,)"
            R"("created_by":")" + guest.user_id + R"(","points":[{"lat":38.5,"lng":-120.2,"elevation_m":null},)"
            R"({"lat":40.7,"lng":-120.95,"elevation_m":null},{"lat":43.252,"lng":-126.453,"elevation_m":null}]})");
  // An empty name falls back to "Strava Route " plus the id.
  const auto unnamed = get("/api/strava/routes/12?name=&polyline=" + url::quote(polyline, ""), guest);
  EXPECT_EQ(unnamed.json()["name"], "Strava Route 12");
  EXPECT_EQ(unnamed.json()["points"].size(), 3u);

  // A polyline that does not decode answers 500.
  EXPECT_EQ(get("/api/strava/routes/12?polyline=" + url::quote("!!", ""), guest).status, 500);

  // The preview only echoes its id, so the digits rule of the other paths does not apply:
  // every id comes back as given (decoded from the path).
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"abc", "abc"}, {"-5", "-5"}, {"99999999999999999999", "99999999999999999999"},
      {"%2E%2E", ".."}, {"my%20route", "my route"}, {"%E2%91%A0", "\u2460"}};
  for (const auto& [path_id, id] : ids) {
    SCOPED_TRACE(path_id);
    const auto r = get("/api/strava/routes/" + path_id + "?polyline=" + url::quote(polyline, ""), guest);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["id"], id);
    EXPECT_EQ(r.json()["route_id"], id);
    EXPECT_EQ(r.json()["source_id"], id);
    EXPECT_EQ(r.json()["name"], "Strava Route " + id);
  }
  // Without a polyline the same ids still reach the rule.
  EXPECT_EQ(get("/api/strava/routes/abc?polyline=", guest).status, 422);
  EXPECT_TRUE(fake_.requests().empty());
  // No preview wrote a route row.
  EXPECT_EQ(testing::DbReader(server_).scalar<std::int64_t>("SELECT COUNT(*) FROM routes"), 0);
}

// ---------------------------------------------------------------------------------------
// Ride upload

class StravaUploadApiTest : public StravaApiTest {
 protected:
  StravaUploadApiTest() {
    // The coroutine runs on the server's loop with its services: it checks the 3-second default
    // poll interval and shortens it to 5ms so status polling does not slow the tests.
    server_.on_loop([](Services& state) -> boost::asio::awaitable<void> {
      EXPECT_EQ(state.uploads.poll_interval(), 3s);
      state.uploads.set_poll_interval(5ms);
      co_return;
    });
    // Every upload is created with id 555, so each test registers its status answer at
    // /uploads/555.
    fake_.on_api("POST", "/uploads", Json{{"id", 555}});
  }

  // A guest who rode three snapshots over /ws and ended the ride.
  std::pair<Guest, std::string> finished_ride() {
    // The rider joins "route-1", sends three snapshots numbered 1 to 3 that move north by 0.0001
    // degrees each, ends the ride and waits for the matching ride_ended message, so the ride is
    // finished before any upload is tried.
    Rider rider(server_);
    const std::string ride = rider.join("route-1");
    for (int seq = 1; seq <= 3; ++seq) rider.ride("route-1", seq, 45.0 + 0.0001 * seq, 6.0);
    rider.ws().send({{"type", "end_ride"}});
    EXPECT_EQ(rider.ws().receive_type("ride_ended")["ride_id"], ride);
    return {rider.guest(), ride};
  }

  // Only a token row is written; the user's strava_id stays unset, which is enough for the upload
  // endpoint.
  void link(const Guest& guest) {
    db::Database database(server_.settings().database_url);
    auto session = database.session();
    db::testing::run_async(session.begin_write());
    db::StravaToken token{.user_id = guest.user_id,
                          .access_token = "upload-token",
                          .refresh_token = "refresh-old",
                          .expires_at = iso_time::now() + 1h};
    db::insert(session, token);
    session.commit();
  }

  HttpResult upload(const std::string& ride_id, const testing::HeaderList& headers) const {
    // The upload request has an empty body; the ride is named only in the path.
    return server_.request("POST", "/api/rides/" + ride_id + "/upload-to-strava", "", headers);
  }
};

TEST_F(StravaUploadApiTest, FinishedRideIsUploadedOnce) {
  fake_.on_api("GET", "/uploads/555", Json{{"status", "Your activity is ready."}, {"activity_id", kBigId}});
  const auto [guest, ride] = finished_ride();
  const auto auth = TestServer::bearer(guest.token);

  // Unlike the proxy endpoints, a missing Strava link answers 400 here rather than 403.
  EXPECT_EQ(upload(ride, {}).status, 401);
  const auto unlinked = upload(ride, auth);
  EXPECT_EQ(unlinked.status, 400);
  EXPECT_EQ(unlinked.body, R"({"detail":"Strava is not connected for this user"})");
  EXPECT_TRUE(fake_.requests().empty());

  link(guest);
  const auto r = upload(ride, auth);
  ASSERT_EQ(r.status, 200) << r.body;
  // The activity id is returned as a string, and the URL is built on the web base.
  EXPECT_EQ(r.body, R"({"strava_activity_id":"9007199254740993","strava_url":")" + fake_.web_base() +
                        R"(/activities/9007199254740993"})");
  const auto uploads = fake_.requests("POST", "/api/v3/uploads");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer upload-token");
  // One track point per recorded sample of the ride's log.
  const auto& file = uploads[0].parts.back();
  EXPECT_EQ(file.file_name, ride);
  std::size_t trackpoints = 0;
  // Each search resumes one character past the previous match, so every "<Trackpoint>" is counted
  // once.
  for (auto at = file.content.find("<Trackpoint>"); at != std::string::npos; at = file.content.find("<Trackpoint>", at + 1)) {
    ++trackpoints;
  }
  const RideStore logs(server_.settings().storage_dir, server_.settings().rides_storage_subdir);
  // The stored log may hold more samples than the three snapshots sent, so the count is compared
  // with the log itself.
  EXPECT_GE(trackpoints, 3u);
  EXPECT_EQ(trackpoints, logs.read_all(ride).size());
  testing::DbReader db(server_);
  // A successful upload records the Strava activity id and an upload time on the ride row.
  EXPECT_EQ(db.scalar<std::string>("SELECT strava_activity_id FROM rides WHERE id = ?", ride), kBigIdText);
  EXPECT_TRUE(db.scalar<std::string>("SELECT uploaded_at FROM rides WHERE id = ?", ride).has_value());

  // A second upload is refused from the stored id, without contacting Strava.
  const auto again = upload(ride, auth);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"detail":"Already uploaded: strava_activity_id=9007199254740993"})");
  EXPECT_EQ(fake_.requests("POST", "/api/v3/uploads").size(), 1u);

  const Guest stranger = user(40);
  // Another account's request for the ride gets "Ride not found", the same answer as a ride that
  // does not exist.
  const auto foreign = upload(ride, TestServer::bearer(stranger.token));
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, R"({"detail":"Ride not found"})");
}

TEST_F(StravaUploadApiTest, StravaFailuresAnswer502WithTheirCause) {
  const auto [guest, ride] = finished_ride();
  link(guest);
  const auto auth = TestServer::bearer(guest.token);
  const struct {
    FakeAnswer create;
    FakeAnswer poll;
    std::string body;
  } cases[] = {
      {FakeAnswer::json(Json{{"message", "Internal Error"}}, 500), FakeAnswer::json(Json::object()),
       R"({"detail":"Strava answered 500: Internal Error"})"},
      {FakeAnswer{503, "<html>Service Unavailable</html>", "text/html"}, FakeAnswer::json(Json::object()),
       R"({"detail":"Strava answered 503"})"},
      {FakeAnswer::json(Json{{"id", 555}}), FakeAnswer::json(Json{{"message", "Server Error"}}, 500),
       R"({"detail":"Strava answered 500 while processing the upload: Server Error; the activity may already )"
       R"(exist on Strava"})"},
  };
  for (const auto& c : cases) {
    // The handlers capture the current case by reference; it stays alive until the request of that
    // iteration has finished.
    fake_.on_api("POST", "/uploads", [&](const RecordedRequest&) { return c.create; });
    fake_.on_api("GET", "/uploads/555", [&](const RecordedRequest&) { return c.poll; });
    const auto r = upload(ride, auth);
    EXPECT_EQ(r.status, 502) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
  testing::DbReader db(server_);
  // The query yields 1 only when both upload columns are still null, so no failure marked the ride
  // as uploaded.
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT strava_activity_id IS NULL AND uploaded_at IS NULL FROM rides WHERE id = ?",
                                    ride),
            1);
  // The refusals keep their 400.
  EXPECT_EQ(upload("no-such-ride", auth).body, R"({"detail":"Ride not found"})");
}

TEST_F(StravaUploadApiTest, SecondStartWhileTheFirstRunsIsAConflict) {
  // Strava holds the first status answer until the second start was answered, so the first
  // upload is surely still running then (and cannot time out meanwhile).
  std::atomic<bool> polled{false};
  std::atomic<bool> release{false};
  fake_.on_api("GET", "/uploads/555", [&](const RecordedRequest&) {
    // polled shows that the first upload has reached the status poll, so its creation is done; the
    // handler then blocks until release is set, for at most 10 seconds.
    polled = true;
    testing::eventually([&] { return release.load(); }, 10s);
    return FakeAnswer::json(Json{{"status", "Your activity is ready."}, {"activity_id", 987}});
  });
  const auto [guest, ride] = finished_ride();
  link(guest);
  const auto auth = TestServer::bearer(guest.token);

  // The first upload runs on another thread, since it blocks inside the fake's status answer.
  auto first = std::async(std::launch::async, [&] { return upload(ride, auth); });
  ASSERT_TRUE(testing::eventually([&] { return polled.load(); }));
  // This start begins while the first is parked in its poll, so it must be refused with 409.
  const auto second = upload(ride, auth);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"detail":"An upload of this ride to Strava is already in progress"})");
  // Releasing the poll lets the first upload finish with activity 987.
  release = true;
  const auto done = first.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["strava_activity_id"], "987");
  // Only one upload was created, so the refused second start never posted to Strava.
  EXPECT_EQ(fake_.requests("POST", "/api/v3/uploads").size(), 1u);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The Strava document files of one Strava id below the Strava storage directory.
std::vector<std::string> documents_of(const TestServer& server, const std::string& source_id) {
  // Files are matched by the "<id>-" prefix, so id 500 does not pick up files of ids such as 5000.
  std::vector<std::string> out;
  const auto base = std::filesystem::path(server.settings().storage_dir) / "strava";
  for (const char* category : {"routes/summary", "routes/streams", "activities/summary", "activities/streams"}) {
    std::error_code error;
    // A missing category directory sets the error and is skipped instead of throwing.
    for (std::filesystem::directory_iterator it(base / category, error), end; !error && it != end; ++it) {
      const auto name = it->path().filename().string();
      if (name.starts_with(source_id + "-")) out.push_back(std::string(category) + "/" + name);
    }
  }
  // Sorting makes the list independent of directory order, so it can be compared with fixed
  // vectors.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> categories(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  // Each entry loses its file name and keeps the category path, such as "routes/streams".
  for (const auto& file : files) out.push_back(file.substr(0, file.rfind('/')));
  return out;
}

// Each reload writes new files; the ones it replaced go once no row names them, and an
// account's deletion takes every file made for its Strava ids, also files an earlier
// version left behind, but never a file another account's row names.
TEST_F(StravaApiTest, ReloadsLeaveOneFileAndDeletionLeavesNone) {
  const Guest guest = user(31);
  const Guest other = user(32);
  for (const std::string kind : {"routes", "activities"}) {
    fake_.on_api("GET", "/" + kind + "/500", Json{{"id", 500}, {"name", "Loop"}});
    fake_.on_api("GET", "/" + kind + "/500/streams", streams(3));
  }
  // Three forced reloads of each kind by the same guest; each one writes new files.
  for (int load = 0; load < 3; ++load) {
    for (const std::string kind : {"routes", "activities"}) {
      ASSERT_EQ(get("/api/strava/" + kind + "/500?force_reload=true", guest).status, 200);
    }
  }
  // The route opened from the activity shares the activity's streams file.
  EXPECT_EQ(categories(documents_of(server_, "500")),
            (std::vector<std::string>{"activities/streams", "activities/summary", "routes/streams"}));
  // The other account opens the same route without a reload and gets files of its own, bringing
  // the count to four.
  ASSERT_EQ(get("/api/strava/routes/500", other).status, 200);
  EXPECT_EQ(documents_of(server_, "500").size(), 4u) << "the other account's own copy";

  // A file an earlier version left when it replaced one: named by no row.
  const auto left = std::filesystem::path(server_.settings().storage_dir) / "strava" / "routes" / "streams" /
                    "500-0123456789abcdef0123456789abcdef.json";
  std::ofstream(left) << "{}";
  // Deleting the first account answers 204 with no body.
  ASSERT_EQ(server_.request("DELETE", "/api/account", "", TestServer::bearer(guest.token)).status, 204);
  const auto kept = documents_of(server_, "500");
  // The one file left is the other account's own streams file, not the stray one.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].substr(0, kept[0].rfind('/')), "routes/streams");
  EXPECT_NE(kept[0], "routes/streams/" + left.filename().string());
  // The other account's route still reads its three points from the file that was kept.
  EXPECT_EQ(get("/api/strava/routes/500", other).json()["points"].size(), 3u) << "the other's route still reads";
}

TEST_F(StravaApiTest, TheGuestFallbackAthleteIsNotReloadedForGuests) {
  // Imports of guests without a link of their own read Strava as the fallback athlete.
  TestServer server([this](Settings& settings) {
    settings.strava_api_base = fake_.api_base();
    settings.strava_oauth_base = fake_.oauth_base();
    settings.guest_fallback_strava_id = 4242;
  });
  // This account becomes the fallback athlete's own: strava_id 4242 and a token valid for an hour.
  const Guest fallback = testing::new_guest(server);
  {
    db::Database database(server.settings().database_url);
    auto session = database.session();
    db::testing::run_async(session.begin_write());
    session.execute("UPDATE users SET strava_id = 4242 WHERE id = ?", fallback.user_id);
    db::StravaToken token{.user_id = fallback.user_id, .access_token = "fallback", .refresh_token = "r",
                          .expires_at = iso_time::now() + 1h};
    db::insert(session, token);
    session.commit();
  }
  fake_.on_api("GET", "/routes/700", Json{{"id", 700}, {"name", "Col"}});
  fake_.on_api("GET", "/routes/700/streams", streams(3));
  // This guest has no link, so its imports read Strava as the fallback athlete.
  const Guest guest = testing::new_guest(server);
  const auto import = [&](bool force_reload) {
    // The import names the route by its bare id "700".
    return server.post("/api/routes/import-from-url", Json{{"url", "700"}, {"force_reload", force_reload}},
                       TestServer::bearer(guest.token));
  };
  EXPECT_EQ(import(false).status, 200);
  const auto reload = import(true);
  // A forced reload by a guest without a link of its own is refused with 403 and reaches no Strava
  // endpoint, so the detail count stays at one.
  EXPECT_EQ(reload.status, 403);
  EXPECT_EQ(reload.json()["detail"], "force_reload needs a Strava connection of your own");
  EXPECT_EQ(fake_.requests("GET", "/api/v3/routes/700").size(), 1u);
  // The fallback athlete's own account reloads with its own token.
  EXPECT_EQ(server.post("/api/routes/import-from-url", Json{{"url", "700"}, {"force_reload", true}},
                        TestServer::bearer(fallback.token))
                .status,
            200);
  // The fallback athlete's own forced reload does reach Strava, raising the count to two.
  EXPECT_EQ(fake_.requests("GET", "/api/v3/routes/700").size(), 2u);
}

}  // namespace
}  // namespace korvane
