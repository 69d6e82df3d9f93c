// The live snapshot path end to end, in process: riders on one route, all within the nearby
// radius, each snapshot answered with a nearby_riders listing every other rider. Besides the
// time per snapshot (a round trip over loopback, client included), it counts the heap
// allocations made on the server's event-loop thread per snapshot: reading the message,
// recording the sample, building and sending the answer, and the reads and writes of the
// connections, in steady state (after a warm-up round of every rider).
//
//   build/release/bench/bench_snapshot_path [--benchmark_repetitions=N]
#include "support/test_server.hpp"
#include "support/wire_clients.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Every operator new of the process passes here; only the thread that set the flag (the
// server's loop) is counted.
thread_local bool counted_thread = false;
std::atomic<long long> counted_allocations{0};

void* allocate(std::size_t size) {
  if (counted_thread) counted_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using korvane::Json;
using korvane::testing::TestServer;
using korvane::testing::WsClient;

struct BenchRider {
  WsClient ws;
  std::int64_t seq = 0;
  double lat;
};

std::string snapshot_text(std::int64_t seq, double lat) {
  char text[512];
  std::snprintf(text, sizeof text,
                R"({"type":"ride_snapshot","route_id":"bench-route","seq":%lld,"client_ts":%lld,)"
                R"("distance_m":%.1f,"lat":%.7f,"lng":8.5417,"bearing":90.0,"elevation_m":408.0,)"
                R"("v_mps":8.3,"power":231,"power_smoothed":228.5,"cadence":88,"hr":142,"grade_pct":1.2,)"
                R"("state":"riding","distance_delta_m":4.1,"elevation_gain_delta_m":0.1})",
                static_cast<long long>(seq), static_cast<long long>(1700000000000 + seq * 500), 10.0 * seq, lat);
  return text;
}

void snapshot_round(BenchRider& rider) {
  ++rider.seq;
  rider.lat += 1e-6;
  rider.ws.send_text(snapshot_text(rider.seq, rider.lat));
  rider.ws.receive_type("nearby_riders");
  rider.ws.skipped().clear();  // rider_joined of later riders
}

void BM_SnapshotPath(benchmark::State& state) {
  const int riders_count = static_cast<int>(state.range(0));
  // The snapshots of one ride come far faster than a rider's rate: no limit here.
  TestServer server([](korvane::Settings& settings) {
    settings.snapshot_rate_per_s = 0.0;
    settings.device_rate_per_minute = 0;
  });
  std::vector<std::unique_ptr<BenchRider>> riders;
  for (int i = 0; i < riders_count; ++i) {
    const auto device = server.request("POST", "/auth/device").json();
    auto rider = std::make_unique<BenchRider>(BenchRider{server.ws(), 0, 47.3769 + i * 1e-4});
    rider->ws.receive();  // hello
    rider->ws.send({{"type", "auth"}, {"token", device["token"]}});
    rider->ws.receive_type("auth_ok");
    rider->ws.send({{"type", "join_route"}, {"route_id", "bench-route"}});
    rider->ws.receive_type("ride_joined");
    rider->ws.receive();  // the route
    riders.push_back(std::move(rider));
  }
  // Warm-up: every rider's buffers, cached answer entries and log descriptor in place.
  for (int round = 0; round < 3; ++round) {
    for (auto& rider : riders) snapshot_round(*rider);
  }
  server.on_loop([](korvane::Services&) -> boost::asio::awaitable<void> {
    counted_thread = true;
    co_return;
  });

  const long long before = counted_allocations.load();
  std::size_t next = 0;
  long long snapshots = 0;
  for (auto _ : state) {
    snapshot_round(*riders[next]);
    next = (next + 1) % riders.size();
    ++snapshots;
  }
  const long long allocations = counted_allocations.load() - before;
  server.on_loop([](korvane::Services&) -> boost::asio::awaitable<void> {
    counted_thread = false;
    co_return;
  });
  state.counters["server_allocs_per_snapshot"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(snapshots));
  state.counters["listed"] = riders_count - 1;
}
BENCHMARK(BM_SnapshotPath)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
