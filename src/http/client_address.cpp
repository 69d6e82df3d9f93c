/*
 * Finds a request's client address: the peer address comes from the connection, and only when that
 * peer lies in a configured trusted-proxy network are X-Forwarded-For entries consulted.
 * TrustedProxies parses "address" or "address/prefix" items into byte arrays with prefix lengths.
 * IPv4-mapped IPv6 addresses are reduced to IPv4, so both forms match the same IPv4 networks.
 */
#include "http/client_address.hpp"

#include "common/text.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

namespace korvane::http {
namespace {

std::optional<std::vector<unsigned char>> address_bytes(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  const auto b = address.to_v6().to_bytes();
  return std::vector<unsigned char>(b.begin(), b.end());
}

// Different lengths (IPv4 against IPv6) never match. Example with prefix 20: bytes 0 and 1 are
// compared whole, byte 2 under mask 0xF0, byte 3 not at all. Prefix 0 matches every address of the
// same family.
bool prefix_matches(const std::vector<unsigned char>& network, int prefix, const std::vector<unsigned char>& address) {
  if (network.size() != address.size()) return false;
  int bits = prefix;
  for (std::size_t i = 0; i < network.size() && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((network[i] & mask) != (address[i] & mask)) return false;
  }
  return true;
}

// One X-Forwarded-For entry as an address: blanks trimmed, "[v6]:port" and "v4:port"
// forms reduced to the address.
std::optional<std::string> forwarded_entry(std::string_view entry) {
  entry = text::strip(entry);
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    entry = entry.substr(0, entry.find(':'));
  }
  if (!address_bytes(entry)) return std::nullopt;
  return std::string(entry);
}

}  // namespace

TrustedProxies::TrustedProxies(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    const std::string_view text = item;
    const auto slash = text.find('/');
    auto bytes = address_bytes(text.substr(0, slash));
    if (!bytes) throw std::invalid_argument("not an IP address or network: '" + item + "'");
    const int width = static_cast<int>(bytes->size() * 8);
    int prefix = width;
    if (slash != std::string_view::npos) {
      const auto digits = text.substr(slash + 1);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || prefix < 0 ||
          prefix > width) {
        throw std::invalid_argument("not an IP address or network: '" + item + "'");
      }
    }
    networks_.push_back({std::move(*bytes), prefix});
  }
}

bool TrustedProxies::contains(std::string_view address) const {
  // An unparseable address belongs to no network.
  const auto bytes = address_bytes(address);
  if (!bytes) return false;
  return std::any_of(networks_.begin(), networks_.end(),
                     [&](const Network& n) { return prefix_matches(n.bytes, n.prefix, *bytes); });
}

std::string peer_address(const Request& request) {
  const std::string_view remote = request.remote_address;
  // remote_address is read as host:port, and the text before the last colon is kept; an empty
  // value or one without a colon gives "unknown", which no network contains.
  const auto colon = remote.rfind(':');
  if (remote.empty() || colon == std::string_view::npos) return "unknown";
  return std::string(remote.substr(0, colon));
}

bool came_through_proxy(const Request& request, const TrustedProxies& proxies) {
  // An empty proxy list skips the lookup entirely, so headers are never consulted.
  return !proxies.empty() && proxies.contains(peer_address(request));
}

std::string client_address(const Request& request, const TrustedProxies& proxies) {
  std::string address = peer_address(request);
  if (!came_through_proxy(request, proxies)) return address;
  // Every X-Forwarded-For header, in order, forms one list; walk it from the right.
  std::vector<std::string_view> entries;
  // The values are split on commas; empty pieces become entries that fail to parse and so stop the
  // walk.
  for (const auto& [name, value] : request.headers) {
    if (!text::iequals_ascii(name, "X-Forwarded-For")) continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      entries.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const auto entry = forwarded_entry(*it);
    if (!entry) break;
    address = *entry;
    if (!proxies.contains(address)) break;
  }
  return address;
}

}  // namespace korvane::http
