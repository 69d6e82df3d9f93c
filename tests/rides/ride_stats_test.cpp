#include "rides/ride_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korvane {
namespace {

RideSample at(std::int64_t t_ms, std::optional<double> power, double speed = 8.0,
              std::optional<double> hr = std::nullopt) {
  RideSample s;
  s.t_ms = t_ms;
  s.wall_ts = "2024-05-01T07:00:00+00:00";
  s.speed_mps = speed;
  s.power_smoothed = power;
  s.power_raw = power.value_or(0.0);
  s.hr = hr;
  return s;
}

// One sample per second at `power` for `seconds` grid points (t = 0 .. seconds - 1).
using Samples = std::vector<RideSample>;

std::vector<RideSample> steady(std::int64_t seconds, double power, std::optional<double> hr = std::nullopt) {
  std::vector<RideSample> samples;
  for (std::int64_t i = 0; i < seconds; ++i) samples.push_back(at(i * 1000, power, 8.0, hr));
  return samples;
}

std::vector<double> random_series(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> watts(0.0, 600.0);
  std::vector<double> series(n);
  for (double& w : series) w = watts(random);
  return series;
}

TEST(RideStats, SampleIntervals) {
  const std::vector<RideSample> samples = {at(1000, 1), at(2500, 1),  at(12500, 1), at(22501, 1),
                                           at(22000, 1), at(22000, 1), at(22300, 1)};
  EXPECT_EQ(sample_intervals(samples), (std::vector<double>{0.0, 1.5, 10.0, 0.0, 0.0, 0.0, 0.3}));
  EXPECT_TRUE(sample_intervals({}).empty());
}

TEST(RideStats, ResampleHoldsPowerAndZeroesPauses) {
  struct Case {
    const char* name;
    std::vector<RideSample> samples;
    std::vector<double> series;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one sample, negative power", {at(500, -20)}, {0.0}},
      {"no time passes", {at(500, 150), at(500, 90)}, {150.0}},
      {"10 000 ms is no pause", {at(0, 200), at(10000, 100)}, {200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 100}},
      {"10 001 ms is a pause", {at(0, 200), at(10001, 100)}, std::vector<double>(11, 0.0)},
      {"null and negative as 0", {at(0, std::nullopt), at(1000, -5), at(2000, 50.5)}, {0.0, 0.0, 50.5}},
      {"hold between samples", {at(0, 100), at(2500, 300), at(4000, 200)}, {100, 100, 100, 300, 200}},
      // t_ms falls back: the grid spans first to last; the cursor passes a sample only when
      // its time is at or before the grid time.
      {"fall back", {at(0, 100), at(3000, 300), at(1000, 50), at(4000, 70)}, {100, 100, 100, 50, 70}},
  };
  for (const auto& c : cases) EXPECT_EQ(resample_1hz(c.samples), c.series) << c.name;
}

TEST(RideStats, NormalizedPowerNeedsThirtyPoints) {
  EXPECT_FALSE(normalized_power(std::vector<double>(29, 200.0)).has_value());
  EXPECT_EQ(normalized_power(std::vector<double>(30, 200.0)), 200.0);
  EXPECT_FALSE(compute_ride_summary(steady(29, 250)).np_w.has_value());
  EXPECT_EQ(compute_ride_summary(steady(30, 250)).np_w, 250.0);

  // The running sum agrees with re-summing every window.
  const auto series = random_series(500, 3);
  double accumulator = 0.0;
  for (std::size_t start = 0; start + 30 <= series.size(); ++start) {
    double window = 0.0;
    for (std::size_t i = start; i < start + 30; ++i) window += series[i];
    accumulator += std::pow(window / 30.0, 4.0);
  }
  const double expected = std::pow(accumulator / 471.0, 0.25);
  EXPECT_NEAR(*normalized_power(series), expected, expected * 1e-12);
}

TEST(RideStats, BestRollingAverage) {
  const auto series = random_series(400, 5);
  for (const std::int64_t window : {1, 7, 30, 399, 400}) {
    double best = -1.0;
    for (std::size_t start = 0; start + window <= series.size(); ++start) {
      double sum = 0.0;
      for (std::size_t i = start; i < start + static_cast<std::size_t>(window); ++i) sum += series[i];
      best = std::max(best, sum / static_cast<double>(window));
    }
    EXPECT_NEAR(*best_rolling_average(series, window), best, 1e-9) << window;
  }
  for (const std::int64_t window : {0, -1, 401}) EXPECT_FALSE(best_rolling_average(series, window)) << window;
}

TEST(RideStats, DurationLabels) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {1, "1s"},    {59, "59s"},   {60, "1m"},  {90, "1m"},   {119, "1m"},  {1200, "20m"},
      {3599, "59m"}, {3600, "1h"}, {5400, "1h"}, {7200, "2h"}};
  for (const auto& [seconds, label] : cases) EXPECT_EQ(duration_label(seconds), label) << seconds;
}

TEST(RideStats, EmptyRide) {
  const RideSummaryStats given = compute_ride_summary({}, 12.5, 3.0);
  EXPECT_EQ(given, (RideSummaryStats{12.5, 0, 0, 0, 0, {}, {}, {}, {}, {}, {}, 3.0}));
  EXPECT_EQ(compute_ride_summary({}), RideSummaryStats{});
  EXPECT_TRUE(compute_power_zones({}, 250).empty());
  EXPECT_TRUE(compute_hr_zones({}, 185.0).empty());
  EXPECT_TRUE(compute_power_curve({}).empty());
  EXPECT_TRUE(compute_power_timeline({}).empty());
  EXPECT_EQ(compute_training_metrics({}, 250, 70.0), TrainingMetrics{});
}

TEST(RideStats, SingleSample) {
  const std::vector<RideSample> one = {at(4000, 310, 9.5, 150)};
  const auto s = compute_ride_summary(one);
  EXPECT_EQ(s.total_time_s, 0.0);
  EXPECT_EQ(s.moving_time_s, 0.0);
  EXPECT_FALSE(s.avg_power_w.has_value());
  EXPECT_EQ(s.max_power_w, 310.0);
  EXPECT_EQ(s.max_speed_mps, 9.5);
  EXPECT_FALSE(s.max_hr.has_value());
  EXPECT_FALSE(s.avg_hr.has_value());
  EXPECT_FALSE(s.calories.has_value());
  EXPECT_EQ(resample_1hz(one).size(), 1u);
}

TEST(RideStats, SummaryIsTimeWeighted) {
  std::vector<RideSample> samples = {
      at(0, 100, 5.0, 120),       at(2000, 200, 5.0, 130),  // 2 s at 200 W, moving
      at(3000, 400, 0.3, 180),                              // 1 s, 0.3 m/s is not moving
      at(6000, std::nullopt, 6.0, std::nullopt),            // 3 s moving, no power
      at(20000, 999, 7.0, 199),                             // after a pause: weighs nothing
      at(21000, -50, 12.0, 0.0),                            // 1 s moving, negative power
  };
  samples[1].distance_delta_m = 10.0;
  samples[3].distance_delta_m = 15.5;
  samples[2].elevation_gain_delta_m = 1.25;
  const auto s = compute_ride_summary(samples);
  EXPECT_DOUBLE_EQ(s.total_time_s, 7.0);
  EXPECT_DOUBLE_EQ(s.moving_time_s, 6.0);
  EXPECT_DOUBLE_EQ(s.avg_speed_mps, (5.0 * 2 + 6.0 * 3 + 12.0 * 1) / 6.0);
  EXPECT_DOUBLE_EQ(*s.avg_power_w, 400.0 / 6.0);
  EXPECT_EQ(s.max_speed_mps, 12.0);
  EXPECT_EQ(s.max_power_w, 999.0);  // maxima count every sample
  EXPECT_DOUBLE_EQ(*s.avg_hr, (130.0 * 2 + 180.0) / 3.0);
  EXPECT_EQ(s.max_hr, 180.0);
  EXPECT_EQ(s.calories, 1);  // 800 J
  EXPECT_EQ(s.distance_ridden_m, 25.5);
  EXPECT_EQ(s.elevation_gain_m, 1.25);

  const auto given = compute_ride_summary(samples, 0.0, 42.0);
  EXPECT_EQ(given.distance_ridden_m, 0.0);
  EXPECT_EQ(given.elevation_gain_m, 42.0);

  // Ridden without power: 0 W average, not null; never moving: null.
  EXPECT_EQ(compute_ride_summary(Samples{at(0, std::nullopt), at(1000, std::nullopt)}).avg_power_w, 0.0);
  const auto parked = compute_ride_summary(Samples{at(0, 200, 0.3), at(1000, 200, 0.3)});
  EXPECT_FALSE(parked.avg_power_w.has_value());
  EXPECT_EQ(parked.avg_speed_mps, 0.0);
  EXPECT_EQ(parked.calories, 0);  // 200 J: energy, but below half a kilocalorie
}

