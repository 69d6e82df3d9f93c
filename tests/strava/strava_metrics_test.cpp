/*
 * Checks how failures of calls to Strava map to outcome categories, and how call counts kept per
 * operation and outcome are written as metric lines.
 */
#include "strava/strava_metrics.hpp"

#include "http/client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvane {
namespace {

// Status 429 is rate limiting and other 4xx codes are client errors. 5xx and even a 302 count as
// server errors. A client error flagged as timed out is a timeout. Any other client error, and
// also a plain runtime_error, counts as unreachable.
TEST(StravaMetrics, OutcomesByFailure) {
  EXPECT_EQ(strava_outcome_of(http::HttpStatusError("429", 429, "", {})), StravaOutcome::RateLimited);
  EXPECT_EQ(strava_outcome_of(http::HttpStatusError("401", 401, "", {})), StravaOutcome::ClientError);
  EXPECT_EQ(strava_outcome_of(http::HttpStatusError("404", 404, "", {})), StravaOutcome::ClientError);
  EXPECT_EQ(strava_outcome_of(http::HttpStatusError("503", 503, "", {})), StravaOutcome::ServerError);
  EXPECT_EQ(strava_outcome_of(http::HttpStatusError("302", 302, "", {})), StravaOutcome::ServerError);
  EXPECT_EQ(strava_outcome_of(http::HttpClientError("timed out", true)), StravaOutcome::Timeout);
  EXPECT_EQ(strava_outcome_of(http::HttpClientError("connection refused")), StravaOutcome::Unreachable);
  EXPECT_EQ(strava_outcome_of(std::runtime_error("bad answer")), StravaOutcome::Unreachable);
}

// An operation and outcome pair that was never counted reads as zero. It is also left out of the
// written family.
TEST(StravaMetrics, ListsOnlyThePairsThatOccurred) {
  StravaMetrics calls;
  calls.count(StravaOperation::TokenRefresh, StravaOutcome::Ok);
  calls.count(StravaOperation::TokenRefresh, StravaOutcome::Ok);
  calls.count(StravaOperation::Upload, StravaOutcome::RateLimited);
  EXPECT_EQ(calls.calls(StravaOperation::TokenRefresh, StravaOutcome::Ok), 2u);
  EXPECT_EQ(calls.calls(StravaOperation::Upload, StravaOutcome::Ok), 0u);
  std::string out;
  metrics::FamilyWriter writer(out, "strava_calls_total");
  calls.write(writer);
  // Upload is written before token_refresh although it was counted last, so the output order does
  // not follow the order of counting.
  EXPECT_EQ(out,
            "strava_calls_total{operation=\"upload\",outcome=\"rate_limited\"} 1\n"
            "strava_calls_total{operation=\"token_refresh\",outcome=\"ok\"} 2\n");
}

}  // namespace
}  // namespace korvane
