/*
 * Checks Router matching from method and path to a handler, with path parameters filled in and the
 * matched pattern returned, plus the 404 and 405 outcomes. It also checks that literal segments
 * take precedence over parameters, that body limits are looked up per route, and that routes()
 * lists what was registered. RouterTest registers a fixed table of tagged handlers. tag_of runs a
 * matched handler on its own io_context and reads back the tag it answers with, or the router's
 * status when nothing matched.
 */
#include "http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>


namespace korvane::http {
namespace {

// Each handler answers with its own tag as text, so a test can tell which route ran.
Handler tagged(std::string tag) {
  return [tag](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(tag); };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.get("/api/rides/history", tagged("history"));
    router.get("/api/rides/{ride_id}", tagged("ride"));
    router.del("/api/rides/{ride_id}", tagged("delete"));
    router.post("/api/rides/{ride_id}/reset-start", tagged("reset"));
    router.get("/static/classic/{path:path}", tagged("static"));
  }
  Router router;
};

TEST_F(RouterTest, MatchesMethodsAndPathsAndFillsParameters) {
  // status 200 stands for a matched handler, otherwise it is the status the router reports.
  // pattern stays empty when nothing matched.
  struct Case {
    std::string method, path;
    int status;
    std::map<std::string, std::string> params;
    std::string pattern = {};  // of the route matched
  };
  // HEAD is expected to reach the GET route. A path served under another method only is 405, and a
  // path served under none is 404. An empty or extra segment does not fill a single parameter.
  const std::vector<Case> cases = {
      {"GET", "/api/rides/history", 200, {}, "/api/rides/history"},
      {"GET", "/api/rides/abc", 200, {{"ride_id", "abc"}}, "/api/rides/{ride_id}"},
      {"DELETE", "/api/rides/abc", 200, {{"ride_id", "abc"}}, "/api/rides/{ride_id}"},
      {"POST", "/api/rides/r1/reset-start", 200, {{"ride_id", "r1"}}, "/api/rides/{ride_id}/reset-start"},
      {"GET", "/static/classic/a/b.svg", 200, {{"path", "a/b.svg"}}, "/static/classic/{path:path}"},
      {"HEAD", "/api/rides/abc", 200, {{"ride_id", "abc"}}, "/api/rides/{ride_id}"},
      {"POST", "/api/rides/abc", 405, {}},
      {"GET", "/api/rides/r1/reset-start", 405, {}},
      {"GET", "/api/rides", 404, {}},
      {"GET", "/api/rides/", 404, {}},
      {"GET", "/api/rides/a/b", 404, {}},
      {"GET", "/static/classic", 404, {}},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.path = c.path;
    const auto match = router.match(request);
    SCOPED_TRACE(c.method + " " + c.path);
    // With a handler, match.status is not compared; 200 stands for a match.
    EXPECT_EQ(match.handler != nullptr ? 200 : match.status, c.status);
    if (c.status == 200) {
      // match() writes the captured parameters into the request itself.
      EXPECT_EQ(request.path_params, c.params);
      ASSERT_NE(match.pattern, nullptr);
      EXPECT_EQ(*match.pattern, c.pattern);
    } else {
      // A failed match carries no pattern.
      EXPECT_EQ(match.pattern, nullptr);
    }
  }
}

// Runs the matched handler and gives the tag it answers with.
std::string tag_of(const Router& router, std::string method, std::string path) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  const auto match = router.match(request);
  if (match.handler == nullptr) return std::to_string(match.status);
  // A fresh io_context per call: run() returns once the spawned handler has finished and its
  // completion has stored the body. The exception pointer is not inspected.
  boost::asio::io_context io;
  std::string tag;
  boost::asio::co_spawn(io, (*match.handler)(request),
                        [&](std::exception_ptr, Response response) { tag = response.body; });
  io.run();
  return tag;
}

