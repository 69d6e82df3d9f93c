// Processing runs on every HTTP route fetch, so a 50 000-point route is the case to watch.
#include "routes/route_geometry.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

namespace korvane {
namespace {

std::vector<RouteInputPoint> wiggly_route(std::size_t count) {
  std::vector<RouteInputPoint> points;
  points.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(i);
    points.push_back({45.0 + x * 1e-4, 7.0 + 3e-4 * std::sin(x / 50.0),
                      i % 97 == 0 ? std::nullopt : std::optional<double>(500.0 + 80.0 * std::sin(x / 400.0))});
  }
  return points;
}

void BM_ProcessRoutePoints(benchmark::State& state) {
  const auto points = wiggly_route(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(process_route_points(points));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProcessRoutePoints)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// A 50 000-point polyline: steps of 0.0001 degree north and a varying step east.
void BM_DecodePolyline(benchmark::State& state) {
  std::string text;
  const auto encode = [&text](std::int64_t value) {
    std::uint64_t v = value < 0 ? ~(static_cast<std::uint64_t>(value) << 1) : static_cast<std::uint64_t>(value) << 1;
    while (v >= 0x20) {
      text += static_cast<char>((0x20 | (v & 0x1f)) + 63);
      v >>= 5;
    }
    text += static_cast<char>(v + 63);
  };
  encode(4500000);
  encode(700000);
  for (int i = 1; i < 50000; ++i) {
    encode(10);
    encode((i % 21) - 10);
  }
  for (auto _ : state) benchmark::DoNotOptimize(decode_polyline(text));
  state.SetItemsProcessed(state.iterations() * 50000);
}
BENCHMARK(BM_DecodePolyline)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvane
