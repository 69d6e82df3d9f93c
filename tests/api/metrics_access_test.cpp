// Who may read /metrics, for peers a test cannot connect from (other machines, IPv6).
#include "api/metrics_api.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvane {
namespace {

http::Request request_from(std::string remote, http::Headers headers = {}) {
  http::Request request;
  request.method = "GET";
  request.path = request.target = "/metrics";
  request.remote_address = std::move(remote);
  request.headers = std::move(headers);
  return request;
}

TEST(MetricsAccessRules, ByPeerTokenAndProxy) {
  const http::TrustedProxies none;
  const http::TrustedProxies local_proxy({"127.0.0.1", "::1"});
  const std::optional<std::string> no_token;
  const std::optional<std::string> token = "a-long-metrics-token";
  struct Case {
    const char* what;
    std::string remote;
    http::Headers headers;
    const std::optional<std::string>& metrics_token;
    const http::TrustedProxies& proxies;
    bool allowed;
  };
  const Case cases[] = {
      {"IPv4 loopback", "127.0.0.1:40000", {}, no_token, none, true},
      {"anywhere in 127/8", "127.8.9.10:40000", {}, no_token, none, true},
      {"IPv6 loopback", "::1:40000", {}, no_token, none, true},
      {"IPv4-mapped loopback", "::ffff:127.0.0.1:40000", {}, no_token, none, true},
      {"another machine", "192.0.2.10:40000", {}, no_token, none, false},
      {"another machine over IPv6", "2001:db8::5:40000", {}, no_token, none, false},
      {"no peer known", "", {}, no_token, none, false},
      {"a forwarded header from an untrusted peer changes nothing", "192.0.2.10:1",
       {{"X-Forwarded-For", "127.0.0.1"}}, no_token, none, false},
      {"loopback peer that is a trusted proxy", "127.0.0.1:40000", {{"X-Forwarded-For", "192.0.2.1"}}, no_token,
       local_proxy, false},
      {"token set: loopback needs it too", "127.0.0.1:40000", {}, token, none, false},
      {"token set: the right token from anywhere", "192.0.2.10:40000",
       {{"Authorization", "Bearer a-long-metrics-token"}}, token, none, true},
      {"token set: the right token through a proxy", "127.0.0.1:40000",
       {{"Authorization", "Bearer a-long-metrics-token"}, {"X-Forwarded-For", "192.0.2.1"}}, token, local_proxy,
       true},
      {"token set: a longer token", "127.0.0.1:1", {{"Authorization", "Bearer a-long-metrics-token2"}}, token, none,
       false},
      {"token set: an empty bearer", "127.0.0.1:1", {{"Authorization", "Bearer "}}, token, none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metrics_access_allowed(request_from(c.remote, c.headers), c.metrics_token, c.proxies), c.allowed)
        << c.what;
  }
}

}  // namespace
}  // namespace korvane
