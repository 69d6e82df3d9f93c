// What live riding counts: snapshots received, stored and answered, the time from a
// snapshot's arrival to its answer being queued, snapshots refused at the ride's limits,
// and the ends of rides by end reason with the time their finalization took. Recorded on
// the event loop (plain counters); read when the metrics are rendered.
#pragma once

#include "common/metrics.hpp"
#include "live/rider_presence.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace korvane::live {

inline constexpr double kSnapshotAnswerBounds[] = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                   0.005,   0.01,   0.025,   0.05,   0.1,   0.5};
inline constexpr double kFinalizationBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                 1.0,   2.5,  5.0,   10.0, 30.0, 60.0};

// The end reasons counted under their own label; a client may send any text up to 64
// characters as its reason, so every other one is counted as "other".
inline constexpr std::array<std::string_view, 7> kEndReasonLabels = {
    "user_button", "finished", "disconnect", "idle_timeout", "shutdown", "log_limit", "other"};
// The rider states counted under their own label; a client's other states are "other".
inline constexpr std::array<std::string_view, 5> kRiderStateLabels = {"riding", "coasting", "finished", "dropped",
                                                                      "other"};

std::string_view end_reason_label(std::string_view reason);
std::string_view rider_state_label(std::string_view state);

struct LiveMetrics {
  metrics::Counter snapshots_received;  // ride_snapshot messages from signed-in connections
  metrics::Counter snapshots_stored;    // written to a ride's log (final snapshots of end_ride too)
  metrics::Counter snapshots_answered;  // answered with nearby_riders
  metrics::Histogram answer_seconds{kSnapshotAnswerBounds};
  metrics::Counter refused_snapshot_rate;  // past snapshot_rate_per_s / snapshot_burst
  metrics::Counter refused_ride_log;       // past ride_log_max_samples / ride_log_max_bytes
  std::array<metrics::Counter, kEndReasonLabels.size()> finalizations{};
  metrics::Histogram finalization_seconds{kFinalizationBounds};

  void count_finalization(std::string_view reason, double seconds);
  void write_finalizations(metrics::FamilyWriter& out) const;
};

// The live riders by state (every state label, zeros included).
void write_riders_by_state(metrics::FamilyWriter& out, const std::vector<PresencePtr>& riders);

}  // namespace korvane::live