TEST(Router, LiteralSegmentsOutrankParametersWhateverTheRegistrationOrder) {
  Router router;
  router.get("/api/rides/{ride_id}", tagged("ride"));
  router.get("/api/rides/{ride_id}/samples", tagged("samples"));
  router.get("/api/routes/{path:path}", tagged("rest"));
  router.get("/api/rides/history", tagged("history"));
  router.get("/api/routes/classic/{page_id}", tagged("classic page"));
  router.get("/api/routes/{route_id}", tagged("route"));
  router.get("/api/strava/{kind}/sync-status", tagged("param status"));
  router.get("/api/strava/activities/{source_id}", tagged("activity"));

  EXPECT_EQ(tag_of(router, "GET", "/api/rides/history"), "history");
  EXPECT_EQ(tag_of(router, "GET", "/api/rides/abc"), "ride");
  // history fills ride_id here, because the only route with a third segment samples is the
  // parameter one.
  EXPECT_EQ(tag_of(router, "GET", "/api/rides/history/samples"), "samples");
  EXPECT_EQ(tag_of(router, "GET", "/api/routes/classic/p1"), "classic page");
  // r1 is not the literal classic, so the single-segment {route_id} takes it rather than the rest
  // route.
  EXPECT_EQ(tag_of(router, "GET", "/api/routes/r1"), "route");
  // Three segments fit neither {route_id} nor classic/{page_id}, so the rest parameter takes all
  // of them.
  EXPECT_EQ(tag_of(router, "GET", "/api/routes/a/b/c"), "rest");
  // The leftmost difference decides: a literal second segment beats a parameter there.
  EXPECT_EQ(tag_of(router, "GET", "/api/strava/activities/sync-status"), "activity");
  // The path is registered under GET only, so POST is 405.
  EXPECT_EQ(tag_of(router, "POST", "/api/rides/history"), "405");
}

TEST(Router, BodyLimitsComeFromTheRouteARequestReaches) {
  // 22 << 20 is 22 MiB, 23,068,672 bytes.
  constexpr std::size_t kRouteImportBodyLimit = std::size_t{22} << 20;
  Router router;
  router.post("/api/routes/import-gpx", tagged("gpx"), {.body_limit = kRouteImportBodyLimit});
  router.post("/api/routes/{route_id}", tagged("route"));
  router.put("/api/items/{id}", tagged("item"), {.body_limit = 4096});
  EXPECT_EQ(router.body_limit("POST", "/api/routes/import-gpx"), kRouteImportBodyLimit);
  // The literal import route does not match r1, so r1 reaches {route_id}, which sets no limit of
  // its own.
  EXPECT_EQ(router.body_limit("POST", "/api/routes/r1"), kDefaultBodyLimit);
  EXPECT_EQ(router.body_limit("PUT", "/api/items/7"), 4096u);
  // Unknown paths and wrong methods read no more than the default.
  EXPECT_EQ(router.body_limit("PUT", "/api/routes/import-gpx"), kDefaultBodyLimit);
  EXPECT_EQ(router.body_limit("POST", "/nowhere"), kDefaultBodyLimit);
  // The body_limit option does not change which handler runs.
  EXPECT_EQ(tag_of(router, "POST", "/api/routes/import-gpx"), "gpx");
}

TEST(Router, ListsItsRoutesAsRegistered) {
  static const Schema kPath = {Field::string("ride_id")};
  Router router;
  router.get("/api/rides/{ride_id}", tagged("ride"), {.summary = "One ride", .path = &kPath});
  router.post("/api/routes/import-gpx", tagged("gpx"), {.body_limit = 4096});
  router.get("/static/classic/{path:path}", tagged("static"));

  // routes() keeps registration order and each route's options as given, down to the same schema
  // pointer.
  const auto routes = router.routes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].pattern, "/api/rides/{ride_id}");
  EXPECT_EQ(routes[0].options.summary, "One ride");
  EXPECT_EQ(routes[0].options.path, &kPath);
  EXPECT_EQ(routes[1].method, "POST");
  EXPECT_EQ(routes[1].pattern, "/api/routes/import-gpx");
  EXPECT_EQ(routes[1].options.body_limit, 4096u);
  EXPECT_EQ(routes[2].pattern, "/static/classic/{path:path}");
}

}  // namespace
}  // namespace korvane::http
