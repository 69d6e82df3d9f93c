// The end of a ride in the database: its summary row from the sample log, its totals and
// its "ended" status, written in one transaction; and the start-up back-fill of the
// summaries of ended rides that lack one. Also the pieces a live snapshot shares with the final one:
// how cumulative totals advance and how a snapshot becomes a sample.
//
// Totals never go down: each of distance and climbing is the largest of what the live
// presence counted, what the log's samples say and what an earlier summary stored.
// The ride's log is synced to the disk before the finalization commits.
//
// The log is read as a stream and summarised (with the final snapshot appended and the log
// synced) on the reader thread given at construction, outside the write transaction: a
// 24-hour log keeps neither the event loop nor the other writers waiting, and memory does
// not grow with the log's size (only with the ride's duration: the 1 Hz power series).
// Nothing else appends to a ride's log meanwhile: its rider's operation lock is held (or,
// for the back-fill, the ride has ended).
#pragma once

#include "db/database.hpp"
#include "db/records.hpp"
#include "live/protocol.hpp"
#include "storage/ride_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::live {

class RideFinalizationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class RideFinalizationAccessError : public RideFinalizationError {
 public:
  using RideFinalizationError::RideFinalizationError;
};
class RideFinalizationConflictError : public RideFinalizationError {
 public:
  using RideFinalizationError::RideFinalizationError;
};

// A ride's log could not be written (a full disk, an I/O error): nothing was recorded, and
// the request may be repeated once the disk takes writes again.
class RideStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RideFinalizationResult {
  std::string ride_id;
  std::string route_id;
  std::optional<std::string> operation_id;
  bool changed = false;
};

// The `status` of a rides row.
enum class RideStatus { Active, Ended };
std::string_view status_text(RideStatus status);

// Advances a ride's cumulative total with a snapshot's cumulative value (or none) and its
// delta; returns the new total and the effective delta.
struct TotalStep {
  double total = 0.0;
  double delta = 0.0;
};
TotalStep advance_total(double current, std::optional<double> cumulative, double delta);

// A ride's cumulative totals.
struct RideTotals {
  double distance_m = 0.0;
  double elevation_gain_m = 0.0;

  bool operator==(const RideTotals&) const = default;
};

// Everything a finalization knows of a ride's totals before its final snapshot.
struct TotalsEvidence {
  RideTotals log_deltas{};       // the log's sample deltas added up
  RideTotals log_running_max{};  // the largest running totals a sample carries
  std::optional<double> live_distance_m{};  // what the live presence counted (none: not live)
  std::optional<double> live_elevation_gain_m{};
  RideTotals stored{};  // what an earlier summary stored (zero: none)
};

// The totals a finalization stores (before its final snapshot): each the largest of its
// sources, a value that is missing, not finite or negative counting as 0. Totals never go
// down.
RideTotals reconcile_totals(const TotalsEvidence& evidence);

// The log line of a snapshot taken `t_ms` after the ride's start.
RideSample sample_from_snapshot(const RideSnapshotData& snapshot, std::int64_t t_ms, const TotalStep& distance,
                                const TotalStep& elevation, const std::optional<std::string>& operation_id);
// The same into a sample kept for reuse (its texts keep their capacity).
void fill_sample_from_snapshot(RideSample& sample, const RideSnapshotData& snapshot, std::int64_t t_ms,
                               const TotalStep& distance, const TotalStep& elevation,
                               const std::optional<std::string>& operation_id);

// One finalization of a ride that is (no longer) live.
struct PersistedFinalization {
  std::string user_id{};
  std::string ride_id{};
  std::string reason{};
  std::optional<std::string> operation_id{};        // a durable end request's id
  std::optional<RideSnapshotData> final_snapshot{};  // logged once before the summary
  // What the live presence counted (none when the ride was not live).
  std::optional<double> total_distance_m{};
  std::optional<double> total_elevation_m{};
  std::optional<double> duration_s{};  // none: from started_at to now
};

class RideFinalizer {
 public:
  // `reader`: the thread that reads and summarises logs; none: the calling thread.
  RideFinalizer(db::Database& database, RideStore& store, boost::asio::thread_pool* reader = nullptr)
      : database_(database), store_(store), reader_(reader) {}

  // Writes the summary and ends the ride in one transaction. False when there was nothing
  // to do: the same operation already finalized it, or a plain end of an ended ride.
  // RideFinalizationAccessError when the ride is not the user's; RideFinalizationConflictError
  // when another operation finalized it.
  boost::asio::awaitable<bool> finalize(PersistedFinalization request);

  // Adds the missing ride_summary rows of ended rides, from their logs, with the end reason
  // "backfill" ("backfill_nodata" without samples); returns the number of rows added.
  // Rides that are still "active" are left alone. Runs beside serving: each summary is
  // added in a transaction of its own, only when the ride still has none (a durable end of
  // the same ride may have written one meanwhile); `stopping` ends it between two rides.
  boost::asio::awaitable<int> backfill_ride_summaries(std::function<bool()> stopping = {});

 private:
  template <class Work>
  auto off_loop(Work work) -> boost::asio::awaitable<decltype(work())>;

  db::Database& database_;
  RideStore& store_;
  boost::asio::thread_pool* reader_;
};

}  // namespace korvane::live
