// The in-memory presence of one live ride, and the ordered map that holds every presence.
#pragma once

#include "common/token_bucket.hpp"
#include "live/nearby_index.hpp"

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane::live {

// A presence's entry in other riders' nearby_riders answers, in wire form, with the values
// it was made from: it is made again only when one of them changed (see
// LiveRideService::nearby_rider_text). Not part of the presence's state. The identity
// texts are not compared (reading them would touch several more cache lines for every
// listed rider); their changes are counted by RiderPresence::identity_revision instead.
struct NearbyEntryText {
  std::string text;
  std::string state;
  double numbers[7] = {};  // lat, lng, bearing, v_mps, power_smoothed, distance_m, grade_pct
  std::uint64_t identity_revision = 0;
  bool made = false;
};

struct RiderPresence {
  // First what other riders' nearby queries read, packed into a few cache lines: with many
  // riders every listed presence is cold in the cache, and RidersMap::nearby prefetches
  // these lines for all hits at once.
  std::string state = "coasting";
  std::string rider_id;
  double lat = 0.0;
  double lng = 0.0;
  double bearing = 0.0;
  double v_mps = 0.0;
  double power_smoothed = 0.0;
  double distance_m = 0.0;
  double grade_pct = 0.0;
  // Counts changes of rider_id, name, route_id and ride_id: whoever changes one of them
  // once the presence exists calls identity_changed(), so cached forms follow.
  std::uint64_t identity_revision = 0;
  mutable NearbyEntryText nearby_entry;

  std::string name;
  std::string route_id;
  std::string ride_id;
  double elevation_m = 0.0;
  double power_raw = 0.0;
  std::optional<double> cadence;
  std::optional<double> heart_rate;
  double joined_at = 0.0;         // monotonic seconds; start of t_ms, moved by a reset
  double last_snapshot_at = 0.0;  // monotonic seconds
  std::int64_t last_seq = -1;
  double distance_ridden_m = 0.0;
  double elevation_gain_m = 0.0;
  // Bounds on what the ride may write: its snapshot rate, and what its log holds (since
  // the ride's start or its last reset).
  TokenBucket snapshot_bucket;
  std::int64_t log_samples = 0;
  std::uint64_t log_bytes = 0;

  void identity_changed() { ++identity_revision; }
};

// The bytes at the start of a presence that a nearby query reads (only a prefetch hint).
inline constexpr std::size_t kNearbyHotBytes =
    2 * sizeof(std::string) + 7 * sizeof(double) + sizeof(std::uint64_t) + sizeof(NearbyEntryText);

using PresencePtr = std::shared_ptr<RiderPresence>;

// A live rider with its route's summary, as the rider directory lists it.
struct LiveRiderEntry {
  std::string rider_id{};
  std::string name{};
  std::string ride_id{};
  std::string route_id{};
  std::string route_name{};
  double route_total_distance_m = 0.0;
  double route_total_elevation_m = 0.0;
  double distance_m = 0.0;  // also the progress along the route
  double elevation_gain_m = 0.0;
  double progress_percent = 0.0;  // of the route's distance, 0 to 100
  std::string state{};
};

// Ride id -> presence, iterated in the order presences were added; O(1) find and erase.
// A grid of positions (NearbyGrid) follows every presence in the map, so nearby() looks
// only at the riders around a point. That is why, while a presence is in the map, its
// lat/lng change only through move().
class RidersMap {
 public:
  explicit RidersMap(double cell_km = 2.0) : grid_(cell_km) {}
  RidersMap(const RidersMap&) = delete;
  RidersMap& operator=(const RidersMap&) = delete;

  PresencePtr find(const std::string& ride_id) const {
    auto it = index_.find(ride_id);
    return it == index_.end() ? nullptr : *it->second.it;
  }
  bool contains(const std::string& ride_id) const { return index_.contains(ride_id); }
  // Adds at the end; a presence already held under the ride id is replaced in place.
  void add(PresencePtr presence) {
    if (auto it = index_.find(presence->ride_id); it != index_.end()) {
      auto& entry = it->second;
      grid_.erase(entry);
      grid_.insert(entry, presence.get(), entry.order, presence->lat, presence->lng);
      *entry.it = std::move(presence);
      return;
    }
    order_.push_back(presence);
    auto& entry = index_[presence->ride_id];
    entry.it = std::prev(order_.end());
    entry.order = next_order_++;
    grid_.insert(entry, presence.get(), entry.order, presence->lat, presence->lng);
  }
  PresencePtr erase(const std::string& ride_id) {
    auto it = index_.find(ride_id);
    if (it == index_.end()) return nullptr;
    auto presence = std::move(*it->second.it);
    grid_.erase(it->second);
    order_.erase(it->second.it);
    index_.erase(it);
    return presence;
  }
  // Sets the presence's position; the grid follows when the presence is the one in the map.
  void move(RiderPresence& presence, double lat, double lng) {
    presence.lat = lat;
    presence.lng = lng;
    auto it = index_.find(presence.ride_id);
    if (it != index_.end() && it->second.it->get() == &presence) grid_.move(it->second, lat, lng);
  }
  std::vector<PresencePtr> snapshot() const { return {order_.begin(), order_.end()}; }
  const std::list<PresencePtr>& in_order() const { return order_; }
  std::size_t size() const { return order_.size(); }

  // Calls visit(presence) for every presence in map order for which keep(presence) holds
  // and whose haversine_km distance from (lat, lng) is at most radius_km: exactly what a
  // scan of in_order() with that test gives. keep and visit must not change the map.
  template <class Keep, class Visit>
  void nearby(double lat, double lng, double radius_km, Keep&& keep, Visit&& visit) const {
    if (!grid_.within(lat, lng, radius_km, hits_)) {
      for (const auto& presence : order_) {
        if (keep(*presence) && haversine_km(lat, lng, presence->lat, presence->lng) <= radius_km) visit(*presence);
      }
      return;
    }
    // The hits are scattered in memory and usually cold: ask for all of their lines first,
    // so the cache misses overlap instead of coming one after another.
    for (const auto& hit : hits_) {
      const char* bytes = reinterpret_cast<const char*>(hit.presence);
      for (std::size_t offset = 0; offset < kNearbyHotBytes; offset += 64) __builtin_prefetch(bytes + offset);
    }
    for (const auto& hit : hits_) {
      __builtin_prefetch(hit.presence->rider_id.data());
      __builtin_prefetch(hit.presence->nearby_entry.text.data());
    }
    for (const auto& hit : hits_) {
      if (keep(*hit.presence)) visit(*hit.presence);
    }
  }

 private:
  struct Entry : NearbyGrid::Item {
    std::list<PresencePtr>::iterator it;
    std::uint64_t order = 0;  // rises with every add, so it sorts like order_
  };

  std::list<PresencePtr> order_;
  std::unordered_map<std::string, Entry> index_;
  NearbyGrid grid_;
  std::uint64_t next_order_ = 0;
  mutable std::vector<NearbyGrid::Hit> hits_;  // scratch space of nearby()
};

}  // namespace korvane::live
