/*
 * Finds the active rides whose last activity lies before a cut-off and ends them one by one
 * through RideFinalizer, collecting a report. Last activity is the later of the ride's started_at
 * and the modification time of its log in the ride store. end_stale_rides reads the list in a
 * session released before any ride is finalized, then finalizes the rides in order. It counts
 * ended, skipped and failed rides and calls the optional progress callback after each.
 */
#include "live/stale_rides.hpp"

#include "common/log.hpp"
#include "db/records.hpp"
#include "live/ride_finalizer.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace korvane::live {
namespace {

namespace asio = boost::asio;
const log::Logger kLog("cloud.services.stale_rides");

// When the ride's log last changed; none without a log.
std::optional<UtcTime> log_changed_at(const RideStore& store, const std::string& ride_id) {
  // The error_code overload makes a missing log yield nullopt instead of throwing. The file-clock
  // time is converted to system time and cut to microseconds so that it compares with UtcTime.
  std::error_code error;
  const auto changed = std::filesystem::last_write_time(store.log_path(ride_id), error);
  if (error) return std::nullopt;
  return std::chrono::time_point_cast<Microseconds>(std::chrono::file_clock::to_sys(changed));
}

}  // namespace

Json StaleRidesReport::as_dict() const {
  Json out = Json::object();
  out["cutoff"] = iso_time::format(cutoff, true);
  out["stale"] = stale;
  out["ended"] = ended.size();
  out["skipped"] = skipped;
  out["failed"] = errors.size();
  out["rides"] = ended;
  out["errors"] = errors;
  return out;
}

std::vector<StaleRide> find_stale_rides(db::Session& db, const RideStore& store, UtcTime cutoff) {
  std::vector<StaleRide> stale;
  const auto active = db::select<db::Ride>(db, "WHERE status = ? ORDER BY started_at, id",
                                           status_text(RideStatus::Active));
  for (const auto& ride : active) {
    // A ride without started_at starts from a default-constructed UtcTime, so with no log either
    // it is stale for any later cut-off.
    UtcTime last = ride.started_at.value_or(UtcTime{});
    if (const auto changed = log_changed_at(store, ride.id)) last = std::max(last, *changed);
    if (last < cutoff) stale.push_back(StaleRide{ride.id, ride.user_id, last});
  }
  // The query orders by started_at, id. The stable sort reorders by last activity and keeps that
  // query order among equal times.
  std::stable_sort(stale.begin(), stale.end(),
                   [](const StaleRide& a, const StaleRide& b) { return a.last_activity < b.last_activity; });
  return stale;
}

asio::awaitable<StaleRidesReport> end_stale_rides(db::Database& database, RideStore& store, UtcTime cutoff,
                                                  StaleRideProgress progress) {
  StaleRidesReport report;
  report.cutoff = cutoff;
  std::vector<StaleRide> stale;
  {
    // The reading session ends with this block, before the finalizer, which is given the database
    // itself, starts.
    auto session = database.session();
    stale = find_stale_rides(session, store, cutoff);
  }
  report.stale = stale.size();
  RideFinalizer finalizer(database, store);
  for (std::size_t i = 0; i < stale.size(); ++i) {
    const StaleRide& ride = stale[i];
    std::string_view outcome = "ended";
    try {
      const auto last = store.read_last(ride.ride_id);
      // Duration is the last sample's t_ms in seconds, floored at 0: e.g. 5400000 ms gives 5400 s.
      // With no sample it is 0.
      PersistedFinalization request{
          .user_id = ride.user_id,
          .ride_id = ride.ride_id,
          .reason = std::string(kStaleEndReason),
          .duration_s = last ? std::max(0.0, static_cast<double>(last->t_ms) / 1000.0) : 0.0,
      };
      // False: the rider's own end request (or another run) ended it meanwhile.
      if (co_await finalizer.finalize(std::move(request))) {
        report.ended.push_back(ride.ride_id);
        kLog.info("stale ride ended: ride_id=%s user_id=%s", ride.ride_id, ride.user_id);
      } else {
        outcome = "skipped";
        ++report.skipped;
      }
    } catch (const RideFinalizationAccessError&) {
      // Deleted with its account, or moved to another account by a merge, meanwhile.
      outcome = "skipped";
      ++report.skipped;
    } catch (const std::exception& error) {
      // Any other error marks only this ride as failed; the loop goes on with the next.
      outcome = "failed";
      report.errors.push_back(ride.ride_id + ": " + error.what());
      kLog.exception("stale ride could not be ended: ride_id=%s", ride.ride_id);
    }
    // The index passed is 1-based, e.g. 3 of 7 after the third ride.
    if (progress) progress(i + 1, stale.size(), ride, outcome);
  }
  co_return report;
}

}  // namespace korvane::live
