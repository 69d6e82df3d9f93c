// What several benchmarks share: running a coroutine to its end, and a plausible sample.
#pragma once

#include "storage/ride_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <utility>

namespace korvane::bench {

// Runs a coroutine to completion on a fresh io_context; rethrows what it threw.
template <class Awaitable>
auto run_async(Awaitable awaitable) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
  io.run();
  return future.get();
}

// A sample with every member given (the longest line a log holds), at `t_ms` of its ride.
inline RideSample ride_sample(std::int64_t t_ms) {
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

}  // namespace korvane::bench
