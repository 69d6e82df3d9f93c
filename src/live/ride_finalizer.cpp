#include "live/ride_finalizer.hpp"

#include "common/iso_time.hpp"
#include "common/log.hpp"
#include "rides/ride_stats.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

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
  auto session = database_.session();
  co_await session.begin_write();
  auto ride = db::find<db::Ride>(session, ride_id);
  if (!ride || ride->user_id != request.user_id) {
    throw RideFinalizationAccessError("ride does not exist for this user");
  }
  if (ride->finalization_operation_id) {
    if (operation_id == ride->finalization_operation_id) co_return false;
    if (operation_id) throw RideFinalizationConflictError("ride was finalized by a different operation");
  }
  const bool ended = ride->status == status_text(RideStatus::Ended);
  if (ended && !operation_id && !request.final_snapshot) co_return false;

  auto existing = db::find<db::RideSummary>(session, ride_id);
  auto samples = store_.read_all(ride_id);
  const auto first_pass = compute_ride_summary(samples);

  double stored_distance = std::max(first_pass.distance_ridden_m, clean(request.total_distance_m));
  double stored_elevation = std::max(first_pass.elevation_gain_m, clean(request.total_elevation_m));
  for (const auto& sample : samples) {
    stored_distance = std::max(stored_distance, clean(sample.distance_ridden_m));
    stored_elevation = std::max(stored_elevation, clean(sample.elevation_gain_m));
  }
  if (existing) {
    stored_distance = std::max(stored_distance, clean(existing->distance_ridden_m));
    stored_elevation = std::max(stored_elevation, clean(existing->elevation_gain_m));
  }
  double final_distance = stored_distance;
  double final_elevation = stored_elevation;

  if (const auto& last = request.final_snapshot) {
    const bool already_logged = std::any_of(samples.begin(), samples.end(), [&](const RideSample& sample) {
      return sample.operation_id.has_value() && sample.operation_id == operation_id;
    });
    if (!already_logged) {
      const auto distance = advance_total(stored_distance, last->distance_ridden_m, last->distance_delta_m);
      const auto elevation = advance_total(stored_elevation, last->elevation_gain_m, last->elevation_gain_delta_m);
      const std::int64_t t_ms = samples.empty()
                                    ? static_cast<std::int64_t>(std::max(0.0, ride->duration_s) * 1000.0)
                                    : samples.back().t_ms + 1;
      auto sample = sample_from_snapshot(*last, t_ms, distance, elevation, operation_id);
      bool written = true;
      if (operation_id) {
        written = store_.append_once(ride_id, sample, *operation_id);
      } else {
        store_.append(ride_id, std::span<const RideSample>(&sample, 1));
      }
      if (written) samples.push_back(std::move(sample));
      final_distance = distance.total;
      final_elevation = elevation.total;
    }
  }

  const auto stats = compute_ride_summary(samples, final_distance, final_elevation);
  auto row = summary_row(ride_id, stats, request.reason);
  if (existing) {
    db::update_record(session, row,
                      {"distance_ridden_m", "moving_time_s", "total_time_s", "avg_speed_mps", "max_speed_mps",
                       "avg_power_w", "max_power_w", "np_w", "avg_hr", "max_hr", "calories", "elevation_gain_m",
                       "end_reason"});
  } else {
    db::insert(session, row);
  }

  if (!ended) {
    const auto now = iso_time::now();
    double duration = 0.0;
    if (request.duration_s) {
      duration = *request.duration_s;
    } else if (ride->started_at) {
      duration = std::chrono::duration<double>(now - *ride->started_at).count();
    }
    ride->ended_at = now;
    ride->duration_s = std::max(0.0, duration);
  }
  ride->status = status_text(RideStatus::Ended);
  if (operation_id) ride->finalization_operation_id = operation_id;
  if (ended) {
    db::update_record(session, *ride, {"status", "finalization_operation_id"});
  } else {
    db::update_record(session, *ride, {"ended_at", "duration_s", "status", "finalization_operation_id"});
  }
  // The database must never call a ride finalized while its last lines are only in the
  // page cache: a crash of the machine would lose samples that the summary counts.
  store_.sync(ride_id);
  session.commit();
  co_return true;
}

asio::awaitable<int> RideFinalizer::backfill_ride_summaries() {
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
      const auto samples = store_.read_all(ride.id);
      db::RideSummary row;
      if (samples.empty()) {
        row.ride_id = ride.id;
        row.end_reason = "backfill_nodata";
      } else {
        row = summary_row(ride.id, compute_ride_summary(samples), "backfill");
      }
      row.finalized_at = iso_time::now();
      co_await session.begin_write();
      db::insert(session, row);
      ++inserted;
    }
    if (inserted > 0) session.commit();
  }
  if (inserted > 0) kBackfillLog.info("ride_summary backfill: inserted %d rows", inserted);
  co_return inserted;
}

}  // namespace korvane::live