TEST(RideStats, CaloriesRoundHalfEven) {
  EXPECT_EQ(compute_ride_summary(Samples{at(0, 0), at(5000, 300)}).calories, 2);   // 1.5 kJ
  EXPECT_EQ(compute_ride_summary(Samples{at(0, 0), at(5000, 500)}).calories, 2);   // 2.5 kJ
  EXPECT_FALSE(compute_ride_summary(Samples{at(0, 0), at(5000, 0)}).calories.has_value());
}

TEST(RideStats, NonFiniteValuesRaiseNoError) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<RideSample> samples = {at(0, 100, 5, 120), at(1000, inf, nan, inf), at(2000, nan, 5, nan)};
  const auto s = compute_ride_summary(samples);
  EXPECT_FALSE(s.calories.has_value());  // infinite energy has no integer value
  EXPECT_EQ(s.max_power_w, inf);
  const auto zones = compute_power_zones(samples, 250);
  ASSERT_EQ(zones.size(), 7u);
  EXPECT_EQ(zones[6].seconds, 1);  // the infinite power; NaN is skipped
  EXPECT_EQ(compute_hr_zones(samples).size(), 5u);
  const auto metrics = compute_training_metrics(samples, 250, 70.0);
  EXPECT_FALSE(metrics.work_kj.has_value());
}

TEST(RideStats, PowerZoneRangesAndBoundaries) {
  const auto ranges = [](std::int64_t ftp) {
    std::vector<std::string> out;
    for (const auto& z : compute_power_zones(Samples{at(0, 1)}, ftp)) out.push_back(*z.watt_range);
    return out;
  };
  EXPECT_EQ(ranges(250), (std::vector<std::string>{"0\u2013137 W", "137\u2013187 W", "187\u2013225 W",
                                                   "225\u2013262 W", "262\u2013300 W", "300\u2013375 W",
                                                   "375+ W"}));
  EXPECT_EQ(ranges(1), (std::vector<std::string>{"0\u20130 W", "0\u20130 W", "0\u20130 W", "0\u20131 W",
                                                 "1\u20131 W", "1\u20131 W", "1+ W"}));
  EXPECT_TRUE(compute_power_zones(Samples{at(0, 1)}, 0).empty());

  // 137.5 W is exactly 0.55 x 250: Zone 2. Zone 1 gets 2.5 s, Zone 2 3.5 s.
  const std::vector<RideSample> samples = {at(0, 0), at(2500, 100), at(6000, 137.5),
                                           at(7000, std::nullopt), at(8000, -10)};
  const auto zones = compute_power_zones(samples, 250);
  ASSERT_EQ(zones.size(), 7u);
  EXPECT_EQ(zones[0].name, "Zone 1");
  EXPECT_EQ(zones[0].label, "Active Recovery");
  EXPECT_EQ(zones[0].color, "#6b7280");
  EXPECT_EQ(zones[0].seconds, 2);
  EXPECT_EQ(zones[1].seconds, 4);
  EXPECT_EQ(zones[0].pct, 41.7);
  EXPECT_EQ(zones[1].pct, 58.3);
  EXPECT_FALSE(zones[0].bpm_range.has_value());
  EXPECT_EQ(zones[6].name, "Zone 7");
  EXPECT_EQ(zones[6].label, "Neuromuscular");
  EXPECT_EQ(zones[6].seconds, 0);
  EXPECT_EQ(zones[6].pct, 0.0);
}

