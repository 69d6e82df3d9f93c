// GET /metrics over the wire: who may read it, and that its figures follow what riders and
// callers did.
#include "support/live_fixture.hpp"
#include "support/test_server.hpp"

#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace korvane::testing {
namespace {

// Every sample line of a scrape, by its name with labels as written ("a_total{x=\"1\"}").
std::map<std::string, double> samples(const std::string& scrape) {
  std::map<std::string, double> out;
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// The value of a sample; fails the test (and gives -1) when the scrape does not hold it.
double value(const std::map<std::string, double>& scrape, const std::string& key) {
  const auto it = scrape.find(key);
  EXPECT_NE(it, scrape.end()) << "no sample " << key;
  return it == scrape.end() ? -1.0 : it->second;
}

HttpResult scrape(const TestServer& server, const HeaderList& headers = {}) {
  return server.get("/metrics", headers);
}

TEST(MetricsAccess, LoopbackTokenAndProxyRules) {
  struct Case {
    const char* what;
    std::optional<std::string> token;  // metrics_token
    std::string trusted_proxies;
    HeaderList headers;
    bool served;
  };
  const Case cases[] = {
      {"loopback caller, no token set", std::nullopt, "", {}, true},
      {"an empty token counts as unset", std::string(), "", {}, true},
      {"token set, none sent", "s3cret-metrics", "", {}, false},
      {"token set, wrong one", "s3cret-metrics", "", {{"Authorization", "Bearer s3cret-metricz"}}, false},
      {"token set, a prefix of it", "s3cret-metrics", "", {{"Authorization", "Bearer s3cret"}}, false},
      {"token set, another scheme", "s3cret-metrics", "", {{"Authorization", "Basic s3cret-metrics"}}, false},
      {"token set, the right one", "s3cret-metrics", "", {{"Authorization", "Bearer s3cret-metrics"}}, true},
      {"through a trusted proxy", std::nullopt, "127.0.0.1", {{"X-Forwarded-For", "127.0.0.1"}}, false},
      {"from a trusted proxy's address without a forwarded header", std::nullopt, "127.0.0.0/8", {}, false},
      {"through a trusted proxy with the token", "s3cret-metrics", "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.7"}, {"Authorization", "Bearer s3cret-metrics"}}, true},
      {"a proxy elsewhere does not matter", std::nullopt, "10.0.0.0/8", {{"X-Forwarded-For", "198.51.100.7"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server([&](Settings& s) {
      s.metrics_token = c.token;
      s.trusted_proxies.clear();
      if (!c.trusted_proxies.empty()) s.trusted_proxies.push_back(c.trusted_proxies);
    });
    const auto answer = scrape(server, c.headers);
    if (c.served) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.header("Content-Type"), std::string(metrics::kContentType));
      EXPECT_NE(answer.body.find("# TYPE korvane_snapshots_received_total counter\n"), std::string::npos);
    } else {
      // Exactly what a path the server does not know gets.
      const auto unknown = server.get("/no-such-path", c.headers);
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.body, unknown.body);
      EXPECT_EQ(answer.header("Content-Type"), unknown.header("Content-Type"));
    }
  }
}

TEST(Metrics, FiguresFollowTheRiding) {
  // Three snapshots at once, then the ride's bucket is empty for a long while.
  TestServer server([](Settings& s) {
    s.snapshot_rate_per_s = 0.001;
    s.snapshot_burst = 3;
  });
  const auto before = samples(scrape(server).body);
  EXPECT_EQ(value(before, "korvane_snapshots_received_total"), 0.0);
  EXPECT_EQ(value(before, "korvane_websocket_connections"), 0.0);

  Rider a(server);
  Rider b(server);
  auto anonymous = server.ws();  // connected, never signed in
  anonymous.receive();
  const auto ride_a = a.join("route-1");
  b.join("route-1");
  a.ws().receive_type("rider_joined");
  for (int seq = 1; seq <= 3; ++seq) a.ride("route-1", seq, 1.0, 1.0);
  b.ride("route-1", 1, 1.0, 1.0);
  a.ws().send(snapshot("route-1", 4, 1.0, 1.0));
  EXPECT_EQ(a.ws().receive_type("error")["code"], "rate_limited");
  // An HTTP request to a route with a parameter, and one to no route at all.
  EXPECT_EQ(server.get("/api/rides/" + ride_a, TestServer::bearer(a.guest().token)).status, 200);
  EXPECT_EQ(server.get("/nothing/here-42").status, 404);

  auto during = samples(scrape(server).body);
  EXPECT_EQ(value(during, "korvane_snapshots_received_total"), 5.0);
  EXPECT_EQ(value(during, "korvane_snapshots_stored_total"), 4.0);
  EXPECT_EQ(value(during, "korvane_snapshots_answered_total"), 4.0);
  EXPECT_EQ(value(during, "korvane_snapshot_answer_seconds_count"), 4.0);
  EXPECT_EQ(value(during, "korvane_snapshot_answer_seconds_bucket{le=\"+Inf\"}"), 4.0);
  EXPECT_EQ(value(during, "korvane_limit_refusals_total{limit=\"snapshot_rate\"}"), 1.0);
  EXPECT_EQ(value(during, "korvane_websocket_connections"), 3.0);
  EXPECT_EQ(value(during, "korvane_websocket_signed_in_connections"), 2.0);
  EXPECT_EQ(value(during, "korvane_live_riders{state=\"riding\"}"), 2.0);
  EXPECT_EQ(value(during, "korvane_live_riders{state=\"coasting\"}"), 0.0);
  EXPECT_EQ(value(during, "korvane_http_requests_total{route=\"/auth/device\",method=\"POST\",status=\"200\"}"), 2.0);
  EXPECT_EQ(value(during, "korvane_http_requests_total{route=\"/api/rides/{ride_id}\",method=\"GET\",status=\"200\"}"),
            1.0);
  EXPECT_EQ(value(during, "korvane_http_request_duration_seconds_count{route=\"/api/rides/{ride_id}\",method=\"GET\"}"),
            1.0);
  EXPECT_EQ(value(during, "korvane_http_requests_total{route=\"unmatched\",method=\"GET\",status=\"404\"}"), 1.0);
  EXPECT_GT(value(during, "korvane_db_write_wait_seconds_count"), 0.0);
  const auto text = scrape(server).body;
  EXPECT_EQ(text.find(ride_a), std::string::npos) << "a raw path became a label";
  EXPECT_EQ(text.find("here-42"), std::string::npos) << "a raw path became a label";

  // The rider ends the ride with a final snapshot (stored, never held back, not answered).
  a.ws().send({{"type", "end_ride"}, {"ride_id", ride_a}, {"operation_id", "op-1"}, {"reason", "user_button"},
               {"final_snapshot", snapshot("route-1", 5, 1.0, 1.0)}});
  EXPECT_EQ(a.ws().receive_type("ride_ended")["ride_id"], ride_a);
  const auto after = samples(scrape(server).body);
  EXPECT_EQ(value(after, "korvane_snapshots_stored_total"), 5.0);
  EXPECT_EQ(value(after, "korvane_snapshots_answered_total"), 4.0);
  EXPECT_EQ(value(after, "korvane_ride_finalizations_total{reason=\"user_button\"}"), 1.0);
  EXPECT_EQ(value(after, "korvane_ride_finalizations_total{reason=\"idle_timeout\"}"), 0.0);
  EXPECT_EQ(value(after, "korvane_ride_finalization_duration_seconds_count"), 1.0);
  EXPECT_EQ(value(after, "korvane_live_riders{state=\"riding\"}"), 1.0);
  // Each scrape is itself a request to /metrics, counted once answered: three before this one.
  EXPECT_EQ(value(after, "korvane_http_requests_total{route=\"/metrics\",method=\"GET\",status=\"200\"}"), 3.0);

  // A reason a client made up is counted, but never as a label of its own.
  b.ws().send({{"type", "end_ride"}, {"reason", "my \"zqx\" reason"}});
  b.ws().receive_type("ride_ended");
  const auto last = scrape(server).body;
  EXPECT_EQ(samples(last).at("korvane_ride_finalizations_total{reason=\"other\"}"), 1.0);
  EXPECT_EQ(last.find("zqx"), std::string::npos);

  // scripts/test checks this answer with Prometheus's promtool.
  if (const char* file = std::getenv("KORVANE_METRICS_SCRAPE_FILE")) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << last;
    ASSERT_TRUE(out.good()) << file;
  }
}

}  // namespace
}  // namespace korvane::testing
