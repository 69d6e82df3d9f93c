#include "live/ride_finalizer.hpp"

#include "common/iso_time.hpp"
#include "common/log.hpp"
#include "common/off_loop.hpp"
#include "rides/ride_stats.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

namespace korvane::live {
namespace {

namespace asio = boost::asio;
const log::Logger kBackfillLog("cloud.services.ride_summary_backfill");

// A value that is null, not finite or negative counts as 0.0.
double clean(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || *value < 0.0) return 0.0;
  return *value;
}

db::RideSummary summary_row(const std::string& ride_id, const RideSummaryStats& stats, const std::string& reason) {
  db::RideSummary row;
  row.ride_id = ride_id;
  row.distance_ridden_m = stats.distance_ridden_m;
  row.moving_time_s = stats.moving_time_s;
  row.total_time_s = stats.total_time_s;
  row.avg_speed_mps = stats.avg_speed_mps;
  row.max_speed_mps = stats.max_speed_mps;
  row.avg_power_w = stats.avg_power_w;
  row.max_power_w = stats.max_power_w;
  row.np_w = stats.np_w;
  row.avg_hr = stats.avg_hr;
  row.max_hr = stats.max_hr;
  row.calories = stats.calories;
  row.elevation_gain_m = stats.elevation_gain_m;
  row.end_reason = reason;
  return row;
}

}  // namespace

std::string_view status_text(RideStatus status) { return status == RideStatus::Ended ? "ended" : "active"; }

RideTotals reconcile_totals(const TotalsEvidence& e) {
  return RideTotals{
      std::max({clean(e.log_deltas.distance_m), clean(e.live_distance_m), clean(e.log_running_max.distance_m),
                clean(e.stored.distance_m)}),
      std::max({clean(e.log_deltas.elevation_gain_m), clean(e.live_elevation_gain_m),
                clean(e.log_running_max.elevation_gain_m), clean(e.stored.elevation_gain_m)})};
}

TotalStep advance_total(double current, std::optional<double> cumulative, double delta) {
  const double base = clean(current);
  if (cumulative && std::isfinite(*cumulative)) {
    const double total = std::max(base, clean(cumulative));
    return {total, total - base};
  }
  const double step = clean(delta);
  return {base + step, step};
}

RideSample sample_from_snapshot(const RideSnapshotData& s, std::int64_t t_ms, const TotalStep& distance,
                                const TotalStep& elevation, const std::optional<std::string>& operation_id) {
  RideSample sample;
  fill_sample_from_snapshot(sample, s, t_ms, distance, elevation, operation_id);
  return sample;
}

void fill_sample_from_snapshot(RideSample& sample, const RideSnapshotData& s, std::int64_t t_ms,
                               const TotalStep& distance, const TotalStep& elevation,
                               const std::optional<std::string>& operation_id) {
  sample.t_ms = t_ms;
  iso_time::format_to(sample.wall_ts, iso_time::now(), true);
  sample.lat = s.lat;
  sample.lng = s.lng;
  sample.elevation_m = s.elevation_m;
  sample.distance_m = s.distance_m;
  sample.speed_mps = s.v_mps;
  sample.grade_pct = s.grade_pct;
  sample.power_raw = s.power;
  sample.power_smoothed = s.power_smoothed;
  sample.cadence = s.cadence;
  sample.hr = s.heart_rate;
  sample.distance_delta_m = distance.delta;
  sample.elevation_gain_delta_m = elevation.delta;
  sample.seq = s.seq;
  sample.operation_id = operation_id;
  sample.distance_ridden_m = distance.total;
  sample.elevation_gain_m = elevation.total;
}

template <class Work>
auto RideFinalizer::off_loop(Work work) -> asio::awaitable<decltype(work())> {
  if (reader_ == nullptr) co_return work();
  co_return co_await run_off_loop(*reader_, std::move(work));
}

