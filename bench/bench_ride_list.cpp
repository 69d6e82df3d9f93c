// GET /api/rides for a user with 1000 rides: the joined ride query, one log tail per ride
// and the JSON answer text, as the endpoint builds them (without the socket). Every ride
// has a summary row, a route and a log of two minutes at 1 Hz (only its tail is read,
// so the length of the logs does not matter).
#include "common/json_text.hpp"
#include "db/records.hpp"
#include "db/schema.hpp"
#include "rides/ride_queries.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;
constexpr int kRides = 1000;
constexpr int kSamplesPerRide = 120;

template <class Awaitable>
auto run(Awaitable awaitable) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
  io.run();
  return future.get();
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
  s.seq = t_ms / 1000;
  s.distance_ridden_m = static_cast<double>(t_ms) / 111.0;
  s.elevation_gain_m = 312.5;
  return s;
}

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
    run(db::init_db(*database));
    std::vector<RideSample> log;
    for (int i = 0; i < kSamplesPerRide; ++i) log.push_back(sample(i * 1000));
    auto session = database->session();
    run([&]() -> boost::asio::awaitable<void> {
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
