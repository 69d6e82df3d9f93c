// Seeds a fresh database and ride log directory for the browser test of the ride pages,
// before the server starts on them: a rider with a hostile nickname and a Strava link, a
// route with a hostile name, a finished ride of 20 minutes at 1 Hz (power and heart rate)
// with its summary row, and an older ride without data. Prints one JSON line:
//   {"token": "...", "user_id": "...", "ride_id": "...", "other_ride_id": "..."}
// Usage: seed_ride <database_url> <rides_dir> <jwt_secret>
#include "auth/tokens.hpp"
#include "common/iso_time.hpp"
#include "db/records.hpp"
#include "db/schema.hpp"
#include "storage/ride_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iostream>
#include <vector>

// Records are written with designated initializers; the members left out keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace korvane;

template <class Awaitable>
auto run(Awaitable awaitable) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
  io.run();
  return future.get();
}

std::vector<RideSample> twenty_minutes() {
  std::vector<RideSample> samples;
  const auto start = UtcTime(std::chrono::seconds(1714572300));  // 2024-05-01 14:05:00
  double distance = 0.0;
  for (int t = 0; t <= 1200; ++t) {
    RideSample s;
    s.t_ms = t * 1000;
    s.wall_ts = iso_time::format(start + std::chrono::seconds(t), true);
    s.lat = 45.0 + t * 1e-5;
    s.lng = 6.0;
    s.elevation_m = 500.0 + t * 0.05;
    s.speed_mps = 7.5 + 2.0 * std::sin(t / 60.0);
    distance += s.speed_mps;
    s.distance_m = distance;
    s.grade_pct = 2.0;
    s.power_raw = 220.0 + 120.0 * std::sin(t / 45.0) + (t % 300 < 30 ? 150.0 : 0.0);
    s.power_smoothed = s.power_raw;
    s.cadence = 88.0;
    s.hr = 120.0 + 40.0 * t / 1200.0;
    s.distance_delta_m = s.speed_mps;
    s.seq = t;
    s.distance_ridden_m = distance;
    s.elevation_gain_m = t * 0.05;
    samples.push_back(s);
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: seed_ride <database_url> <rides_dir> <jwt_secret>\n";
    return 2;
  }
  try {
    db::Database database(argv[1]);
    run(db::init_db(database));
    const std::filesystem::path rides_dir(argv[2]);
    const RideStore store(rides_dir.parent_path().string(), rides_dir.filename().string());
    store.ensure_dir();

    auto session = database.session();
    db::User user;
    user.name = "Ada <script>alert('name')</script>";
    user.nickname = "Ada \"</script><script>alert(1)</script>\" O'Neil";
    user.weight_kg = 68.0;
    db::Route route;
    route.name = "Col \"du\" <b>Test</b> & 'quotes' </script>";
    route.total_distance_m = 20000.0;
    route.total_elevation_m = 640.0;
    db::Ride ride;
    db::Ride other;
    const auto samples = twenty_minutes();
    run([&]() -> boost::asio::awaitable<void> {
      co_await session.begin_write();
      db::insert(session, user);
      db::insert(session, route);
      db::StravaToken strava{.user_id = user.id, .access_token = "a", .refresh_token = "r",
                             .expires_at = UtcTime(std::chrono::seconds(4102444800))};
      db::insert(session, strava);
      ride.user_id = user.id;
      ride.route_id = route.id;
      ride.name = "Evening <i>spin</i> & 'co'";
      ride.status = "ended";
      ride.started_at = UtcTime(std::chrono::seconds(1714572300));
      ride.ended_at = UtcTime(std::chrono::seconds(1714573500));
      ride.duration_s = 1200.0;
      db::insert(session, ride);
      db::RideSummary summary{.ride_id = ride.id, .distance_ridden_m = samples.back().distance_m,
                              .moving_time_s = 1200.0, .total_time_s = 1200.0, .avg_speed_mps = 7.5,
                              .max_speed_mps = 9.5, .avg_power_w = 228.0, .max_power_w = 490.0, .np_w = 246.0,
                              .avg_hr = 140.0, .max_hr = 160.0, .calories = 274, .elevation_gain_m = 60.0,
                              .end_reason = "user_button"};
      db::insert(session, summary);
      other.user_id = user.id;
      other.route_id = "route-gone";
      other.name = "Older ride";
      other.status = "active";
      other.started_at = UtcTime(std::chrono::seconds(1714400000));
      db::insert(session, other);
      session.commit();
    }());
    store.append(ride.id, samples);

    const TokenSettings tokens{argv[3], "HS256"};
    Json line = Json::object();
    line["token"] = issue_token(tokens, user);
    line["user_id"] = user.id;
    line["ride_id"] = ride.id;
    line["other_ride_id"] = other.id;
    std::cout << json_text::http(line) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "seed_ride: " << e.what() << "\n";
    return 1;
  }
}
