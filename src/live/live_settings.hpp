// The settings live riding runs with (filled from the application's settings).
#pragma once

#include "common/token_bucket.hpp"
#include "live/live_clock.hpp"

#include <cstdint>
#include <memory>

namespace korvane::live {

struct LiveSettings {
  double reconnect_grace_s = 60.0;      // a closed connection's ride waits this long to be resumed
  double checkpoint_interval_s = 5.0;   // how often the idle-timeout task looks
  double ride_idle_timeout_s = 60.0;    // a ride without a snapshot for this long ends
  double nearby_radius_km = 2.0;        // the radius of every nearby_riders answer
  BucketLimit snapshot_limit{10.0, 30.0};          // each ride's snapshots (rate 0: no limit)
  std::int64_t ride_log_max_samples = 2000000;     // a ride's log; past it the ride ends (0: no cap)
  std::int64_t ride_log_max_bytes = 1073741824;
  double storage_error_log_interval_s = 60.0;      // a failing disk is logged once per interval
  std::shared_ptr<LiveClock> clock = LiveClock::steady();  // ride timing, grace periods, checkpoints
};

}  // namespace korvane::live
