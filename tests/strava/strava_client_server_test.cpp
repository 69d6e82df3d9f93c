/*
 * Tests the Strava service against a scripted fake server in the fixture (`fake_`), with a test
 * environment (`env_`) that supplies users, sessions, settings and a file store. The tests cover
 * token refresh, credential checks, paged and single-page syncs, the activity and route caches,
 * and multipart uploads. Each test scripts answers with `on_oauth`, `on_api` or `on`, runs a
 * service call through `env_.run`, and then checks three things: the recorded requests, the rows
 * read back through sessions, and the files written under `env_.files`. Handlers stay registered
 * across the cases of a test, so `clear_requests` or distinct paths keep each case's recorded
 * calls apart.
 */
#include "strava/strava_client.hpp"

#include "common/json_read.hpp"
#include "common/log.hpp"
#include "http/client.hpp"
#include "support/file_text.hpp"
#include "support/log_capture.hpp"
#include "support/strava_test_env.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::RecordedRequest;

// The test bodies rely on the fixture for `fake_`, `env_`, `strava_`, `stored_token` and
// `expect_failure`; this subclass adds nothing of its own.
class StravaServiceTest : public testing::StravaServiceFixture {};

// ---------------------------------------------------------------------------------------
// Tokens

TEST_F(StravaServiceTest, TokenIsRefreshedOnlyWhenItExpiresWithinFiveMinutes) {
  // `expires_in` is the offset from now at which the seeded token expires, and `refreshed` says
  // whether a refresh call is expected for that offset.
  struct Case {
    std::chrono::seconds expires_in;
    bool refreshed;
  };
  // These cases sit on both sides of the five-minute threshold: 4min and an already expired -1h
  // must refresh, while 6min and 5min30s must not.
  const std::vector<Case> cases = {{4min, true}, {6min, false}, {-1h, true}, {5min + 30s, false}};
  // The refresh answer is registered once and reused by every case; `on_oauth` paths are recorded
  // under /oauth, as the lookup below shows.
  fake_.on_oauth("POST", "/token",
                 Json{{"access_token", "access-new"}, {"refresh_token", "refresh-new"}, {"expires_at", 1900000000}});
  fake_.on_api("GET", "/athlete", Json{{"id", 5}, {"firstname", "Ada"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in.count());
    // Clears the requests recorded by the previous case, so the counts below cover only this
    // case's calls.
    fake_.clear_requests();
    // Each case seeds a fresh user whose token expires at `expires_in` from now, carrying the
    // default tokens access-old and refresh-old.
    const std::string user = env_.add_user(std::nullopt, c.expires_in);
    // The token is read before the call so the no-refresh branch can check it stayed unchanged.
    const auto before = stored_token(user);

    auto session = env_.session();
    EXPECT_EQ(env_.run(strava_.get_authenticated_athlete(session, user)), (Json{{"id", 5}, {"firstname", "Ada"}}));
    // A refresh writes the new token, and the session must not be left inside that write
    // transaction once the call returns.
    EXPECT_FALSE(session.in_write_transaction());

    // `on_api` paths are recorded under the /api/v3 prefix, so the athlete call is looked up with
    // its full path.
    const auto refreshes = fake_.requests("POST", "/oauth/token");
    const auto athlete = fake_.requests("GET", "/api/v3/athlete");
    ASSERT_EQ(athlete.size(), 1u);
    const auto after = stored_token(user);  // read through another unit of work: committed
    ASSERT_TRUE(after.has_value());
    if (c.refreshed) {
      ASSERT_EQ(refreshes.size(), 1u);
      const RecordedRequest& refresh = refreshes[0];
      // The refresh sends the configured client id and secret and the stored refresh token as form
      // fields.
      EXPECT_EQ(refresh.form, (url::Params{{"client_id", "client-7"},
                                           {"client_secret", "client-secret-value"},
                                           {"refresh_token", "refresh-old"},
                                           {"grant_type", "refresh_token"}}));
      // The refresh request carries no bearer header; its credentials travel only in the form.
      EXPECT_FALSE(refresh.header("Authorization").has_value());
      // The API call must already use the token the refresh returned, so the refresh has to finish
      // before the athlete request is sent.
      EXPECT_EQ(athlete[0].header("Authorization"), "Bearer access-new");
      EXPECT_EQ(after->access_token, "access-new");
      EXPECT_EQ(after->refresh_token, "refresh-new");
      EXPECT_EQ(after->expires_at, UtcTime(std::chrono::seconds(1900000000)));
    } else {
      EXPECT_TRUE(refreshes.empty());
      EXPECT_EQ(athlete[0].header("Authorization"), "Bearer access-old");
      EXPECT_EQ(after->access_token, before->access_token);
      EXPECT_EQ(after->expires_at, before->expires_at);
    }
  }
}

TEST_F(StravaServiceTest, RefusedRefreshLeavesTheStoredTokenAndLeaksNoSecret) {
  // Records log lines at Debug level and above for the rest of the test, so the secret check at
  // the end also covers debug output.
  const testing::LogCapture captured(log::Level::Debug);
  // The token endpoint rejects the refresh with status 400.
  fake_.on_oauth("POST", "/token", Json{{"message", "Bad Request"}}, 400);
  fake_.on_api("GET", "/athlete", Json{{"id", 5}});
  // An expiry 60s away falls inside the five-minute window, so the call tries to refresh with
  // these recognisable secrets.
  const std::string user = env_.add_user(std::nullopt, 60s, "access-secret-1", "refresh-secret-1");
  const auto before = stored_token(user);

  auto session = env_.session();
  try {
    env_.run(strava_.get_authenticated_athlete(session, user));
    // Reached only if the call returned normally, which would mean the refused refresh was
    // ignored.
    ADD_FAILURE() << "no failure";
  } catch (const http::HttpStatusError& error) {
    EXPECT_EQ(error.status(), 400);
    // The error text may report the status, but it must not contain the stored tokens or the
    // client secret.
    for (const char* secret : {"access-secret-1", "refresh-secret-1", testing::StravaTestEnv::kClientSecret}) {
      EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos) << error.what();
    }
  }
  // The failed refresh stops the operation before any API request is made.
  EXPECT_TRUE(fake_.requests("GET", "/api/v3/athlete").empty());
  const auto after = stored_token(user);
  ASSERT_TRUE(after.has_value());
  // The stored token is left as it was, with no partial overwrite from the failed refresh.
  EXPECT_EQ(after->access_token, before->access_token);
  EXPECT_EQ(after->refresh_token, before->refresh_token);
  EXPECT_EQ(after->expires_at, before->expires_at);

  // Scans every captured log line for the same three secrets.
  for (const auto& line : captured.lines()) {
    for (const char* secret : {"access-secret-1", "refresh-secret-1", testing::StravaTestEnv::kClientSecret}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(StravaServiceTest, OperationsNeedAStoredToken) {
  // The final `false` seeds this user with no stored token; the test expects each operation to
  // fail on that.
  const std::string user = env_.add_user(31, 1h, "a", "r", false);
  auto session = env_.session();
  expect_failure<StravaError>(strava_.get_authenticated_athlete(session, user),
                              "Strava is not connected for this user");
  expect_failure<StravaError>(strava_.sync_activities(session, user), "Strava is not connected for this user");
  expect_failure<StravaError>(strava_.get_activity_detail(session, user, "1"), "Strava is not connected for this user");
  // Every operation fails before any request reaches the fake.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(StravaServiceTest, CodeExchangeNeedsCredentialsBeforeAnyCall) {
  fake_.on_oauth("POST", "/token", Json{{"access_token", "a"}, {"athlete", {{"id", 9}}}});
  // Four cases cover a missing or empty client id and a missing or empty client secret; each one
  // must be refused.
  for (const auto& [id, secret] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, "s"}, {"", "s"}, {"7", std::nullopt}, {"7", ""}}) {
    StravaSettings settings = env_.settings();
    settings.client_id = id;
    settings.client_secret = secret;
    // Builds a separate service from the altered settings and the same file store, leaving
    // `strava_` configured.
    const StravaService unconfigured(settings, env_.files);
    expect_failure<StravaError>(unconfigured.exchange_code_for_token("code-1"),
                                "Strava credentials are not configured");
  }
  // The credential check runs before any network call, so nothing was recorded.
  EXPECT_TRUE(fake_.requests().empty());

  // The code contains a space and an ampersand; the recorded form must still hold it unchanged, so
  // the service encodes it as a form field.
  const Json answer = env_.run(strava_.exchange_code_for_token("code 1&x"));
  // The token answer is returned to the caller as received.
  EXPECT_EQ(answer, (Json{{"access_token", "a"}, {"athlete", {{"id", 9}}}}));
  const auto calls = fake_.requests("POST", "/oauth/token");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].form, (url::Params{{"client_id", "client-7"},
                                        {"client_secret", "client-secret-value"},
                                        {"code", "code 1&x"},
                                        {"grant_type", "authorization_code"}}));
}

// ---------------------------------------------------------------------------------------
// Syncs

// A route list of `total` routes served in pages; ids start beyond 2^53.
constexpr std::uint64_t kFirstRouteId = 9007199254740993ull;

// Builds a handler that serves `total` routes in pages according to the request's page and
// per_page, defaulting them to 1 and 30, and answers 500 on `failing_page`.
testing::FakeStrava::Script paged_routes(std::int64_t total, std::optional<std::int64_t> failing_page = std::nullopt) {
  // The values are captured by copy because the handler runs later, after this function has
  // returned.
  return [total, failing_page](const RecordedRequest& request) {
    const std::int64_t page = std::stoll(request.query_value("page").value_or("1"));
    const std::int64_t per_page = std::stoll(request.query_value("per_page").value_or("30"));
    // A failing page answers 500 instead of a page of routes, which lets a test stop a sync
    // midway.
    if (failing_page && page == *failing_page) return FakeAnswer::json(Json{{"message", "Server Error"}}, 500);
    Json items = Json::array();
    // Page p covers indexes (p-1)*per_page up to min(total, p*per_page). With total 450 and
    // per_page 200, page 3 covers 400..449 and has 50 items; a page past the end yields an empty
    // array.
    for (std::int64_t i = (page - 1) * per_page; i < std::min(total, page * per_page); ++i) {
      // Each route id is offset from kFirstRouteId, so every id is above 2^53 and a conversion
      // through double would change it.
      items.push_back(Json{{"id", kFirstRouteId + static_cast<std::uint64_t>(i)},
                           {"name", "Route no. " + std::to_string(i)},
                           {"distance", 1000.5},
                           {"elevation_gain", 12}});
    }
    return FakeAnswer::json(items);
  };
}

