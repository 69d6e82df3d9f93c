// Who is on the other end of a request. Behind a reverse proxy the TCP peer is the proxy,
// and the client's own address arrives in X-Forwarded-For; that header is believed only
// when the peer is one of the configured trusted proxies, since anybody can send it.
#pragma once

#include "http/message.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

// Addresses (IPv4 or IPv6) and networks in CIDR form ("10.0.0.0/8", "fd00::/8").
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Throws std::invalid_argument naming an item that is neither an address nor a network.
  explicit TrustedProxies(const std::vector<std::string>& items);

  bool empty() const { return networks_.empty(); }
  bool contains(std::string_view address) const;

 private:
  struct Network {
    std::vector<unsigned char> bytes;  // 4 or 16
    int prefix = 0;
  };
  std::vector<Network> networks_;
};

// The peer's address without its port ("127.0.0.1", "::1"); "unknown" when there is none.
std::string peer_address(const Request& request);

// The client's address: the peer's, unless the peer is a trusted proxy; then the right-most
// X-Forwarded-For entry that is not itself a trusted proxy (entries further left were
// written by the client and prove nothing). A malformed entry ends the walk at the entry
// before it, so a proxy that passes garbage through never lets the client choose.
std::string client_address(const Request& request, const TrustedProxies& proxies);

// Whether the request reached the server through one of the trusted proxies.
bool came_through_proxy(const Request& request, const TrustedProxies& proxies);

}  // namespace korvane::http
