// The arithmetic of a ride's totals at its end: which source wins, what counts as nothing,
// and how a snapshot advances a total.
#include "live/ride_finalizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane::live {
namespace {

// The two non-finite doubles used as evidence that must count as 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each total is the largest of four sources: the log's deltas, the log's running maximum, the live
// presence and a stored summary. Distance and elevation are chosen separately. In "the live
// presence" case, distance takes live 1500 over the log's 1200, but elevation keeps the log's 35
// over live 30. Negative and non-finite inputs count as 0, so an all-negative case gives {0, 0}.
TEST(RideTotals, EachTotalIsTheLargestOfItsSources) {
  const struct {
    std::string name;
    TotalsEvidence evidence;
    RideTotals expected;
  } cases[] = {
      {"nothing known", {}, {0.0, 0.0}},
      {"the log's deltas", {.log_deltas = {1200.0, 35.0}}, {1200.0, 35.0}},
      {"the live presence", {.log_deltas = {1200.0, 35.0}, .live_distance_m = 1500.0, .live_elevation_gain_m = 30.0},
       {1500.0, 35.0}},
      {"a sample's running total", {.log_deltas = {10.0, 1.0}, .log_running_max = {900.0, 80.0}}, {900.0, 80.0}},
      {"an earlier summary", {.log_deltas = {10.0, 1.0}, .live_distance_m = 20.0, .stored = {5000.0, 120.0}},
       {5000.0, 120.0}},
      {"each total on its own", {.log_running_max = {900.0, 0.0}, .live_elevation_gain_m = 60.0}, {900.0, 60.0}},
      {"negative values count as 0", {.log_deltas = {-5.0, -1.0}, .live_distance_m = -3.0, .stored = {-7.0, -2.0}},
       {0.0, 0.0}},
      {"values that are not finite count as 0",
       {.log_deltas = {kNaN, kInf}, .live_distance_m = kInf, .live_elevation_gain_m = kNaN, .stored = {4.0, 2.0}},
       {4.0, 2.0}},
  };
  // Needs RideTotals equality. The case name labels any failure.
  for (const auto& c : cases) EXPECT_EQ(reconcile_totals(c.evidence), c.expected) << c.name;
}

// advance_total returns the new total and how much it grew. A finite cumulative value above the
// total replaces it: 150 over 100 gives a growth of 50. One below it changes nothing. Without a
// finite cumulative value, a non-negative delta is added (100 + 7 = 107). A non-finite current
// total restarts from 0, so inf with delta 2 gives 2.
TEST(RideTotals, ASnapshotAdvancesATotalByItsCumulativeValueOrItsDelta) {
  const struct {
    std::string name;
    double current;
    std::optional<double> cumulative;
    double delta;
    TotalStep expected;
  } cases[] = {
      {"a cumulative value above the total", 100.0, 150.0, 7.0, {150.0, 50.0}},
      {"a cumulative value below it adds nothing", 100.0, 80.0, 7.0, {100.0, 0.0}},
      {"no cumulative value: the delta", 100.0, std::nullopt, 7.0, {107.0, 7.0}},
      {"a cumulative value that is not finite: the delta", 100.0, kNaN, 7.0, {107.0, 7.0}},
      {"a negative delta adds nothing", 100.0, std::nullopt, -5.0, {100.0, 0.0}},
      {"a total that is not finite starts from 0", kInf, std::nullopt, 2.0, {2.0, 2.0}},
  };
  // The total and the growth are checked separately so a failure shows which one is off.
  for (const auto& c : cases) {
    const auto step = advance_total(c.current, c.cumulative, c.delta);
    EXPECT_EQ(step.total, c.expected.total) << c.name;
    EXPECT_EQ(step.delta, c.expected.delta) << c.name;
  }
}

}  // namespace
}  // namespace korvane::live