TEST_F(StravaServiceTest, FullRouteSyncFetchesPagesUntilAShortOne) {
  struct Case {
    std::int64_t total;
    std::vector<std::string> pages;
  };
  // Expected pages per total at 200 per page: 450 ends on the short page 3 (50 items); 400 needs
  // an empty page 3; 199 is short on page 1; and 0 gets an empty page 1.
  const std::vector<Case> cases = {{450, {"1", "2", "3"}}, {400, {"1", "2", "3"}}, {0, {"1"}}, {199, {"1"}}};
  // Each case gets a new Strava id, which gives it its own routes path, so the handlers and
  // recorded requests of different cases do not mix.
  std::int64_t strava_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    const std::string user = env_.add_user(++strava_id);
    const std::string path = "/api/v3/athletes/" + std::to_string(strava_id) + "/routes";
    fake_.on("GET", path, paged_routes(c.total));
    auto session = env_.session();
    const SyncResult result = env_.run(strava_.sync_all_routes(session, user));

    std::vector<std::string> pages;
    for (const auto& request : fake_.requests("GET", path)) {
      pages.push_back(request.query_value("page").value_or("?"));
      // A full sync always asks for pages of 200.
      EXPECT_EQ(request.query_value("per_page"), "200");
    }
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(result.synced, c.total);
    // Each user is new, so the number stored equals the number synced.
    EXPECT_EQ(result.total_in_db, c.total);
    const Json json = result.to_json();
    // Checks the key order of the JSON: synced comes first and total_in_db second.
    EXPECT_EQ(json.begin().key(), "synced");
    EXPECT_EQ(std::next(json.begin()).key(), "total_in_db");
    EXPECT_EQ(json["last_synced_at"], iso_time::format(result.last_synced_at, true));

    const std::string meta = read_file_text(env_.files.sync_meta_path(user, "routes"));
    // The metadata file is checked byte for byte: two-space indentation, the count, and the sync
    // time formatted like last_synced_at.
    EXPECT_EQ(meta, "{\n  \"synced\": " + std::to_string(c.total) + ",\n  \"synced_at\": \"" +
                        iso_time::format(result.last_synced_at, true) + "\"\n}");
    const SyncStatus status = strava_.get_sync_status(session, user, "routes");
    // The status combines the database count with the count and time read back from the metadata
    // file.
    EXPECT_EQ(status.to_json(), (Json{{"total_in_db", c.total},
                                      {"last_synced_at", iso_time::format(result.last_synced_at, true)},
                                      {"last_synced_count", c.total}}));
  }
  // The id beyond 2^53 is kept exactly.
  auto session = env_.session();
  // The 450-route case stores index 449 under its exact id as text; a rounded id would match no
  // row.
  EXPECT_EQ(session.scalar<std::string>("SELECT name FROM routes WHERE source_id = ?",
                                        std::to_string(kFirstRouteId + 449)),
            "Route no. 449");
}

