// The sample log's hot paths: one append per accepted snapshot (open, write, close), and
// read_last, which ride listings call per ride and which must not grow with the log.
#include "storage/ride_store.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// One scratch directory for the whole run, removed at exit.
struct Scratch {
  fs::path root = fs::temp_directory_path() / ("kv_bench_ride_store_" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(root); }
  ~Scratch() { fs::remove_all(root); }
};

const RideStore& store() {
  static Scratch scratch;
  static const RideStore instance(scratch.root.string());
  return instance;
}

RideSample sample(std::int64_t t_ms) {
  RideSample s;
  s.t_ms = t_ms;
  s.wall_ts = "2024-05-01T07:08:09.123456+00:00";
  s.lat = 45.123456789;
  s.lng = 7.987654321;
  s.elevation_m = 512.25;
  s.distance_m = static_cast<double>(t_ms) / 111.0;
  s.speed_mps = 9.123;
  s.grade_pct = 2.5;
  s.power_raw = 231.0;
  s.power_smoothed = 228.4;
  s.cadence = 88.0;
  s.hr = 151.0;
  s.distance_delta_m = 9.1;
  s.elevation_gain_delta_m = 0.2;
  s.seq = t_ms / 1000;
  s.distance_ridden_m = static_cast<double>(t_ms) / 111.0;
  s.elevation_gain_m = 312.5;
  return s;
}

void BM_Append(benchmark::State& state) {
  store().ensure_dir();
  store().truncate("append");
  const std::vector<RideSample> one = {sample(1000)};
  for (auto _ : state) store().append("append", one);
}
BENCHMARK(BM_Append)->Unit(benchmark::kMicrosecond);

// A log of about state.range(0) MiB, written once per size.
void BM_ReadLast(benchmark::State& state) {
  const std::string ride = "last-" + std::to_string(state.range(0));
  store().ensure_dir();
  store().truncate(ride);
  const std::size_t target = static_cast<std::size_t>(state.range(0)) << 20;
  std::vector<RideSample> batch;
  std::int64_t t = 0;
  while (fs::file_size(store().log_path(ride)) < target) {
    batch.clear();
    for (int i = 0; i < 4096; ++i) batch.push_back(sample(t += 1000));
    store().append(ride, batch);
  }
  for (auto _ : state) benchmark::DoNotOptimize(store().read_last(ride));
  state.counters["log_MiB"] = static_cast<double>(fs::file_size(store().log_path(ride))) / (1 << 20);
}
BENCHMARK(BM_ReadLast)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

// Finalization reads a whole three-hour log (10 800 lines).
void BM_ReadAllThreeHours(benchmark::State& state) {
  store().ensure_dir();
  store().truncate("whole");
  std::vector<RideSample> samples;
  for (std::int64_t i = 0; i < 10800; ++i) samples.push_back(sample(i * 1000));
  store().append("whole", samples);
  for (auto _ : state) benchmark::DoNotOptimize(store().read_all("whole"));
}
BENCHMARK(BM_ReadAllThreeHours)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane
