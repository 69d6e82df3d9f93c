// Calls to Strava counted by operation and outcome. Every call runs on the event loop:
// plain counters.
#pragma once

#include "common/metrics.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <string_view>

namespace korvane {

enum class StravaOperation : std::size_t {
  Athlete,
  ActivityList,
  ActivityDetail,
  ActivityStreams,
  RouteList,
  RouteDetail,
  RouteStreams,
  Upload,
  UploadStatus,
  TokenExchange,
  TokenRefresh,
};
inline constexpr std::array<std::string_view, 11> kStravaOperationLabels = {
    "athlete",      "activity_list", "activity_detail", "activity_streams", "route_list",   "route_detail",
    "route_streams", "upload",       "upload_status",   "token_exchange",   "token_refresh"};

// ok: a 2xx answer; rate_limited: 429; client_error: other 4xx; server_error: 5xx and any
// other status; timeout; unreachable: no answer (connection, TLS, a malformed answer).
enum class StravaOutcome : std::size_t { Ok, RateLimited, ClientError, ServerError, Timeout, Unreachable };
inline constexpr std::array<std::string_view, 6> kStravaOutcomeLabels = {"ok",           "rate_limited",
                                                                        "client_error", "server_error",
                                                                        "timeout",      "unreachable"};

// The outcome of a call that threw `error` (an http::HttpClientError or HttpStatusError).
StravaOutcome strava_outcome_of(const std::exception& error);

class StravaMetrics {
 public:
  void count(StravaOperation operation, StravaOutcome outcome) {
    calls_[static_cast<std::size_t>(operation)][static_cast<std::size_t>(outcome)].inc();
  }
  std::uint64_t calls(StravaOperation operation, StravaOutcome outcome) const {
    return calls_[static_cast<std::size_t>(operation)][static_cast<std::size_t>(outcome)].value();
  }
  // Only the pairs that happened, so that the scrape stays short.
  void write(metrics::FamilyWriter& out) const;

 private:
  std::array<std::array<metrics::Counter, kStravaOutcomeLabels.size()>, kStravaOperationLabels.size()> calls_{};
};

}  // namespace korvane