TEST_F(StravaServiceTest, FullActivitySyncWritesItsOwnMetadata) {
  const std::string user = env_.add_user(12);
  fake_.on_api("GET", "/athlete/activities",
               Json::array({Json{{"id", 1}}, Json{{"id", 2}}, Json{{"id", 18014398509481985ull}}}));
  auto session = env_.session();
  const SyncResult result = env_.run(strava_.sync_all_activities(session, user));
  EXPECT_EQ(result.synced, 3);
  EXPECT_EQ(result.total_in_db, 3);
  const auto pages = fake_.requests("GET", "/api/v3/athlete/activities");
  ASSERT_EQ(pages.size(), 1u);
  // Three items are fewer than 200, so the first page is short and ends the sync.
  EXPECT_EQ(pages[0].query, (url::Params{{"page", "1"}, {"per_page", "200"}}));
  EXPECT_EQ(strava_.get_sync_status(session, user, "activities").last_synced_count, 3);
  // Activity metadata is kept per kind, so routes still report no sync.
  EXPECT_FALSE(strava_.get_sync_status(session, user, "routes").last_synced_count.has_value());
  // The large id must be stored as this exact text.
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM activities WHERE source_id = '18014398509481985'"), 1);

  // An unreadable metadata file reads as never synced.
  std::ofstream(env_.files.sync_meta_path(user, "activities"), std::ios::trunc) << "{broken";
  const SyncStatus status = strava_.get_sync_status(session, user, "activities");
  EXPECT_FALSE(status.last_synced_at.has_value());
  // The database count is still reported even though the metadata could not be read.
  EXPECT_EQ(status.total_in_db, 3);
}

TEST_F(StravaServiceTest, FailingPageKeepsEarlierPagesAndWritesNoMetadata) {
  const std::string user = env_.add_user(77);
  // Of 450 routes, page 1 succeeds and page 2 answers 500.
  fake_.on("GET", "/api/v3/athletes/77/routes", paged_routes(450, 2));
  auto session = env_.session();
  try {
    env_.run(strava_.sync_all_routes(session, user));
    ADD_FAILURE() << "no failure";
  } catch (const http::HttpStatusError& error) {
    // The server status reaches the caller as an HttpStatusError.
    EXPECT_EQ(error.status(), 500);
  }
  // No metadata file is written, because the sync did not finish.
  EXPECT_FALSE(std::filesystem::exists(env_.files.sync_meta_path(user, "routes")));
  auto other = env_.session();
  const SyncStatus status = strava_.get_sync_status(other, user, "routes");
  // A second session still sees the 200 rows of page 1, so each page is committed on its own; the
  // sync time and count are null without metadata.
  EXPECT_EQ(status.to_json(), (Json{{"total_in_db", 200}, {"last_synced_at", nullptr}, {"last_synced_count", nullptr}}));
}

