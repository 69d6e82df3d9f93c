// Every statistic the summary page computes for one three-hour ride sampled at 1 Hz, and the
// summary page itself (statistics and HTML; with the log read, as a page view does it).
#include "rides/ride_pages.hpp"
#include "rides/ride_stats.hpp"
#include "storage/ride_store.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <random>
#include <unistd.h>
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

ride_pages::PageRide page_ride() {
  ride_pages::PageRide ride;
  ride.id = "0b9a6c3e-1d2f-4a5b-8c7d-9e0f1a2b3c4d";
  ride.name = "Col du Galibier";
  ride.started_at = UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + std::chrono::hours(7);
  ride.distance_m = 95000.0;
  ride.duration_s = 10800.0;
  return ride;
}

ride_pages::SummaryPageContext page_context() {
  ride_pages::SummaryPageContext context;
  context.token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJl";
  context.upload_offered = true;
  return context;
}

// A summary page view after the log is read: every statistic and the HTML. The stored
// summary row is there, as it is for any finalized ride.
void BM_SummaryPage(benchmark::State& state) {
  const auto samples = three_hour_ride();
  const auto ride = page_ride();
  const auto context = page_context();
  const std::optional<RideSummaryStats> stored = compute_ride_summary(samples);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto stats = ride_pages::compute_ride_stats(ride, samples, std::nullopt, 72.0, stored);
    const std::string page = ride_pages::render_summary_html(ride, stats, context);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SummaryPage)->Unit(benchmark::kMicrosecond);

// The whole synchronous part of a page view: read the three-hour log, then as above.
void BM_SummaryPageWithLogRead(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("kv_bench_pages_" + std::to_string(::getpid()));
  const RideStore store(root.string());
  store.ensure_dir();
  store.truncate("ride");
  store.append("ride", three_hour_ride());
  const auto ride = page_ride();
  const auto context = page_context();
  const std::optional<RideSummaryStats> stored = compute_ride_summary(store.read_all("ride"));
  for (auto _ : state) {
    const auto samples = store.read_all("ride");
    const auto stats = ride_pages::compute_ride_stats(ride, samples, std::nullopt, 72.0, stored);
    benchmark::DoNotOptimize(ride_pages::render_summary_html(ride, stats, context).data());
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SummaryPageWithLogRead)->Unit(benchmark::kMillisecond);

// The same as the server does it: the log summarised as it is read, never held whole.
void BM_SummaryPageStreamed(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("kv_bench_pages_s_" + std::to_string(::getpid()));
  const RideStore store(root.string());
  store.ensure_dir();
  store.truncate("ride");
  store.append("ride", three_hour_ride());
  const auto ride = page_ride();
  const auto context = page_context();
  const std::optional<RideSummaryStats> stored = compute_ride_summary(store.read_all("ride"));
  for (auto _ : state) {
    const auto stats = ride_pages::compute_ride_stats_streamed(ride, log_samples(store, "ride"), std::nullopt, 72.0,
                                                               stored);
    benchmark::DoNotOptimize(ride_pages::render_summary_html(ride, stats, context).data());
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SummaryPageStreamed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane
