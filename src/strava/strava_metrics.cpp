/*
 * Sorts the exception from a failed Strava call into an outcome, and writes the call counters as
 * samples labelled by operation and outcome. A status error is sorted by its code, and a client
 * error by whether it timed out.
 */
#include "strava/strava_metrics.hpp"

#include "http/client.hpp"

namespace korvane {

StravaOutcome strava_outcome_of(const std::exception& error) {
  if (const auto* status = dynamic_cast<const http::HttpStatusError*>(&error)) {
    if (status->status() == 429) return StravaOutcome::RateLimited;
    if (status->status() >= 400 && status->status() < 500) return StravaOutcome::ClientError;
    return StravaOutcome::ServerError;
  }
  // A client error that did not time out ends up as Unreachable, and so does any other exception
  // type.
  if (const auto* client = dynamic_cast<const http::HttpClientError*>(&error); client && client->timed_out()) {
    return StravaOutcome::Timeout;
  }
  return StravaOutcome::Unreachable;
}

void StravaMetrics::write(metrics::FamilyWriter& out) const {
  for (std::size_t op = 0; op < kStravaOperationLabels.size(); ++op) {
    for (std::size_t outcome = 0; outcome < kStravaOutcomeLabels.size(); ++outcome) {
      const auto value = calls_[op][outcome].value();
      if (value == 0) continue;
      out.sample({{"operation", kStravaOperationLabels[op]}, {"outcome", kStravaOutcomeLabels[outcome]}}, value);
    }
  }
}

}  // namespace korvane
