// The sample log's hot paths: one append per accepted snapshot (open, write, close),
// read_last, which ride listings call per ride and which must not grow with the log, and
// read_all of a whole ride (finalization, the summary page, exports).
#include "bench_support.hpp"
#include "storage/ride_store.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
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

void BM_Append(benchmark::State& state) {
  store().ensure_dir();
  store().truncate("append");
  const std::vector<RideSample> one = {bench::ride_sample(1000)};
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
    for (int i = 0; i < 4096; ++i) batch.push_back(bench::ride_sample(t += 1000));
    store().append(ride, batch);
  }
  for (auto _ : state) benchmark::DoNotOptimize(store().read_last(ride));
  state.counters["log_MiB"] = static_cast<double>(fs::file_size(store().log_path(ride))) / (1 << 20);
}
BENCHMARK(BM_ReadLast)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

std::vector<RideSample> three_hours() {
  std::vector<RideSample> samples;
  for (std::int64_t i = 0; i < 10800; ++i) samples.push_back(bench::ride_sample(i * 1000));
  return samples;
}

// Finalization and the summary page read a whole three-hour log (10 800 lines).
void BM_ReadAllThreeHours(benchmark::State& state) {
  store().ensure_dir();
  store().truncate("whole");
  store().append("whole", three_hours());
  for (auto _ : state) benchmark::DoNotOptimize(store().read_all("whole"));
}
BENCHMARK(BM_ReadAllThreeHours)->Unit(benchmark::kMillisecond);

// The same lines through each reader alone, without the file: the direct reader of the
// written form against the JSON reader (every line as a document), which read_all used
// for every line before.
template <std::optional<RideSample> (*Parse)(std::string_view)>
void parse_three_hours(benchmark::State& state) {
  std::vector<std::string> lines;
  for (const RideSample& s : three_hours()) lines.push_back(ride_sample_line(s));
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(Parse(line));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
void BM_ParseThreeHoursDirect(benchmark::State& state) {
  parse_three_hours<ride_log_reader::parse_written_form>(state);
}
void BM_ParseThreeHoursJson(benchmark::State& state) { parse_three_hours<ride_log_reader::parse_json>(state); }
BENCHMARK(BM_ParseThreeHoursDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseThreeHoursJson)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane
