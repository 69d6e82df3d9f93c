// GET /openapi.json against the router's own table: every registered route is described,
// declares its success answer, and answers a caller without a session as its declared
// access says, with a status the description lists.
#include "support/test_server.hpp"

#include "app/app.hpp"
#include "common/json_read.hpp"
#include "http/openapi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace korvane::testing {
namespace {

struct RegisteredRoute {
  std::string method;
  std::string pattern;
  http::RouteOptions options;
};

// The routes the running server registered: the same table, built again on its services.
std::vector<RegisteredRoute> registered_routes(TestServer& server) {
  std::vector<RegisteredRoute> table;
  server.on_loop([&table](Services& services) -> boost::asio::awaitable<void> {
    const http::Router router = build_router(services);
    for (const auto& route : router.routes()) table.push_back({route.method, route.pattern, route.options});
    co_return;
  });
  return table;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A target that reaches the route: each {name} segment (and {name:path}) filled with "1", and
// each required query member given "1", which every kind of field reads.
std::string target_of(const RegisteredRoute& route) {
  std::string target;
  std::size_t from = 0;
  while (true) {
    const auto open = route.pattern.find('{', from);
    if (open == std::string::npos) break;
    target += route.pattern.substr(from, open - from) + "1";
    from = route.pattern.find('}', open) + 1;
  }
  target += route.pattern.substr(from);
  char separator = '?';
  if (route.options.query != nullptr) {
    for (const auto& field : *route.options.query) {
      if (!field.required) continue;
      target += separator + field.name + "=1";
      separator = '&';
    }
  }
  return target;
}

class OpenApiDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto answer = server.get("/openapi.json");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    document = answer.json();
    routes = registered_routes(server);
    ASSERT_GT(routes.size(), 50u);
  }

  const Json* operation_of(const RegisteredRoute& route) const {
    const auto& paths = document.at("paths");
    const auto item = paths.find(http::openapi_path(route.pattern));
    if (item == paths.end()) return nullptr;
    const auto op = item->find(lower(route.method));
    return op == item->end() ? nullptr : &*op;
  }

  TestServer server;
  Json document;
  std::vector<RegisteredRoute> routes;
};

TEST_F(OpenApiDocument, DescribesEveryRegisteredRouteAndNothingElse) {
  EXPECT_EQ(document.at("openapi"), "3.1.0");
  for (const auto& route : routes) {
    EXPECT_NE(operation_of(route), nullptr) << route.method << " " << route.pattern << " is not described";
  }
  std::size_t described = 0;
  for (const auto& [path, item] : document.at("paths").items()) described += item.size();
  EXPECT_EQ(described, routes.size());
  // The description describes itself, and the health probe.
  const auto listed = [this](const std::string& method, const std::string& pattern) {
    return std::any_of(routes.begin(), routes.end(),
                       [&](const RegisteredRoute& r) { return r.method == method && r.pattern == pattern; });
  };
  EXPECT_TRUE(listed("GET", "/openapi.json"));
  EXPECT_TRUE(listed("GET", "/health"));
  EXPECT_TRUE(listed("GET", "/static/classic/{path:path}"));
}

TEST_F(OpenApiDocument, EveryRouteDeclaresItsSuccessAnswer) {
  for (const auto& route : routes) {
    SCOPED_TRACE(route.method + " " + route.pattern);
    const auto& answers = route.options.answers;
    EXPECT_TRUE(std::any_of(answers.begin(), answers.end(),
                            [](const http::Answer& a) { return a.status >= 200 && a.status < 300; }));
    EXPECT_FALSE(route.options.summary.empty());
    for (const auto& answer : answers) EXPECT_FALSE(answer.description.empty()) << answer.status;
  }
}

// What a route declares about its access is what it does: a route that needs a session
// answers 401 without one, any other route does not; and whatever it answers is listed.
TEST_F(OpenApiDocument, RoutesAnswerACallerWithoutASessionAsDeclared) {
  for (const auto& route : routes) {
    const std::string target = target_of(route);
    SCOPED_TRACE(route.method + " " + target);
    const auto answer = server.request(route.method, target);
    const auto access = route.options.access;
    if (access == http::Access::SignedIn || access == http::Access::SignedInPage) {
      EXPECT_EQ(answer.status, 401) << answer.body;
      EXPECT_EQ(answer.body, R"({"detail":"Authentication required"})");
    } else {
      EXPECT_NE(answer.status, 401) << answer.body;
    }
    const Json* op = operation_of(route);
    ASSERT_NE(op, nullptr);
    EXPECT_TRUE(op->at("responses").contains(std::to_string(answer.status)))
        << answer.status << " is not declared: " << answer.body;
  }
}

TEST_F(OpenApiDocument, NamesEverySchemaItRefersTo) {
  const auto& schemas = document.at("components").at("schemas");
  std::vector<std::string> missing;
  const std::string prefix = "#/components/schemas/";
  std::function<void(const Json&)> visit = [&](const Json& node) {
    if (node.is_object()) {
      if (const auto ref = node.find("$ref"); ref != node.end()) {
        const std::string name = ref->get<std::string>().substr(prefix.size());
        if (!schemas.contains(name)) missing.push_back(name);
      }
      for (const auto& [key, value] : node.items()) visit(value);
    } else if (node.is_array()) {
      for (const auto& value : node) visit(value);
    }
  };
  visit(document.at("paths"));
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  for (const char* name : {"Error", "ValidationError", "Session", "Ride", "Route", "Rider"}) {
    EXPECT_TRUE(schemas.contains(name)) << name;
  }
}

}  // namespace
}  // namespace korvane::testing