TEST(RideStats, HeartRateZones) {
  const auto ranges = [](const std::vector<RideSample>& samples, std::optional<double> max_hr) {
    std::vector<std::string> out;
    for (const auto& z : compute_hr_zones(samples, max_hr)) out.push_back(*z.bpm_range);
    return out;
  };
  const std::vector<RideSample> low = {at(0, 0, 5, 100), at(1000, 0, 5, 100)};
  EXPECT_EQ(ranges(low, 185.0), (std::vector<std::string>{"0\u2013111 bpm", "111\u2013129 bpm",
                                                          "129\u2013148 bpm", "148\u2013166 bpm",
                                                          "166\u2013185 bpm"}));
  EXPECT_EQ(ranges(low, std::nullopt).back(), "144\u2013160 bpm");  // at least 160
  const std::vector<RideSample> high = {at(0, 0, 5, 100), at(1000, 0, 5, 200)};
  EXPECT_EQ(ranges(high, 185.0).back(), "180\u2013200 bpm");  // the sample beats the given maximum

  // 111 bpm is exactly 0.6 x 185: Zone 1. 166.5 is exactly 0.9 x 185: Zone 4.
  const std::vector<RideSample> samples = {at(0, 0, 5, 90), at(2000, 0, 5, 111), at(3000, 0, 5, 166.5),
                                           at(4000, 0, 5, std::nullopt), at(5000, 0, 5, 185)};
  const auto zones = compute_hr_zones(samples, 185.0);
  ASSERT_EQ(zones.size(), 5u);
  std::vector<std::int64_t> seconds;
  for (const auto& z : zones) seconds.push_back(z.seconds);
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{2, 0, 0, 1, 1}));
  EXPECT_EQ(zones[0].label, "Recovery");
  EXPECT_EQ(zones[4].color, "#ef4444");
  EXPECT_EQ(zones[0].pct, 50.0);

  // Heart rate only on the first sample: five empty zones; the summary has no heart rate.
  const std::vector<RideSample> first_only = {at(0, 100, 5, 150), at(1000, 100, 5, std::nullopt)};
  const auto empty_zones = compute_hr_zones(first_only);
  ASSERT_EQ(empty_zones.size(), 5u);
  for (const auto& z : empty_zones) {
    EXPECT_EQ(z.seconds, 0);
    EXPECT_EQ(z.pct, 0.0);
  }
  const auto s = compute_ride_summary(first_only);
  EXPECT_FALSE(s.avg_hr.has_value());
  EXPECT_FALSE(s.max_hr.has_value());
  EXPECT_TRUE(compute_hr_zones(Samples{at(0, 0, 5, 0.0), at(1000, 0, 5, std::nullopt)}).empty());
}

