// What the HTTP server counts: requests by route pattern, method and status and their
// duration by route pattern and method, and the requests it refuses at its own limits.
// Everything runs on the event loop: plain counters, no locks.
#pragma once

#include "common/metrics.hpp"

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace korvane::http {

// The route label of a request that matched no route (404, 405): its path is never a label.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

// Handler time, from the whole request read to the answer ready to be written.
inline constexpr double kRequestSecondsBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1.0,   2.5,  5.0,   10.0};

class ServerMetrics {
 public:
  // `pattern`: the router's pattern of the matched route (it outlives these figures), or
  // null for none. A method outside the standard ones is counted as "other".
  void record_request(const std::string* pattern, std::string_view method, int status, double seconds);

  // Refused at the server's own limits before any handler saw them.
  metrics::Counter refused_connections;  // past max_connections (503, or closed)
  metrics::Counter refused_body_size;    // 413
  metrics::Counter refused_header_size;  // 431

  void write_requests(metrics::FamilyWriter& out) const;
  void write_durations(metrics::FamilyWriter& out) const;

 private:
  std::map<std::tuple<std::string_view, std::string_view, int>, metrics::Counter> requests_;
  std::map<std::pair<std::string_view, std::string_view>, metrics::Histogram> durations_;
};

}  // namespace korvane::http
