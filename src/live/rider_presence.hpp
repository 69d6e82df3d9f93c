// The in-memory presence of one live ride, and the ordered map that holds every presence.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane::live {

struct RiderPresence {
  std::string rider_id;
  std::string name;
  std::string route_id;
  std::string ride_id;
  double lat = 0.0;
  double lng = 0.0;
  double bearing = 0.0;
  double elevation_m = 0.0;
  double distance_m = 0.0;
  double v_mps = 0.0;
  double power_raw = 0.0;
  double power_smoothed = 0.0;
  std::optional<double> cadence;
  std::optional<double> heart_rate;
  double grade_pct = 0.0;
  std::string state = "coasting";
  double joined_at = 0.0;         // monotonic seconds; start of t_ms, moved by a reset
  double last_snapshot_at = 0.0;  // monotonic seconds
  std::int64_t last_seq = -1;
  double distance_ridden_m = 0.0;
  double elevation_gain_m = 0.0;
};

using PresencePtr = std::shared_ptr<RiderPresence>;

// Ride id -> presence, iterated in the order presences were added; O(1) find and erase.
class RidersMap {
 public:
  PresencePtr find(const std::string& ride_id) const {
    auto it = index_.find(ride_id);
    return it == index_.end() ? nullptr : *it->second;
  }
  bool contains(const std::string& ride_id) const { return index_.contains(ride_id); }
  // Adds at the end; a presence already held under the ride id is replaced in place.
  void add(PresencePtr presence) {
    if (auto it = index_.find(presence->ride_id); it != index_.end()) {
      *it->second = std::move(presence);
      return;
    }
    order_.push_back(presence);
    index_.emplace(presence->ride_id, std::prev(order_.end()));
  }
  PresencePtr erase(const std::string& ride_id) {
    auto it = index_.find(ride_id);
    if (it == index_.end()) return nullptr;
    auto presence = std::move(*it->second);
    order_.erase(it->second);
    index_.erase(it);
    return presence;
  }
  std::vector<PresencePtr> snapshot() const { return {order_.begin(), order_.end()}; }
  const std::list<PresencePtr>& in_order() const { return order_; }
  std::size_t size() const { return order_.size(); }

 private:
  std::list<PresencePtr> order_;
  std::unordered_map<std::string, std::list<PresencePtr>::iterator> index_;
};

}  // namespace korvane::live