namespace {

// What finalizing needs of a ride's log, from one pass over it.
struct LogPass {
  RideStatsAccumulator stats;
  double max_distance_ridden_m = 0.0;  // the largest running total a sample carries
  double max_elevation_gain_m = 0.0;
  bool holds_operation = false;        // a sample carries the request's operation id
  std::optional<std::int64_t> last_t_ms;
};

LogPass read_log(const RideStore& store, const std::string& ride_id, const std::optional<std::string>& operation_id) {
  LogPass pass;
  store.for_each_sample(ride_id, [&](RideSample& sample) {
    pass.stats.add(sample);
    pass.max_distance_ridden_m = std::max(pass.max_distance_ridden_m, clean(sample.distance_ridden_m));
    pass.max_elevation_gain_m = std::max(pass.max_elevation_gain_m, clean(sample.elevation_gain_m));
    if (operation_id && sample.operation_id == operation_id) pass.holds_operation = true;
    pass.last_t_ms = sample.t_ms;
  });
  return pass;
}

// What the finalization read of the rows, to see that nothing changed them meanwhile.
struct RowState {
  std::string status;
  std::optional<std::string> finalization_operation_id;
  bool has_summary = false;

  bool operator==(const RowState&) const = default;
};

}  // namespace

asio::awaitable<bool> RideFinalizer::finalize(PersistedFinalization request) {
  const auto& ride_id = request.ride_id;
  const auto& operation_id = request.operation_id;
  // However this ends, the ride's log is no longer appended to by its rider: the
  // descriptor appends kept open goes (a ride put back after a failure opens it again).
  struct ReleaseLog {
    const RideStore& store;
    const std::string& ride_id;
    ~ReleaseLog() { store.release(ride_id); }
  } release_log{store_, ride_id};

  // The checks that can end a finalization before anything is done; the state read is
  // compared again inside the write transaction.
  const auto check = [&](db::Session& session, std::optional<db::Ride>& ride,
                         std::optional<db::RideSummary>& summary) -> std::optional<RowState> {
    ride = db::find<db::Ride>(session, ride_id);
    if (!ride || ride->user_id != request.user_id) {
      throw RideFinalizationAccessError("ride does not exist for this user");
    }
    if (ride->finalization_operation_id) {
      if (operation_id == ride->finalization_operation_id) return std::nullopt;
      if (operation_id) throw RideFinalizationConflictError("ride was finalized by a different operation");
    }
    const bool ended = ride->status == status_text(RideStatus::Ended);
    if (ended && !operation_id && !request.final_snapshot) return std::nullopt;
    summary = db::find<db::RideSummary>(session, ride_id);
    return RowState{ride->status, ride->finalization_operation_id, summary.has_value()};
  };

  // A finalization that raced another change of the rows (the back-fill adding a summary)
  // starts again; the final snapshot, already in the log, is not written twice.
  for (int attempt = 0;; ++attempt) {
    std::optional<db::Ride> ride;
    std::optional<db::RideSummary> existing;
    std::optional<RowState> before;
    {
      auto session = database_.session();
      before = check(session, ride, existing);
    }
    if (!before) co_return false;

    const RideTotals stored_before =
        existing ? RideTotals{existing->distance_ridden_m, existing->elevation_gain_m} : RideTotals{};
    const double ride_duration_s = ride->duration_s;
    // Read, append and sync on the reader thread: it touches the log only.
    const RideSummaryStats stats = co_await off_loop([&]() -> RideSummaryStats {
      LogPass pass = read_log(store_, ride_id, operation_id);
      RideTotals totals = reconcile_totals(
          TotalsEvidence{.log_deltas = {pass.stats.delta_distance_m(), pass.stats.delta_elevation_m()},
                         .log_running_max = {pass.max_distance_ridden_m, pass.max_elevation_gain_m},
                         .live_distance_m = request.total_distance_m,
                         .live_elevation_gain_m = request.total_elevation_m,
                         .stored = stored_before});
      if (const auto& last = request.final_snapshot; last && !pass.holds_operation) {
        const auto distance = advance_total(totals.distance_m, last->distance_ridden_m, last->distance_delta_m);
        const auto elevation = advance_total(totals.elevation_gain_m, last->elevation_gain_m, last->elevation_gain_delta_m);
        const std::int64_t t_ms = pass.last_t_ms ? *pass.last_t_ms + 1
                                                 : static_cast<std::int64_t>(std::max(0.0, ride_duration_s) * 1000.0);
        const RideSample sample = sample_from_snapshot(*last, t_ms, distance, elevation, operation_id);
        try {
          // The pass above found no line with this operation id, and nothing else appends.
          store_.append(ride_id, std::span<const RideSample>(&sample, 1));
        } catch (const std::system_error& error) {
          throw RideStorageError(error.what());
        }
        pass.stats.add(sample);
        totals = RideTotals{distance.total, elevation.total};
      }
      // The database must never call a ride finalized while its last lines are only in
      // the page cache: a crash of the machine would lose samples that the summary counts.
      store_.sync(ride_id);
      return pass.stats.summary(totals.distance_m, totals.elevation_gain_m);
    });

    auto session = database_.session();
    co_await session.begin_write();
    std::optional<db::Ride> current;
    std::optional<db::RideSummary> summary;
    const auto now_state = check(session, current, summary);
    if (!now_state) co_return false;
    if (*now_state != *before) {
      if (attempt < 3) continue;  // rolled back by the session's destructor
      throw std::runtime_error("ride " + ride_id + " kept changing while it was finalized");
    }

    auto row = summary_row(ride_id, stats, request.reason);
    if (summary) {
      db::update_record(session, row,
                        {"distance_ridden_m", "moving_time_s", "total_time_s", "avg_speed_mps", "max_speed_mps",
                         "avg_power_w", "max_power_w", "np_w", "avg_hr", "max_hr", "calories", "elevation_gain_m",
                         "end_reason"});
    } else {
      db::insert(session, row);
    }
    const bool ended = current->status == status_text(RideStatus::Ended);
    if (!ended) {
      const auto now = iso_time::now();
      double duration = 0.0;
      if (request.duration_s) {
        duration = *request.duration_s;
      } else if (current->started_at) {
        duration = std::chrono::duration<double>(now - *current->started_at).count();
      }
      current->ended_at = now;
      current->duration_s = std::max(0.0, duration);
    }
    current->status = status_text(RideStatus::Ended);
    if (operation_id) current->finalization_operation_id = operation_id;
    if (ended) {
      db::update_record(session, *current, {"status", "finalization_operation_id"});
    } else {
      db::update_record(session, *current, {"ended_at", "duration_s", "status", "finalization_operation_id"});
    }
    session.commit();
    co_return true;
  }
}

