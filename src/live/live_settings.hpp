// The settings live riding runs with (filled from the application's settings).
#pragma once

namespace korvane::live {

struct LiveSettings {
  double reconnect_grace_s = 60.0;      // a closed connection's ride waits this long to be resumed
  double checkpoint_interval_s = 5.0;   // how often the idle-timeout task looks
  double ride_idle_timeout_s = 60.0;    // a ride without a snapshot for this long ends
  double nearby_radius_km = 2.0;        // the radius of every nearby_riders answer
};

}  // namespace korvane::live
