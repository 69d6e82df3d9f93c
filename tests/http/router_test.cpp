#include "http/router.hpp"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

Handler tagged(std::string tag) {
  return [tag](Request&, AppState&) -> boost::asio::awaitable<Response> { co_return Response::text(tag); };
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

TEST_F(RouterTest, MatchesInRegistrationOrderAndFillsParameters) {
  struct Case {
    std::string method, path;
    int status;
    std::map<std::string, std::string> params;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/rides/history", 200, {}},
      {"GET", "/api/rides/abc", 200, {{"ride_id", "abc"}}},
      {"DELETE", "/api/rides/abc", 200, {{"ride_id", "abc"}}},
      {"POST", "/api/rides/r1/reset-start", 200, {{"ride_id", "r1"}}},
      {"GET", "/static/classic/a/b.svg", 200, {{"path", "a/b.svg"}}},
      {"HEAD", "/api/rides/abc", 200, {{"ride_id", "abc"}}},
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
    EXPECT_EQ(match.handler != nullptr ? 200 : match.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(request.path_params, c.params);
    }
  }
}

TEST_F(RouterTest, LiteralRouteRegisteredFirstWinsOverPattern) {
  Request request;
  request.method = "GET";
  request.path = "/api/rides/history";
  ASSERT_NE(router.match(request).handler, nullptr);
  EXPECT_TRUE(request.path_params.empty());
}

}  // namespace
}  // namespace korvane::http