asio::awaitable<int> RideFinalizer::backfill_ride_summaries(std::function<bool()> stopping) {
  // Only ended rides: a ride a crash left "active" waits for its client's durable end
  // request (or an operator's end-stale-rides), which ends it with its final snapshot and
  // its reason.
  int inserted = 0;
  {
    auto session = database_.session();
    std::set<std::string> summarised;
    for (const auto& row : session.query("SELECT ride_id FROM ride_summary")) summarised.insert(row.get<std::string>(0));
    const auto ended = db::select<db::Ride>(session, "WHERE status = ?", status_text(RideStatus::Ended));
    for (const auto& ride : ended) {
      if (summarised.contains(ride.id)) continue;
      if (stopping && stopping()) co_return inserted;
      // The log is read and summarised on the reader thread, outside any transaction.
      const auto stats = co_await off_loop([&]() -> std::optional<RideSummaryStats> {
        RideStatsAccumulator accumulator;
        store_.for_each_sample(ride.id, [&](RideSample& sample) { accumulator.add(sample); });
        if (accumulator.count() == 0) return std::nullopt;
        return accumulator.summary();
      });
      db::RideSummary row;
      if (!stats) {
        row.ride_id = ride.id;
        row.end_reason = "backfill_nodata";
      } else {
        row = summary_row(ride.id, *stats, "backfill");
      }
      row.finalized_at = iso_time::now();
      co_await session.begin_write();
      // The back-fill runs beside serving: a durable end of the same ride may have added a
      // summary meanwhile, and that one stays.
      if (db::find<db::RideSummary>(session, ride.id)) {
        session.rollback();
        continue;
      }
      db::insert(session, row);
      session.commit();
      ++inserted;
    }
  }
  if (inserted > 0) kBackfillLog.info("ride_summary backfill: inserted %d rows", inserted);
  co_return inserted;
}

}  // namespace korvane::live
