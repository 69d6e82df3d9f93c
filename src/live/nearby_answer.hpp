// The nearby_riders answer to a snapshot, written as text without building a document:
// each listed rider's entry is kept with its presence and written again only when a value
// it shows changed (see NearbyEntryText), and the answer splices the entries together.
#pragma once

#include "live/rider_presence.hpp"

#include <string>

namespace korvane::live {

// The rider's entry in nearby_riders answers (members in wire order: id, rider_id, ride_id,
// name, route_id, lat, lng, bearing, speed_mps, power, distance_m, grade_pct, state;
// NaN and ±Infinity as their bare tokens), kept with the presence.
const std::string& nearby_rider_text(const RiderPresence& presence);

class NearbyAnswer {
 public:
  // Calls for_each_listed(visit) to visit every listed presence, in order, and answers the
  // whole message: {"type":"nearby_riders","riders":[...]}.
  template <class ForEachListed>
  std::string build(ForEachListed&& for_each_listed) {
    std::string message = start();
    for_each_listed([&message](const RiderPresence& other) { add(message, other); });
    return finish(std::move(message));
  }

 private:
  std::string start() const;
  static void add(std::string& message, const RiderPresence& other);
  std::string finish(std::string message);

  std::size_t size_hint_ = 0;  // size of the last answer
};

}  // namespace korvane::live