TEST(RideStats, PowerCurve) {
  // 1200 grid points: 20 minutes at 250 W with a 400 W minute in the middle.
  std::vector<RideSample> samples = steady(1200, 250);
  for (std::size_t i = 600; i < 660; ++i) samples[i].power_smoothed = 400;
  const auto curve = compute_power_curve(samples, std::nullopt, 72.0);
  std::vector<std::string> labels;
  for (const auto& p : curve) labels.push_back(p.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"1s", "5s", "10s", "15s", "30s", "1m", "2m", "5m", "10m", "20m"}));
  EXPECT_EQ(curve[5], (PowerCurvePoint{60, "1m", 400.0, 5.56}));
  EXPECT_EQ(curve[6], (PowerCurvePoint{120, "2m", 325.0, 4.51}));
  EXPECT_EQ(curve[9].watts, 257.5);
  EXPECT_EQ(curve[9].w_kg, 3.58);

  // Shorter than 20 minutes: no 20m point; no weight: no w_kg. Given windows keep their order.
  const std::vector<std::int64_t> windows = {90, 1, 1199, 1200, 0};
  const auto custom = compute_power_curve(steady(1199, 150.25), windows, 0.0);
  ASSERT_EQ(custom.size(), 3u);
  EXPECT_EQ(custom[0], (PowerCurvePoint{90, "1m", 150.2, std::nullopt}));  // a tie goes to even
  EXPECT_EQ(custom[1].duration_s, 1);
  EXPECT_EQ(custom[2].label, "19m");
}

TEST(RideStats, TimelineCounts) {
  struct Case {
    std::int64_t grid_points;
    std::size_t count;
  };
  for (const auto& c : {Case{1, 1}, Case{179, 179}, Case{359, 359}, Case{360, 181}, Case{10800, 181}}) {
    EXPECT_EQ(compute_power_timeline(steady(c.grid_points, 100)).size(), c.count) << c.grid_points;
  }

  // 360 s: buckets of two seconds at 0, 2, ..., 358 and the last second alone at 359.
  std::vector<RideSample> samples;
  for (std::int64_t i = 0; i < 360; ++i) samples.push_back(at(i * 1000, static_cast<double>(i)));
  const auto timeline = compute_power_timeline(samples);
  ASSERT_EQ(timeline.size(), 181u);
  for (std::size_t b = 0; b < 180; ++b) {
    EXPECT_EQ(timeline[b], (PowerTimelinePoint{static_cast<std::int64_t>(2 * b), 2.0 * b + 0.5}));
  }
  EXPECT_EQ(timeline[180], (PowerTimelinePoint{359, 359.0}));

  // A short last bucket, rounded means (7.25 is a tie), and max_points below 1.
  const std::vector<RideSample> short_ride = {at(0, 100), at(1000, 100.25), at(2000, 0.05),
                                              at(3000, 0.15), at(4000, 7.25)};
  EXPECT_EQ(compute_power_timeline(short_ride, 2),
            (std::vector<PowerTimelinePoint>{{0, 100.1}, {2, 0.1}, {4, 7.2}}));
  EXPECT_EQ(compute_power_timeline(short_ride, 0),
            (std::vector<PowerTimelinePoint>{{0, 41.5}, {4, 7.2}}));
}

