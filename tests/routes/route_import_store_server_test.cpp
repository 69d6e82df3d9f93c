// The general importer against a database, without HTTP: what it leaves to its caller's
// commit. (Its branches over the wire: routes_api_test.cpp.)
#include "routes/route_import.hpp"

#include "support/strava_test_env.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

class RouteImportStoreTest : public ::testing::Test {
 protected:
  std::int64_t routes_count() {
    auto session = env_.session();
    return *session.scalar<std::int64_t>("SELECT COUNT(*) FROM routes");
  }
  RouteImportRequest points_request(bool force_reload = false) const {
    return RouteImportRequest{.user_id = user_,
                              .source = "manual",
                              .source_id = "m-1",
                              .points = {{45.0, 6.0, 100.0}, {45.001, 6.0, 104.0}},
                              .force_reload = force_reload};
  }

  testing::StravaTestEnv env_;
  RideableRouteService routes_{env_.strava, env_.files};
  std::string user_ = env_.add_user(7);
};

TEST_F(RouteImportStoreTest, TheWriteWaitsForTheCallersCommit) {
  {
    auto session = env_.session();
    const auto result = env_.run(import_route_request(routes_, env_.strava, session, points_request()));
    EXPECT_FALSE(result.cached);
    EXPECT_TRUE(session.in_write_transaction());
    // The payload already shows the row as it will be stored.
    EXPECT_EQ(result.payload["points"].size(), 2u);
    EXPECT_EQ(result.payload["total_elevation_m"], 4.0);
  }  // dropped without a commit: nothing stays
  EXPECT_EQ(routes_count(), 0);

  auto session = env_.session();
  const auto written = env_.run(import_route_request(routes_, env_.strava, session, points_request()));
  session.commit();
  EXPECT_EQ(routes_count(), 1);

  // An answer from the stored route writes nothing, so there is nothing to commit.
  auto again_session = env_.session();
  const auto again = env_.run(import_route_request(routes_, env_.strava, again_session, points_request()));
  EXPECT_TRUE(again.cached);
  EXPECT_FALSE(again_session.in_write_transaction());
  EXPECT_EQ(again.payload["id"], written.payload["id"]);

  // A forced rewrite that fails to process leaves the stored route as it was.
  auto failing = points_request(true);
  failing.points.resize(1);
  auto failing_session = env_.session();
  EXPECT_THROW(env_.run(import_route_request(routes_, env_.strava, failing_session, failing)), RoutePointsError);
  EXPECT_FALSE(failing_session.in_write_transaction());
  Json stored = written.payload;
  stored.erase("cached");
  auto check = env_.session();
  EXPECT_EQ(routes_.get_by_route_id(check, written.payload["id"]), stored);
  EXPECT_TRUE(env_.fake.requests().empty());
}

}  // namespace
}  // namespace korvane
