#include "http/server_metrics.hpp"

#include <array>

namespace korvane::http {
namespace {

// The label of a method: the standard ones as they are, anything else (a client may send
// any token) as "other", so that a label never takes a value a client chose.
std::string_view method_label(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kKnown = {"GET",     "HEAD",    "POST",  "PUT",  "PATCH",
                                                             "DELETE",  "OPTIONS", "TRACE", "CONNECT"};
  for (const auto known : kKnown) {
    if (known == method) return known;
  }
  return "other";
}

}  // namespace

void ServerMetrics::record_request(const std::string* pattern, std::string_view method, int status,
                                   double seconds) {
  const std::string_view route = pattern != nullptr ? std::string_view(*pattern) : kUnmatchedRoute;
  const auto verb = method_label(method);
  requests_[{route, verb, status}].inc();
  auto it = durations_.find({route, verb});
  if (it == durations_.end()) it = durations_.emplace(std::pair{route, verb}, kRequestSecondsBounds).first;
  it->second.observe(seconds);
}

void ServerMetrics::write_requests(metrics::FamilyWriter& out) const {
  for (const auto& [key, counter] : requests_) {
    const auto& [route, method, status] = key;
    const auto status_text = std::to_string(status);
    out.sample({{"route", route}, {"method", method}, {"status", status_text}}, counter.value());
  }
}

void ServerMetrics::write_durations(metrics::FamilyWriter& out) const {
  for (const auto& [key, histogram] : durations_) {
    out.histogram({{"route", key.first}, {"method", key.second}}, histogram);
  }
}

}  // namespace korvane::http