TEST(RideStats, TrainingMetrics) {
  // One hour at 200 W: 3600 grid points, 3599 s of intervals.
  const auto samples = steady(3600, 200);
  const auto m = compute_training_metrics(samples, 250, 70.0);
  EXPECT_EQ(m.variability_index, 1.0);
  EXPECT_EQ(m.intensity_factor, 0.8);
  EXPECT_EQ(m.training_stress, 64);  // 3599 * 200 * 0.8 / (250 * 3600) * 100 = 63.98
  EXPECT_EQ(m.work_kj, 720);
  EXPECT_EQ(m.avg_w_kg, 2.86);
  EXPECT_EQ(m.np_w_kg, 2.86);
  EXPECT_EQ(m.estimated_ftp, 190);

  // A given summary is used as it stands.
  RideSummaryStats summary = compute_ride_summary(samples);
  summary.np_w = 300.0;
  summary.avg_power_w = 0.0;
  const auto given = compute_training_metrics(samples, 250, std::nullopt, &summary);
  EXPECT_EQ(given.intensity_factor, 1.2);
  EXPECT_FALSE(given.variability_index.has_value());
  EXPECT_FALSE(given.avg_w_kg.has_value());
  EXPECT_FALSE(given.np_w_kg.has_value());
  EXPECT_EQ(given.training_stress, 144);  // 3599 * 300 * 1.2 / 900000 * 100 = 143.96

  // No FTP: no intensity or stress. Under 20 minutes: no estimate. No power: nothing.
  const auto short_ride = compute_training_metrics(steady(1199, 200), 0, 70.0);
  EXPECT_FALSE(short_ride.intensity_factor || short_ride.training_stress || short_ride.estimated_ftp);
  EXPECT_EQ(short_ride.variability_index, 1.0);
  EXPECT_EQ(compute_training_metrics(steady(100, 0), 250, 70.0), TrainingMetrics{});
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The 1 Hz series as a list of samples defines it (the grid from the first to the last
// t_ms; each point holds the cursor's power, 0 across a pause), written plainly.
std::vector<double> reference_series(const std::vector<RideSample>& samples) {
  if (samples.empty()) return {};
  const std::int64_t start = samples.front().t_ms;
  const std::int64_t end = samples.back().t_ms;
  const auto power = [](const RideSample& s) {
    return s.power_smoothed && *s.power_smoothed > 0.0 ? *s.power_smoothed : 0.0;
  };
  if (end <= start) return {power(samples.front())};
  std::vector<double> series;
  std::size_t cursor = 0;
  for (std::int64_t t = start; t <= end; t += 1000) {
    while (cursor + 1 < samples.size() && samples[cursor + 1].t_ms <= t) ++cursor;
    const bool pause = cursor + 1 < samples.size() && samples[cursor + 1].t_ms - samples[cursor].t_ms > 10000;
    series.push_back(pause ? 0.0 : power(samples[cursor]));
  }
  return series;
}

// The series built while samples arrive one by one is the series of the whole list, also
// for logs whose times repeat, go back or jump past a pause.
TEST(RideStatsStreaming, TheSeriesBuiltAsSamplesArriveIsTheWholeListsSeries) {
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    std::vector<RideSample> samples;
    std::int64_t t = static_cast<std::int64_t>(random() % 5000);
    const int count = static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) {
      switch (random() % 10) {
        case 0: t -= static_cast<std::int64_t>(random() % 4000); break;       // back in time
        case 1: t += 10000 + static_cast<std::int64_t>(random() % 30000); break;  // a pause
        case 2: break;                                                       // the same time
        default: t += static_cast<std::int64_t>(random() % 1500); break;
      }
      std::optional<double> power = static_cast<double>(random() % 500);
      if (random() % 7 == 0) power.reset();
      samples.push_back(at(t, power));
    }
    PowerSeriesBuilder builder;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      builder.add(samples[i]);
      // At every step, not only at the end: a summary may be asked for at any point.
      const std::vector<RideSample> prefix(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(i + 1));
      ASSERT_EQ(builder.series(), reference_series(prefix)) << "round " << round << " sample " << i;
    }
    EXPECT_EQ(resample_1hz(samples), reference_series(samples));
  }
}

// The accumulator gives the summary of the list, and a sample added afterwards (a final
// snapshot) gives the summary of the longer list.
TEST(RideStatsStreaming, TheAccumulatorSummarisesAsTheListDoes) {
  std::vector<RideSample> samples = steady(90, 210.0, 140.0);
  samples[40].speed_mps = 0.1;
  samples[50].distance_delta_m = 7.5;
  samples[60].elevation_gain_delta_m = 0.5;
  RideStatsAccumulator accumulator;
  for (const auto& sample : samples) accumulator.add(sample);
  EXPECT_EQ(accumulator.count(), samples.size());
  EXPECT_EQ(accumulator.summary(), compute_ride_summary(samples));
  EXPECT_EQ(accumulator.summary(1234.0, 56.0), compute_ride_summary(samples, 1234.0, 56.0));
  EXPECT_DOUBLE_EQ(accumulator.delta_distance_m(), compute_ride_summary(samples).distance_ridden_m);
  samples.push_back(at(91000, 300.0));
  accumulator.add(samples.back());
  EXPECT_EQ(accumulator.summary(2000.0, std::nullopt), compute_ride_summary(samples, 2000.0, std::nullopt));
}

}  // namespace
}  // namespace korvane
