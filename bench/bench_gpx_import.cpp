// GPX import of the largest accepted upload: a document of just under 15 MiB with 50 000
// track points (elevation, time and a Garmin-style extension block each, indented the way
// devices write them), parsed and then processed as the import endpoint does.
#include "routes/gpx_import.hpp"
#include "routes/route_geometry.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

constexpr std::size_t kPoints = MAX_GPX_POINTS;

std::string largest_document() {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\" "
      "xmlns:gpxtpx=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v1\" version=\"1.1\" creator=\"bench\">\n"
      "  <metadata><name>Largest upload</name><time>2024-05-01T07:00:00Z</time></metadata>\n"
      "  <trk><name>Track</name><trkseg>\n";
  const std::string tail = "  </trkseg></trk>\n</gpx>\n";
  // Pad every point alike so that the whole document ends just under the size limit.
  constexpr std::size_t kPointBytes = (MAX_GPX_BYTES - 1024) / kPoints;
  out.reserve(MAX_GPX_BYTES);
  char buffer[512];
  for (std::size_t i = 0; i < kPoints; ++i) {
    const double x = static_cast<double>(i);
    const int seconds = static_cast<int>(i);
    const int n = std::snprintf(
        buffer, sizeof buffer,
        "    <trkpt lat=\"%.7f\" lon=\"%.7f\">\n      <ele>%.1f</ele>\n"
        "      <time>2024-05-01T%02d:%02d:%02dZ</time>\n      <extensions>\n        <gpxtpx:TrackPointExtension>\n"
        "          <gpxtpx:hr>%d</gpxtpx:hr>\n"
        "          <gpxtpx:cad>%d</gpxtpx:cad>\n        </gpxtpx:TrackPointExtension>\n      </extensions>\n",
        45.0 + x * 1e-4, 7.0 + 3e-4 * std::sin(x / 50.0), 500.0 + 80.0 * std::sin(x / 400.0), 7 + seconds / 3600,
        seconds / 60 % 60, seconds % 60, 120 + static_cast<int>(i % 40), 80 + static_cast<int>(i % 15));
    out.append(buffer, static_cast<std::size_t>(n));
    const std::size_t closing = std::string_view("    </trkpt>\n").size();
    if (static_cast<std::size_t>(n) + closing < kPointBytes) {
      out.append(kPointBytes - closing - static_cast<std::size_t>(n), ' ');
    }
    out += "    </trkpt>\n";
  }
  out += tail;
  if (out.size() > MAX_GPX_BYTES) throw std::logic_error("benchmark document over the size limit");
  return out;
}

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
