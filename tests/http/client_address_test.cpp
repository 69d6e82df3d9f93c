#include "http/client_address.hpp"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

Request from(std::string remote, std::vector<std::string> forwarded = {}) {
  Request request;
  request.remote_address = std::move(remote);
  for (auto& value : forwarded) request.headers.emplace_back("X-Forwarded-For", std::move(value));
  return request;
}

TEST(ClientAddress, BelievesForwardedForOnlyFromTrustedProxies) {
  const TrustedProxies proxies({"127.0.0.1", "10.1.0.0/16", "fd00::/8"});
  const struct {
    std::string remote;
    std::vector<std::string> forwarded;
    std::string client;
    bool through_proxy;
  } cases[] = {
      // No proxy in front: the peer, whatever the header says.
      {"203.0.113.5:5000", {"198.51.100.7"}, "203.0.113.5", false},
      {"::1:5000", {"198.51.100.7"}, "::1", false},
      // Through a trusted proxy: the right-most entry that is not a proxy.
      {"127.0.0.1:5000", {"198.51.100.7"}, "198.51.100.7", true},
      {"127.0.0.1:5000", {"6.6.6.6, 198.51.100.7"}, "198.51.100.7", true},
      {"127.0.0.1:5000", {"6.6.6.6, 198.51.100.7, 10.1.2.3"}, "198.51.100.7", true},
      {"127.0.0.1:5000", {"6.6.6.6", "198.51.100.7, 10.1.2.3"}, "198.51.100.7", true},
      {"127.0.0.1:5000", {"[2001:db8::1]:443"}, "2001:db8::1", true},
      {"127.0.0.1:5000", {"198.51.100.7:8080"}, "198.51.100.7", true},
      // A malformed entry stops the walk: the client cannot choose past it.
      {"127.0.0.1:5000", {"198.51.100.7, garbage"}, "127.0.0.1", true},
      {"127.0.0.1:5000", {"198.51.100.7, garbage, 10.1.0.9"}, "10.1.0.9", true},
      // Only proxies in the chain: the left-most proxy is as far as can be known.
      {"127.0.0.1:5000", {"10.1.0.1"}, "10.1.0.1", true},
      {"127.0.0.1:5000", {}, "127.0.0.1", true},
      {"fd00::2:5000", {"198.51.100.7"}, "198.51.100.7", true},
  };
  for (const auto& c : cases) {
    const auto request = from(c.remote, c.forwarded);
    EXPECT_EQ(client_address(request, proxies), c.client) << c.remote;
    EXPECT_EQ(came_through_proxy(request, proxies), c.through_proxy) << c.remote;
  }
  EXPECT_EQ(client_address(from("127.0.0.1:1", {"198.51.100.7"}), TrustedProxies{}), "127.0.0.1");
}

TEST(ClientAddress, NetworksMatchByPrefixAndMappedAddressesAsV4) {
  const TrustedProxies proxies({"192.168.0.0/23", "2001:db8::/32"});
  EXPECT_TRUE(proxies.contains("192.168.1.255"));
  EXPECT_FALSE(proxies.contains("192.168.2.0"));
  EXPECT_TRUE(proxies.contains("::ffff:192.168.0.1"));
  EXPECT_TRUE(proxies.contains("2001:db8:ffff::1"));
  EXPECT_FALSE(proxies.contains("2001:db9::1"));
  EXPECT_FALSE(proxies.contains("not an address"));
  EXPECT_THROW(TrustedProxies({"192.168.0.0/x"}), std::invalid_argument);
}

}  // namespace
}  // namespace korvane::http