TEST_F(StravaServiceTest, RouteSyncNeedsALinkedUser) {
  // This user has no Strava id, which is needed to build the athlete's routes path.
  const std::string user = env_.add_user(std::nullopt);
  auto session = env_.session();
  expect_failure<StravaError>(strava_.sync_routes(session, user), "Authenticated user is not linked to Strava");
  expect_failure<StravaError>(strava_.sync_all_routes(session, user), "Authenticated user is not linked to Strava");
  // The check runs before any request is sent.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(StravaServiceTest, SummaryRowsFromListItems) {
  const std::string user = env_.add_user(55);
  // The first item has no name and gives its climb as total_elevation_gain; the second gives zero
  // totals under elevation_gain.
  fake_.on_api("GET", "/athletes/55/routes",
               Json::array({Json{{"id", 1}, {"distance", 5000.0}, {"total_elevation_gain", 40.0}},
                            Json{{"id", 2}, {"name", "Hills"}, {"distance", 0}, {"elevation_gain", 0}}}));
  auto session = env_.session();
  auto rows = env_.run(strava_.sync_routes(session, user));
  ASSERT_EQ(rows.size(), 2u);
  // A missing name falls back to "Route " followed by the id.
  EXPECT_EQ(rows[0].name, "Route 1");
  EXPECT_EQ(rows[0].source, "strava");
  EXPECT_EQ(rows[0].created_by, user);
  EXPECT_EQ(rows[0].total_distance_m, 5000.0);
  // When elevation_gain is absent, total_elevation_gain is used instead.
  EXPECT_EQ(rows[0].total_elevation_m, 40.0);
  EXPECT_EQ(rows[1].total_distance_m, 0.0);
  // The summary file holds the list item as received, compared as parsed JSON.
  EXPECT_EQ(json_read::parse(read_file_text(*rows[1].summary_file_path)),
            (Json{{"distance", 0}, {"elevation_gain", 0}, {"id", 2}, {"name", "Hills"}}));

  // A later page keeps totals that the new item leaves at zero, renames, and writes a new
  // summary file; the one it replaced goes.
  const std::string first_summary = *rows[0].summary_file_path;
  // The next answer renames route 1 and reports zero distance and climb.
  fake_.on_api("GET", "/athletes/55/routes",
               Json::array({Json{{"id", 1}, {"name", "Named"}, {"distance", 0}, {"elevation_gain", 0}}}));
  rows = env_.run(strava_.sync_routes(session, user));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Named");
  // Zero values in the new item do not overwrite the totals stored earlier.
  EXPECT_EQ(rows[0].total_distance_m, 5000.0);
  EXPECT_EQ(rows[0].total_elevation_m, 40.0);
  EXPECT_NE(*rows[0].summary_file_path, first_summary);
  // The previous summary file is deleted once a new one replaces it.
  EXPECT_FALSE(std::filesystem::exists(first_summary));
  EXPECT_TRUE(std::filesystem::exists(*rows[0].summary_file_path));
  // Cached routes of source strava and strava_route, latest update first; other sources
  // are not Strava routes.
  {
    auto writer = env_.session();
    env_.run(writer.begin_write());
    // Marks route 2 as source strava_route with a later updated_at, so it should sort first among
    // the saved routes.
    writer.execute("UPDATE routes SET source = 'strava_route', updated_at = '2030-01-01 00:00:00' "
                   "WHERE source_id = '2'");
    // A route from another source, which the Strava route list must leave out.
    db::Route gpx{.name = "Own", .source = "gpx", .source_id = "g", .created_by = user};
    db::insert(writer, gpx);
    writer.commit();
  }
  std::vector<std::string> route_order;
  for (const auto& route : strava_.list_saved_routes(session, user)) route_order.push_back(*route.source_id);
  // Only the two Strava routes are listed, with the latest update first.
  EXPECT_EQ(route_order, (std::vector<std::string>{"2", "1"}));

  // Activities: name fallback, sport type fallback, dates, and the list order.
  fake_.on_api("GET", "/athlete/activities",
               Json::array({
                   Json{{"id", 10}, {"type", "Ride"}, {"start_date", "2024-05-01T07:00:00Z"}, {"distance", 100}},
                   Json{{"id", 11}, {"name", "Undated"}, {"sport_type", "VirtualRide"}, {"type", "Ride"}},
                   Json{{"id", 12}, {"name", "Later"}, {"start_date_local", "2024-06-01T09:30:00Z"},
                        {"moving_time", 3600}, {"total_elevation_gain", 250.5}},
               }));
  // A plain sync fetches one page using the default page size of 30.
  const auto activities = env_.run(strava_.sync_activities(session, user));
  ASSERT_EQ(activities.size(), 3u);
  // Activity 10 has no name, so it gets "Activity"; with no sport_type, its type supplies the
  // sport.
  EXPECT_EQ(activities[0].name, "Activity");
  EXPECT_EQ(activities[0].sport_type, "Ride");
  EXPECT_EQ(activities[0].distance_m, 100.0);
  // The start date is stored and comes back without the trailing Z.
  EXPECT_EQ(iso_time::format(*activities[0].start_date, false), "2024-05-01T07:00:00");
  // When both are present, sport_type is used instead of type.
  EXPECT_EQ(activities[1].sport_type, "VirtualRide");
  // An activity without start_date or start_date_local has no start date.
  EXPECT_FALSE(activities[1].start_date.has_value());
  EXPECT_EQ(activities[2].moving_time_s, 3600);
  EXPECT_EQ(activities[2].total_elevation_m, 250.5);
  const auto page = fake_.requests("GET", "/api/v3/athlete/activities");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].query, (url::Params{{"page", "1"}, {"per_page", "30"}}));

  std::vector<std::string> order;
  for (const auto& activity : strava_.list_saved_activities(session, user)) order.push_back(activity.source_id);
  // Saved activities are listed newest start first, and the undated one comes last; activity 12 is
  // dated through start_date_local.
  EXPECT_EQ(order, (std::vector<std::string>{"12", "10", "11"}));

  fake_.on_api("GET", "/athlete/activities", Json::array({Json{{"id", 13}, {"start_date", "yesterday"}}}));
  // A start date that cannot be parsed makes the sync fail with StravaError.
  EXPECT_THROW(env_.run(strava_.sync_activities(session, user)), StravaError);
}

