// Ending rides whose client never came back. A ride that a crash of the server left
// "active" stays so: nothing at start-up ends it, because its client keeps a durable
// end_ride (with its final snapshot and its reason) and sends it once it reconnects. The
// rides of clients that never return are ended by an operator
// (cloud_server_admin end-stale-rides --older-than DAYS), through this module.
//  - Stale: the ride is "active" and its last sign of life, the later of its `started_at`
//    and the last change of its sample log (every recorded snapshot, and a reset, change
//    it), lies before the cut-off. A ride that is live on a running server records a
//    snapshot at least once per idle timeout or is ended by it, so with a cut-off days back
//    only rides without a presence are found.
//  - Each is ended through the persisted end path (RideFinalizer::finalize): its summary
//    from its log (the totals never below the log's largest), the end reason "stale" (not
//    the rider's, the idle timeout's nor the shut-down's: the server ended a ride whose
//    client vanished), and as duration the riding time the log shows (the last sample's
//    `t_ms`; 0 without samples) instead of the days since it started.
//  - Against a server that runs meanwhile (another process on the same database), the
//    order per ride is the one the server's user operation lock gives within the server:
//    the ride's row is read, checked and ended in one write transaction, and the server's
//    persisted end does the same, so the two never interleave. When the rider's durable
//    end_ride commits first, the ride is skipped here (already ended); when this commits
//    first, the end request that comes later still appends its final snapshot, recomputes
//    the summary and keeps the client's reason (the ride's end time and duration stay).
//    A ride deleted or moved to another account meanwhile is skipped too.
//  - No file is written: the log is only read (and synced before the commit).
#pragma once

#include "common/iso_time.hpp"
#include "common/json_text.hpp"
#include "db/database.hpp"
#include "storage/ride_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::live {

inline constexpr std::string_view kStaleEndReason = "stale";

struct StaleRide {
  std::string ride_id;
  std::string user_id;
  UtcTime last_activity;
};

// The "active" rides whose last sign of life lies before `cutoff`, oldest first.
std::vector<StaleRide> find_stale_rides(db::Session& db, const RideStore& store, UtcTime cutoff);

struct StaleRidesReport {
  UtcTime cutoff;
  std::size_t stale = 0;           // rides found
  std::vector<std::string> ended;  // ride ids, in the order they were ended
  std::size_t skipped = 0;         // ended, deleted or moved by someone else meanwhile
  std::vector<std::string> errors;  // "<ride id>: <error>" per ride that could not be ended

  // {cutoff (ISO 8601), stale, ended (the count), skipped, failed, rides (the ended ids),
  // errors}.
  Json as_dict() const;
};

// Called after each ride with its outcome: "ended", "skipped" or "failed".
using StaleRideProgress =
    std::function<void(std::size_t index, std::size_t total, const StaleRide& ride, std::string_view outcome)>;

// Ends every stale ride (above), one write transaction each. A ride that fails is reported
// and the others go on.
boost::asio::awaitable<StaleRidesReport> end_stale_rides(db::Database& database, RideStore& store, UtcTime cutoff,
                                                         StaleRideProgress progress = {});

}  // namespace korvane::live
