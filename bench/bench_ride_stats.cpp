// Every statistic the summary page computes for one three-hour ride sampled at 1 Hz.
#include "rides/ride_stats.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace korvane {
namespace {

std::vector<RideSample> three_hour_ride() {
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, 25.0);
  std::vector<RideSample> samples;
  samples.reserve(10800);
  for (std::int64_t i = 0; i < 10800; ++i) {
    RideSample s;
    s.t_ms = i * 1000 + static_cast<std::int64_t>(random() % 40);  // the loop's jitter
    s.wall_ts = "2024-05-01T07:00:00+00:00";
    const double effort = 220.0 + 60.0 * std::sin(static_cast<double>(i) / 300.0);
    s.power_smoothed = std::max(0.0, effort + noise(random));
    s.power_raw = *s.power_smoothed;
    s.speed_mps = i % 1800 < 30 ? 0.0 : 9.0;  // a stop every half hour
    s.hr = 120.0 + *s.power_smoothed / 5.0;
    s.distance_delta_m = s.speed_mps;
    s.elevation_gain_delta_m = 0.05;
    samples.push_back(s);
  }
  return samples;
}

void BM_AllStatistics(benchmark::State& state) {
  const auto samples = three_hour_ride();
  for (auto _ : state) {
    const RideSummaryStats summary = compute_ride_summary(samples);
    benchmark::DoNotOptimize(summary);
    benchmark::DoNotOptimize(compute_power_zones(samples, 250));
    benchmark::DoNotOptimize(compute_hr_zones(samples));
    benchmark::DoNotOptimize(compute_power_curve(samples, std::nullopt, 72.0));
    benchmark::DoNotOptimize(compute_power_timeline(samples, 180));
    benchmark::DoNotOptimize(compute_training_metrics(samples, 250, 72.0, &summary));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_AllStatistics)->Unit(benchmark::kMicrosecond);

void BM_RideSummary(benchmark::State& state) {
  const auto samples = three_hour_ride();
  for (auto _ : state) benchmark::DoNotOptimize(compute_ride_summary(samples));
}
BENCHMARK(BM_RideSummary)->Unit(benchmark::kMicrosecond);

void BM_PowerCurve(benchmark::State& state) {
  const auto samples = three_hour_ride();
  for (auto _ : state) benchmark::DoNotOptimize(compute_power_curve(samples, std::nullopt, 72.0));
}
BENCHMARK(BM_PowerCurve)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvane
