// GET /api/rides for a user with 1000 rides: the joined ride query, one log tail per ride
// and the JSON answer text, as the endpoint builds them (without the socket). Every ride
// has a summary row, a route and a log of two minutes at 1 Hz (only its tail is read,
// so the length of the logs does not matter).
#include "bench_support.hpp"
#include "common/json_text.hpp"
#include "db/records.hpp"
#include "db/schema.hpp"
#include "rides/ride_queries.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;
constexpr int kRides = 1000;
constexpr int kSamplesPerRide = 120;

// One database and log directory for the run, removed at exit.
struct Fixture {
  fs::path root = fs::temp_directory_path() / ("kv_bench_ride_list_" + std::to_string(::getpid()));
  std::unique_ptr<db::Database> database;
  std::unique_ptr<RideStore> store;
  std::string user_id = "4f1c2b7e-0000-4000-8000-000000000001";

  Fixture() {
    fs::create_directories(root);
    database = std::make_unique<db::Database>("sqlite:///" + (root / "cloud.db").string());
    store = std::make_unique<RideStore>((root / "data").string());
    store->ensure_dir();
    bench::run_async(db::init_db(*database));
    std::vector<RideSample> log;
    for (int i = 0; i < kSamplesPerRide; ++i) log.push_back(bench::ride_sample(i * 1000));
    auto session = database->session();
    bench::run_async([&]() -> boost::asio::awaitable<void> {
      co_await session.begin_write();
      for (int i = 0; i < kRides; ++i) {
        db::Route route;
        route.name = "Route " + std::to_string(i);
        route.total_distance_m = 40000.0;
        route.total_elevation_m = 600.0;
        db::insert(session, route);
        db::Ride ride;
        ride.user_id = user_id;
        ride.route_id = route.id;
        ride.status = "ended";
        ride.started_at = UtcTime(std::chrono::seconds(1700000000 + i * 86400));
        ride.ended_at = UtcTime(std::chrono::seconds(1700003600 + i * 86400));
        db::insert(session, ride);
        db::RideSummary summary;
        summary.ride_id = ride.id;
        summary.distance_ridden_m = 32.5;
        summary.avg_power_w = 210.0;
        summary.end_reason = "user_button";
        db::insert(session, summary);
        store->append(ride.id, log);
      }
      session.commit();
    }());
  }
  ~Fixture() {
    store.reset();
    database.reset();
    fs::remove_all(root);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_ListRides(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto session = f.database->session();
    const std::string body = json_text::http(list_rides(session, *f.store, f.user_id));
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["rides"] = kRides;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListRides)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace korvane