// ---------------------------------------------------------------------------------------
// Activity detail

const Json kActivityDetail = {{"id", 77},
                              {"name", "Morning"},
                              {"sport_type", "Ride"},
                              {"distance", 12000.0},
                              {"map", {{"polyline", "_p~iF~ps|U_ulLnnqC_mqNvxq`@"}}}};
// Streams are keyed by type here, matching the key_by_type=true that the service sends for
// activities.
const Json kActivityStreams = {{"latlng", {{"data", {{38.5, -120.2}, {40.7, -120.95}}}}},
                               {"altitude", {{"data", {100.0, 110.0}}}}};

TEST_F(StravaServiceTest, CachedActivityDetailIsServedWithoutStravaOrTheToken) {
  fake_.on_oauth("POST", "/token", Json{{"access_token", "access-new"}, {"refresh_token", "r2"}, {"expires_at", 1900000000}});
  fake_.on_api("GET", "/activities/77", kActivityDetail);
  fake_.on_api("GET", "/activities/77/streams", kActivityStreams);
  const std::string user = env_.add_user(3);
  auto session = env_.session();

  // The first fetch needs the API, so the token is used here and, being unexpired, is not
  // refreshed.
  const db::Activity first = env_.run(strava_.get_activity_detail(session, user, "77"));
  const auto detail_calls = fake_.requests("GET", "/api/v3/activities/77");
  const auto stream_calls = fake_.requests("GET", "/api/v3/activities/77/streams");
  ASSERT_EQ(detail_calls.size(), 1u);
  ASSERT_EQ(stream_calls.size(), 1u);
  EXPECT_EQ(detail_calls[0].query, (url::Params{{"include_all_efforts", "false"}}));
  EXPECT_EQ(stream_calls[0].query,
            (url::Params{{"keys", "latlng,altitude,distance,time"}, {"key_by_type", "true"}}));
  EXPECT_EQ(first.name, "Morning");
  EXPECT_EQ(first.detail_json, kActivityDetail);
  // The detail JSON is kept in the row itself, with no separate detail file.
  EXPECT_FALSE(first.detail_file_path.has_value());
  EXPECT_TRUE(first.has_streams);
  // The stored streams file is compared with key order ignored.
  EXPECT_EQ(testing::StravaTestEnv::stored_document(*first.streams_file_path),
            testing::StravaTestEnv::unordered(kActivityStreams));
  // File names begin with the Strava id and a dash.
  EXPECT_NE(first.streams_file_path->find("/activities/streams/77-"), std::string::npos);
  EXPECT_NE(first.summary_file_path->find("/activities/summary/77-"), std::string::npos);

  // An expired token would need a refresh: the cache answers without one.
  {
    auto writer = env_.session();
    env_.run(writer.begin_write());
    // Sets the token's expiry to one hour ago, so any API call would need a refresh first.
    db::update(writer, "strava_tokens", db::Changes().set("expires_at", iso_time::now() - 1h), "user_id = ?", user);
    writer.commit();
  }
  fake_.clear_requests();
  const db::Activity cached = env_.run(strava_.get_activity_detail(session, user, "77"));
  EXPECT_EQ(cached.id, first.id);
  EXPECT_EQ(cached.streams_file_path, first.streams_file_path);
  // A cached activity is served from the row and its files, with no refresh and no fetch.
  EXPECT_TRUE(fake_.requests().empty());

  // The payloads are also read from the cache, again without a request.
  const ActivityPayloads payloads = env_.run(strava_.get_activity_payloads(session, user, "77"));
  EXPECT_EQ(payloads.detail, kActivityDetail);
  EXPECT_EQ(testing::StravaTestEnv::unordered(payloads.streams), testing::StravaTestEnv::unordered(kActivityStreams));
  EXPECT_TRUE(fake_.requests().empty());

  // The final `true` forces a reload, which refreshes the expired token and fetches again.
  const db::Activity reloaded = env_.run(strava_.get_activity_detail(session, user, "77", true));
  EXPECT_EQ(fake_.requests("POST", "/oauth/token").size(), 1u);
  EXPECT_EQ(fake_.requests("GET", "/api/v3/activities/77").size(), 1u);
  EXPECT_EQ(reloaded.id, first.id);
  // A reload updates the same row but writes a new streams file.
  EXPECT_NE(reloaded.streams_file_path, first.streams_file_path);

  // A streams file that has gone missing makes the cache incomplete.
  std::filesystem::remove(*reloaded.streams_file_path);
  // Payloads need both the detail and a streams file that exists, and the file was just removed.
  expect_failure<StravaError>(strava_.get_activity_payloads(session, user, "77"),
                              "Activity cache is missing detail or streams");
}

// ---------------------------------------------------------------------------------------
// Route payloads

const Json kRouteDetail = {{"id", 501}, {"name", "Col"}, {"distance", 8000.0}, {"elevation_gain", 640.0}};
const Json kRouteStreams = Json::array({Json{{"type", "latlng"}, {"data", {{45.0, 6.0}, {45.01, 6.0}}}},
                                        Json{{"type", "altitude"}, {"data", {1000.0, 1100.0}}}});

TEST_F(StravaServiceTest, RoutePayloadsComeFromTheCacheOrStravaAndAreNotStored) {
  const std::string user = env_.add_user(9);
  fake_.on_api("GET", "/routes/601", kRouteDetail);
  fake_.on_api("GET", "/routes/601/streams", kRouteStreams);
  auto session = env_.session();
  // The route is not cached, so both the detail and the streams come from the API.
  RoutePayloads payloads = env_.run(strava_.get_route_payloads(session, user, "601"));
  EXPECT_EQ(payloads.detail, kRouteDetail);
  EXPECT_EQ(payloads.streams, kRouteStreams);
  // Fetched route payloads are returned to the caller but not saved.
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM routes"), 0);
  EXPECT_EQ(fake_.requests().size(), 2u);

  {
    auto writer = env_.session();
    env_.run(writer.begin_write());
    // Seeds a cached strava_route row whose detail and streams file differ from the API answers,
    // which shows where each later answer comes from.
    db::Route route{.name = "Cached",
                    .source = "strava_route",
                    .source_id = "601",
                    .created_by = user,
                    .detail_json = Json{{"cached", true}},
                    .streams_file_path = env_.files.write_json(FileStore::kRoutesStreams, 601, Json::object())};
    db::insert(writer, route);
    writer.commit();
  }
  fake_.clear_requests();
  payloads = env_.run(strava_.get_route_payloads(session, user, "601"));
  EXPECT_EQ(payloads.detail, (Json{{"cached", true}}));
  // An empty JSON object read back from the cache is returned as it is.
  EXPECT_EQ(payloads.streams, Json::object());
  EXPECT_TRUE(fake_.requests().empty());

  // The final `true` skips the cache and fetches from the API again.
  payloads = env_.run(strava_.get_route_payloads(session, user, "601", true));
  EXPECT_EQ(payloads.detail, kRouteDetail);
  EXPECT_EQ(fake_.requests().size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Uploads

TEST_F(StravaServiceTest, UploadSendsTheMultipartFormStravaExpects) {
  struct Case {
    std::optional<std::string> external_id;
    std::string file_name;
  };
  // When an external id is given it also serves as the file name; without one the file is named
  // ride.tcx.
  const std::vector<Case> cases = {{"korvane-ride-abc", "korvane-ride-abc"}, {std::nullopt, "ride.tcx"}};
  // The upload id lies beyond 2^53 and must come back as exact text.
  fake_.on_api("POST", "/uploads", Json{{"id", 18014398509481985ull}, {"status", "Your activity is being processed."}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    fake_.clear_requests();
    // The upload uses the token passed in rather than a stored user's token.
    const std::string id = env_.run(
        strava_.upload_activity("upload-token", "<TrainingCenterDatabase/>", "Evening", "Ridden on Korvane",
                                c.external_id));
    EXPECT_EQ(id, "18014398509481985");
    const auto calls = fake_.requests("POST", "/api/v3/uploads");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer upload-token");
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& part : calls[0].parts) {
      // Plain fields are the parts that have no file name; the file part is checked apart.
      if (!part.file_name) fields.emplace_back(part.name, part.content);
    }
    // The fields are compared in order: the data type, name, description, sport type and trainer
    // flag, then external_id only when one is given.
    std::vector<std::pair<std::string, std::string>> expected = {{"data_type", "tcx"},
                                                                 {"name", "Evening"},
                                                                 {"description", "Ridden on Korvane"},
                                                                 {"sport_type", "VirtualRide"},
                                                                 {"trainer", "0"}};
    if (c.external_id) expected.emplace_back("external_id", *c.external_id);
    EXPECT_EQ(fields, expected);
    // Exactly one part beyond the fields: the file, sent last.
    ASSERT_EQ(calls[0].parts.size(), expected.size() + 1);
    const auto& file = calls[0].parts.back();
    EXPECT_EQ(file.name, "file");
    EXPECT_EQ(file.file_name, c.file_name);
    EXPECT_EQ(file.content_type, "application/xml");
    EXPECT_EQ(file.content, "<TrainingCenterDatabase/>");
  }

  const Json status = {{"id", 4}, {"status", "Your activity is ready."}, {"activity_id", 99}, {"error", nullptr}};
  fake_.on_api("GET", "/uploads/4", status);
  // The upload status answer is returned as received, including its null error.
  EXPECT_EQ(env_.run(strava_.get_upload_status("upload-token", "4")), status);
  EXPECT_EQ(fake_.requests("GET", "/api/v3/uploads/4").at(0).header("Authorization"), "Bearer upload-token");
}

}  // namespace
}  // namespace korvane
