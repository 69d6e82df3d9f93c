// The bounds on anonymous and cheap work: new devices per client address, route imports and
// feedback per account, each answered 429 with Retry-After past its limit.
#include "support/live_fixture.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::testing {
namespace {

// Builds a 40-character installation secret from one repeated character, so a different character
// gives a different secret for the same installation.
std::string secret(char c) { return std::string(40, c); }

// Calls /auth/device. Without an installation id it sends an empty POST: a new guest, or a token
// refresh when a bearer header is passed. With an id it sends that id and a secret built from
// secret_char.
HttpResult device(const TestServer& server, const std::optional<std::string>& installation = std::nullopt,
                  char secret_char = 's', const HeaderList& headers = {}) {
  if (!installation) return server.request("POST", "/auth/device", "", headers);
  return server.post("/auth/device", Json{{"installation_id", *installation}, {"installation_secret", secret(secret_char)}},
                     headers);
}

// Checks a 429 refusal: its detail text, and a Retry-After header whose whole seconds lie in [1,
// max_wait_s]. ASSERT ends the check early when the header is missing, so stoi never parses an
// absent value.
void expect_too_many(const HttpResult& result, const std::string& detail, int max_wait_s) {
  EXPECT_EQ(result.status, 429) << result.body;
  EXPECT_EQ(result.json()["detail"], detail);
  const auto retry_after = result.header("Retry-After");
  ASSERT_TRUE(retry_after.has_value());
  const int seconds = std::stoi(*retry_after);
  EXPECT_GE(seconds, 1);
  EXPECT_LE(seconds, max_wait_s);
}

TEST(RateLimits, NewDevicesPerClientAddressCountOnlyCreations) {
  // At most three creations per minute, all charged to the one address the test client connects
  // from.
  TestServer server([](Settings& s) { s.device_rate_per_minute = 3; });
  const auto installed = device(server, "inst-1");  // 1: a new installation
  ASSERT_EQ(installed.status, 200) << installed.body;
  const std::string token = installed.json()["token"];
  ASSERT_EQ(device(server).status, 200);  // 2: a new guest
  ASSERT_EQ(device(server).status, 200);  // 3
  // The fourth creation, a guest, is refused, and the wait it names is at most 20 seconds.
  expect_too_many(device(server), "Too many new devices from this address; try again later", 20);
  // A new installation id is a creation too, so it is refused by the same spent budget.
  expect_too_many(device(server, "inst-2"), "Too many new devices from this address; try again later", 20);

  // Signing in is not creating: a known installation, a token refresh, and refusals for
  // other reasons are answered as always.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(device(server, "inst-1").status, 200);
  // A bearer token with no installation is a refresh and not a creation, so it still passes.
  EXPECT_EQ(device(server, std::nullopt, 's', TestServer::bearer(token)).status, 200);
  // A wrong secret for a known installation gets 401 rather than 429, because only creations are
  // limited.
  EXPECT_EQ(device(server, "inst-1", 'x').status, 401);
  EXPECT_EQ(server.post("/auth/device", Json{{"installation_id", "inst-3"}, {"installation_secret", "short"}}).status,
            422);
  DbReader db(server);
  // Only the three creations made user rows. The repeated, refreshed and refused calls added none.
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM users"), 3);
}

TEST(RateLimits, BehindATrustedProxyEachClientHasItsOwnBudget) {
  TestServer server([](Settings& s) {
    s.device_rate_per_minute = 1;
    // The loopback test client is trusted as a proxy, so X-Forwarded-For names the client whose
    // budget is charged.
    s.trusted_proxies = {"127.0.0.1"};
  });
  const HeaderList first = {{"X-Forwarded-For", "203.0.113.7"}};
  const HeaderList second = {{"X-Forwarded-For", "203.0.113.8"}};
  EXPECT_EQ(device(server, std::nullopt, 's', first).status, 200);
  // A second creation from the same forwarded address goes past the budget of one.
  EXPECT_EQ(device(server, std::nullopt, 's', first).status, 429);
  EXPECT_EQ(device(server, std::nullopt, 's', second).status, 200);
  // A request without the header is charged to the proxy's own address, whose budget is still
  // unspent.
  EXPECT_EQ(device(server).status, 200) << "the proxy's own address is a client of its own";
}

TEST(RateLimits, RouteImportsAndFeedbackPerAccount) {
  TestServer server([](Settings& s) {
    // Per account and per hour: two route imports and one feedback post.
    s.import_rate_per_hour = 2;
    s.feedback_rate_per_hour = 1;
  });
  const Guest a = new_guest(server);
  const Guest b = new_guest(server);
  // Posts a manual import of a two-point route. n makes each source_id different, so no two calls
  // name the same route.
  const auto import = [&](const Guest& guest, int n) {
    return server.post("/api/routes/import",
                       Json{{"source", "manual"},
                            {"source_id", "m-" + std::to_string(n)},
                            {"points", Json::array({{{"lat", 45.0}, {"lng", 7.0}}, {{"lat", 45.001}, {"lng", 7.0}}})}},
                       TestServer::bearer(guest.token));
  };
  EXPECT_EQ(import(a, 1).status, 200);
  EXPECT_EQ(import(a, 2).status, 200);
  expect_too_many(import(a, 3), "Too many route imports; try again later", 1800);
  // The GPX and link imports draw on the same budget.
  expect_too_many(server.post("/api/routes/import-gpx", Json{{"content_base64", "AAAA"}}, TestServer::bearer(a.token)),
                  "Too many route imports; try again later", 1800);
  // The GPX and URL imports carry bodies that look unusable, yet both get 429. The spent budget is
  // answered before anything else about the request.
  expect_too_many(server.post("/api/routes/import-from-url", Json{{"url", "123"}}, TestServer::bearer(a.token)),
                  "Too many route imports; try again later", 1800);
  EXPECT_EQ(import(b, 1).status, 200) << "another account has its own";
  // A request refused by validation spends nothing.
  EXPECT_EQ(server.post("/api/routes/import", Json{{"source", "manual"}}, TestServer::bearer(b.token)).status, 422);
  // The 422 above spent nothing, so b's second import still fits within its budget of two.
  EXPECT_EQ(import(b, 2).status, 200);

  const auto feedback = [&](const Guest& guest) {
    return server.post("/api/feedback", Json{{"message", "Nice"}, {"app_version", "1.0"}, {"machine_id", "m"}},
                       TestServer::bearer(guest.token));
  };
  EXPECT_EQ(feedback(a).status, 200);
  // A second feedback post in the hour goes past the limit of one, and the wait it names is at
  // most an hour.
  expect_too_many(feedback(a), "Too much feedback; try again later", 3600);
  EXPECT_EQ(feedback(b).status, 200);
  DbReader db(server);
  // Only the two accepted feedback posts stored a file row.
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM feedback_files"), 2);
}

TEST(RateLimits, ZeroMeansNoLimit) {
  TestServer server([](Settings& s) {
    s.device_rate_per_minute = 0;
    // A snapshot rate of zero turns the limit off, so the burst of one never refuses the 60
    // snapshots below.
    s.snapshot_rate_per_s = 0.0;
    s.snapshot_burst = 1;
  });
  // Forty guest creations in a row all pass when the device rate is zero.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(device(server).status, 200) << i;
  Rider rider(server);
  rider.join("route-free");
  // Every snapshot is answered with nearby_riders rather than a refusal.
  for (int seq = 1; seq <= 60; ++seq) ASSERT_EQ(rider.ride("route-free", seq, 45.0, 7.0)["type"], "nearby_riders");
}

}  // namespace
}  // namespace korvane::testing
