// GPX import of the largest accepted upload (largest_gpx.hpp: just under 15 MiB, 50 000
// track points), parsed and then processed as the import endpoint does. Over HTTP, end to
// end: bench/gpx_import_http.
#include "largest_gpx.hpp"
#include "routes/gpx_import.hpp"
#include "routes/route_geometry.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace korvane {
namespace {

constexpr std::size_t kPoints = MAX_GPX_POINTS;
using bench::largest_document;

const std::string& document() {
  static const std::string content = largest_document();
  return content;
}

void BM_ParseGpx(benchmark::State& state) {
  const std::string& content = document();
  for (auto _ : state) {
    auto route = parse_gpx_route(content, "largest.gpx");
    if (route.points.size() != kPoints) state.SkipWithError("wrong point count");
    benchmark::DoNotOptimize(route);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
  state.counters["document_MiB"] = static_cast<double>(content.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ParseGpx)->Unit(benchmark::kMillisecond);

// What an import costs before storage: parse, then process the points.
void BM_ImportGpx(benchmark::State& state) {
  const std::string& content = document();
  for (auto _ : state) {
    const auto route = parse_gpx_route(content, "largest.gpx");
    benchmark::DoNotOptimize(process_route_points(route.points));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
  state.counters["document_MiB"] = static_cast<double>(content.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ImportGpx)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane
