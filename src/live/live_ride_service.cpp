/*
 * Runs live rides on the event loop. A join opens a ride log, inserts the ride row and adds a
 * presence to the rider directory. Each snapshot is checked against sequence, log-size and rate
 * limits, appended to the log, applied to the presence and answered with the nearby riders. Ending
 * a ride removes the presence and passes totals to the finalizer, or lets the finalizer work from
 * stored data when no presence is live. Operations of one user are serialised by a per-user async
 * mutex. A background loop ends idle rides and syncs logs, and stop() waits for joins and
 * back-fills before ending every remaining ride.
 */
#include "live/live_ride_service.hpp"

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/off_loop.hpp"
#include "live/rider_directory.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace korvane::live {
namespace {

namespace asio = boost::asio;
const log::Logger kLog("cloud.services.live_ride_service");

// Undoes a finalizing mark however the operation ends.
class FinalizingMark {
 public:
  // A count rather than a flag, so overlapping finalizations of one ride, such as
  // finalize_ride_for_user and end_ride, keep it marked until both end. Because the entry is
  // erased at zero, finalizing_.contains() means at least one is still running.
  FinalizingMark(std::unordered_map<std::string, int>& counts, std::string ride_id)
      : counts_(counts), ride_id_(std::move(ride_id)) {
    ++counts_[ride_id_];
  }
  ~FinalizingMark() {
    auto it = counts_.find(ride_id_);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }
  FinalizingMark(const FinalizingMark&) = delete;
  FinalizingMark& operator=(const FinalizingMark&) = delete;

 private:
  std::unordered_map<std::string, int>& counts_;
  std::string ride_id_;
};

}  // namespace

// Only these states appear in nearby answers; dropped riders and any other client state are left
// out.
bool is_listed_state(std::string_view state) {
  return state == "riding" || state == "coasting" || state == "finished";
}

LiveRideService::LiveRideService(asio::any_io_executor executor, db::Database& database,
                                 ConnectionManager& connections, LiveSettings settings, RideStore& store,
                                 RouteMessageBuilder route_messages)
    : executor_(executor),
      database_(database),
      connections_(connections),
      settings_(settings),
      store_(store),
      routes_(database, std::move(route_messages)),
      finalizer_(database, store, &log_thread_),
      riders_(settings.nearby_radius_km),
      no_join_in_flight_(executor, true),
      no_backfill_in_flight_(executor, true),
      idle_timer_(settings_.clock, executor),
      idle_task_done_(executor, true) {}

LiveRideService::~LiveRideService() = default;

// The mutex is created on first use for a user. The destructor of UserLockGuard erases it again
// once it is free, so user_locks_ holds only users with an operation running or waiting.
asio::awaitable<LiveRideService::UserLockGuard> LiveRideService::lock_user(std::string user_id) {
  auto& lock = user_locks_[user_id];
  if (!lock) lock = std::make_unique<AsyncMutex>();
  auto guard = co_await lock->scoped_lock();
  co_return UserLockGuard(*this, std::move(user_id), std::move(guard));
}

// Erasing idle entries is also what lets ingest_snapshot_now treat a present entry as "someone
// holds or awaits this user's lock".
LiveRideService::UserLockGuard::~UserLockGuard() {
  if (!guard_.owns_lock()) return;  // moved from
  guard_.release();
  auto& locks = service_->user_locks_;
  // An unlock hands the lock straight to the next waiter, so a lock that is free now has
  // no one waiting either.
  if (auto it = locks.find(user_id_); it != locks.end() && !it->second->locked() && it->second->waiting() == 0) {
    locks.erase(it);
  }
}

class LiveRideService::JoinInFlight {
 public:
  // The first join in flight clears no_join_in_flight_ and the last one to finish sets it again;
  // stop() waits on that event.
  explicit JoinInFlight(LiveRideService& service) : service_(service) {
    if (service_.joins_in_flight_++ == 0) service_.no_join_in_flight_.clear();
  }
  ~JoinInFlight() {
    if (--service_.joins_in_flight_ == 0) service_.no_join_in_flight_.set();
  }
  JoinInFlight(const JoinInFlight&) = delete;
  JoinInFlight& operator=(const JoinInFlight&) = delete;

 private:
  LiveRideService& service_;
};

// ---------------------------------------------------------------------------------------
// Presence and snapshots

asio::awaitable<PresencePtr> LiveRideService::join_route(std::string route_id, std::string rider_id,
                                                         std::string name, double start_distance_m) {
  // The check comes before the join is counted. A join that passed it is counted before its first
  // await, so stop() waits for it and then ends its ride.
  if (stopping_) throw ServiceStoppingError();
  JoinInFlight in_flight(*this);
  auto guard = co_await lock_user(rider_id);
  if (is_user_revoked(rider_id)) throw RiderPermissionError();

  // The presence starts at the route's first point. A missing or non-numeric field gives 0.0, and
  // an empty or non-array points value leaves all five values at 0.0.
  const auto route = get_route_payload(route_id);
  double lat = 0.0, lng = 0.0, grade = 0.0, elevation = 0.0, bearing = 0.0;
  const auto& points = route->message["points"];
  if (points.is_array() && !points.empty()) {
    const auto& first = points.front();
    const auto number = [&first](const char* key) {
      auto it = first.find(key);
      return it != first.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    lat = number("lat");
    lng = number("lng");
    grade = number("grade_pct");
    elevation = number("elevation_m");
    bearing = number("bearing_deg");
  }

  db::Ride ride;
  ride.id = crypto::uuid4();
  ride.user_id = rider_id;
  ride.route_id = route_id;
  // The log first: on a disk that takes no writes no row is left "active" without one.
  try {
    store_.open(ride.id);
  } catch (const std::system_error& error) {
    storage_failed(error);
    throw RideStorageError(error.what());
  }
  // If the row cannot be written, the just-opened log file is removed and the original exception
  // is rethrown.
  try {
    auto session = database_.session();
    co_await session.begin_write();
    db::insert(session, ride);
    session.commit();
  } catch (...) {
    // The error_code overload keeps a failed removal from throwing over the database error.
    std::error_code ignored;
    std::filesystem::remove(store_.log_path(ride.id), ignored);
    throw;
  }

  auto presence = std::make_shared<RiderPresence>();
  presence->rider_id = rider_id;
  presence->name = bounded_rider_name(std::move(name));
  presence->route_id = route_id;
  presence->ride_id = ride.id;
  presence->lat = lat;
  presence->lng = lng;
  presence->bearing = bearing;
  presence->elevation_m = elevation;
  presence->grade_pct = grade;
  presence->distance_m = start_distance_m;
  // Both times start at the join, so the idle timeout counts from the join until the first
  // snapshot arrives.
  presence->joined_at = presence->last_snapshot_at = settings_.clock->now();
  riders_.add(presence);
  co_return presence;
}

// A given ride id is used only when it belongs to this rider and route. Otherwise the rider's
// presence on the route with the latest last_snapshot_at is chosen, and null is returned when
// there is none.
asio::awaitable<PresencePtr> LiveRideService::resume_route(std::string route_id, std::string rider_id,
                                                           std::string name, std::optional<std::string> ride_id) {
  auto guard = co_await lock_user(rider_id);
  if (is_user_revoked(rider_id)) throw RiderPermissionError();
  PresencePtr chosen;
  if (ride_id) {
    auto candidate = riders_.find(*ride_id);
    if (candidate && candidate->rider_id == rider_id && candidate->route_id == route_id) chosen = candidate;
  }
  if (!chosen) {
    for (const auto& presence : riders_.in_order()) {
      if (presence->rider_id != rider_id || presence->route_id != route_id) continue;
      if (!chosen || presence->last_snapshot_at > chosen->last_snapshot_at) chosen = presence;
    }
  }
  if (!chosen) co_return nullptr;
  chosen->name = bounded_rider_name(std::move(name));
  chosen->identity_changed();
  // A dropped rider is back in the joined state. Refreshing last_snapshot_at restarts its idle
  // clock.
  if (chosen->state == kDroppedState) chosen->state = kJoinedState;
  chosen->last_snapshot_at = settings_.clock->now();
  co_return chosen;
}

void LiveRideService::drop_rider(const std::string& ride_id) {
  if (auto presence = riders_.find(ride_id)) presence->state = kDroppedState;
}

// The first lookup only finds whose lock to take. After awaiting it, the ride is looked up again
// because it may have ended, or update_rider_identity may have given it to another user,
// meanwhile; in either case the snapshot is Passed.
asio::awaitable<SnapshotOutcome> LiveRideService::ingest_snapshot(std::string ride_id, RideSnapshotData values) {
  auto presence = riders_.find(ride_id);
  if (!presence) co_return SnapshotOutcome::Passed;
  // The sample always carries the presence's route, whatever route the snapshot named.
  values.route_id = presence->route_id;
  const auto rider_id = presence->rider_id;
  auto guard = co_await lock_user(rider_id);
  auto current = riders_.find(ride_id);
  if (!current || current->rider_id != rider_id) co_return SnapshotOutcome::Passed;
  co_return record_snapshot(current, values);
}

// A path that never awaits. nullopt means the snapshot was not handled because the rider's lock is
// held or awaited, so recording now could interleave with that operation.
std::optional<SnapshotOutcome> LiveRideService::ingest_snapshot_now(const std::string& ride_id,
                                                                    const RideSnapshotData& values) {
  const auto presence = riders_.find(ride_id);
  if (!presence) return SnapshotOutcome::Passed;
  if (user_locks_.contains(presence->rider_id)) return std::nullopt;
  return record_snapshot(presence, values);
}

// A limit of zero or less means no limit on that measure. For example, max_samples 0 with
// max_bytes 1000000 caps only the bytes.
bool LiveRideService::log_full(const RiderPresence& presence) const {
  const auto max_samples = settings_.ride_log_max_samples;
  const auto max_bytes = settings_.ride_log_max_bytes;
  return (max_samples > 0 && presence.log_samples >= max_samples) ||
         (max_bytes > 0 && presence.log_bytes >= static_cast<std::uint64_t>(max_bytes));
}

// The first failure is logged at once; further failures within storage_error_log_interval_s are
// only counted. With a 60 s interval and failures at 0, 10 and 70 s, lines are logged at 0 s
// (count 1) and 70 s (count 2).
void LiveRideService::storage_failed(const std::exception& error) {
  ++storage_failures_unreported_;
  const double now = settings_.clock->now();
  if (storage_failing_ && now - storage_reported_at_ < settings_.storage_error_log_interval_s) return;
  // A full disk fails every sample of every rider: one line per interval says it all.
  kLog.error("ride log write failed: %s (%d failed writes since the last report)", error.what(),
             storage_failures_unreported_);
  storage_failing_ = true;
  storage_reported_at_ = now;
  storage_failures_unreported_ = 0;
}

// Logs the recovery once and reports failures counted since the last line.
void LiveRideService::storage_works() {
  if (!storage_failing_) return;
  storage_failing_ = false;
  kLog.warning("ride log writes work again (%d failed writes since the last report)", storage_failures_unreported_);
  storage_failures_unreported_ = 0;
}

SnapshotOutcome LiveRideService::record_snapshot(const PresencePtr& presence, const RideSnapshotData& s) {
  // A presence that was erased or replaced while a caller awaited is stale, and its snapshot is
  // dropped.
  if (riders_.find(presence->ride_id) != presence) return SnapshotOutcome::Passed;
  // A duplicate or reordered sequence number is Passed before either limit is checked, so it uses
  // no rate token and is not counted as refused.
  if (s.seq <= presence->last_seq) return SnapshotOutcome::Passed;

  const double now = settings_.clock->now();
  // The log limit is checked before the rate bucket, so a snapshot refused for log size takes no
  // token.
  if (log_full(*presence)) {
    metrics_.refused_ride_log.inc();
    return SnapshotOutcome::LogFull;
  }
  if (!presence->snapshot_bucket.try_take(settings_.snapshot_limit, now)) {
    metrics_.refused_snapshot_rate.inc();
    return SnapshotOutcome::RateLimited;
  }
  const auto distance = advance_total(presence->distance_ridden_m, s.distance_ridden_m, s.distance_delta_m);
  const auto elevation = advance_total(presence->elevation_gain_m, s.elevation_gain_m, s.elevation_gain_delta_m);
  // Milliseconds since the join, truncated. For example, joined_at 1000.0 and now 1012.3456 give
  // 12345.
  const auto t_ms = static_cast<std::int64_t>((now - presence->joined_at) * 1000.0);
  fill_sample_from_snapshot(sample_, s, t_ms, distance, elevation, std::nullopt);
  try {
    // The new totals reach the presence only after the append succeeds, through apply_snapshot
    // below.
    presence->log_bytes += store_.append(presence->ride_id, std::span<const RideSample>(&sample_, 1));
  } catch (const std::system_error& error) {
    // Nothing was acknowledged: the presence stays as it was (last_seq included), so the
    // client's retry is recorded once the disk takes writes again.
    storage_failed(error);
    // The write failed, so the token is given back and the retry is not rate-limited for it.
    presence->snapshot_bucket.refund(settings_.snapshot_limit);
    return SnapshotOutcome::StorageFailed;
  }
  storage_works();
  metrics_.snapshots_stored.inc();
  ++presence->log_samples;
  apply_snapshot(*presence, s, now, distance.total, elevation.total);
  // The nearby answer goes to every connection of the rider, not only the one that sent the
  // snapshot.
  send_nearby(*presence);
  metrics_.snapshots_answered.inc();
  return SnapshotOutcome::Recorded;
}

// Takes neither the rate limit nor the log-size limit. With an operation id, append_once leaves
// written false when the log already holds that operation, so a repeated finalization does not
// store the sample twice.
asio::awaitable<void> LiveRideService::record_final_snapshot(PresencePtr presence, RideSnapshotData s,
                                                             std::optional<std::string> operation_id) {
  if (riders_.find(presence->ride_id) != presence || s.seq <= presence->last_seq) co_return;
  const double now = settings_.clock->now();
  const auto distance = advance_total(presence->distance_ridden_m, s.distance_ridden_m, s.distance_delta_m);
  const auto elevation = advance_total(presence->elevation_gain_m, s.elevation_gain_m, s.elevation_gain_delta_m);
  const auto t_ms = static_cast<std::int64_t>((now - presence->joined_at) * 1000.0);
  const RideSample sample = sample_from_snapshot(s, t_ms, distance, elevation, operation_id);
  const std::string ride_id = presence->ride_id;
  bool written = true;
  try {
    // Looking for the operation id reads the whole log: off the loop. The rider's lock is
    // held, so nothing of the rider's runs meanwhile.
    co_await run_off_loop(log_thread_, [&] {
      if (operation_id) {
        written = store_.append_once(ride_id, sample, *operation_id);
      } else {
        store_.append(ride_id, std::span<const RideSample>(&sample, 1));
      }
    });
  } catch (const std::system_error& error) {
    storage_failed(error);
    throw RideStorageError(error.what());
  }
  storage_works();
  if (written) metrics_.snapshots_stored.inc();
  // Also when the log held the operation already: the presence takes the final state.
  apply_snapshot(*presence, s, now, distance.total, elevation.total);
}

void LiveRideService::apply_snapshot(RiderPresence& presence, const RideSnapshotData& s, double now,
                                     double distance_ridden_m, double elevation_gain_m) {
  presence.last_seq = s.seq;
  presence.last_snapshot_at = now;
  presence.distance_m = s.distance_m;
  // Position is the only field changed through riders_ rather than set directly on the presence.
  riders_.move(presence, s.lat, s.lng);
  presence.bearing = s.bearing;
  presence.elevation_m = s.elevation_m;
  presence.v_mps = s.v_mps;
  presence.power_raw = s.power;
  presence.power_smoothed = s.power_smoothed;
  presence.cadence = s.cadence;
  presence.heart_rate = s.heart_rate;
  presence.grade_pct = s.grade_pct;
  presence.state = s.state;
  presence.distance_ridden_m = distance_ridden_m;
  presence.elevation_gain_m = elevation_gain_m;
}

template <class Visit>
void LiveRideService::for_each_nearby(const RiderPresence& presence, double radius_km, Visit&& visit) const {
  // The map holds one presence per ride id, so "another ride" is "another presence than the
  // map's one for this ride", a pointer comparison instead of reading both ride ids.
  const RiderPresence* const same_ride = riders_.find(presence.ride_id).get();
  riders_.nearby(
      presence.lat, presence.lng, radius_km,
      [same_ride, &presence](const RiderPresence& other) {
        // Excludes this ride itself, riders in unlisted states and every other ride of the same
        // rider.
        return &other != same_ride && is_listed_state(other.state) && other.rider_id != presence.rider_id;
      },
      visit);
}

std::vector<PresencePtr> LiveRideService::find_nearby_riders(const RiderPresence& presence, double radius_km) const {
  std::vector<PresencePtr> nearby;
  for_each_nearby(presence, radius_km,
                  [&](const RiderPresence& other) { nearby.push_back(riders_.find(other.ride_id)); });
  return nearby;
}

void LiveRideService::send_nearby(const RiderPresence& presence) {
  // The visitor is handed straight to the builder, so the nearby riders are written without first
  // being collected into a vector.
  auto message = nearby_answer_.build([&](auto&& visit) {
    for_each_nearby(presence, settings_.nearby_radius_km, visit);
  });
  connections_.send_text_to_user(presence.rider_id, std::move(message));
}

// Restarts the ride's clock, totals and log, and resets the counters that log_full() reads, so the
// log limits count from zero again. Returns null for a revoked user or a ride that is not this
// user's.
asio::awaitable<PresencePtr> LiveRideService::reset_ride_start(std::string ride_id, std::string user_id,
                                                               std::optional<double> distance_m) {
  auto guard = co_await lock_user(user_id);
  if (is_user_revoked(user_id)) co_return nullptr;
  auto presence = riders_.find(ride_id);
  if (!presence || presence->rider_id != user_id) co_return nullptr;
  presence->joined_at = presence->last_snapshot_at = settings_.clock->now();
  presence->distance_ridden_m = 0.0;
  presence->elevation_gain_m = 0.0;
  if (distance_m) presence->distance_m = *distance_m;
  store_.truncate(ride_id);
  presence->log_samples = 0;
  presence->log_bytes = 0;
  co_return presence;
}

asio::awaitable<std::optional<std::vector<PresencePtr>>> LiveRideService::revoke_user(std::string user_id) {
  auto guard = co_await lock_user(user_id);
  if (is_user_revoked(user_id)) co_return std::nullopt;
  // Marking the user revoked makes the later join, resume, end and put_back paths refuse or skip
  // this user.
  revoked_.insert(user_id);
  std::vector<PresencePtr> removed;
  // Iterates over a snapshot because erase changes riders_. The presences are removed and their
  // logs released without finalizing them.
  for (const auto& presence : riders_.snapshot()) {
    if (presence->rider_id == user_id) {
      removed.push_back(riders_.erase(presence->ride_id));
      store_.release(presence->ride_id);
    }
  }
  // The caller gets the removed presences so that restore_user_after_failed_deletion can put them
  // back.
  co_return removed;
}

asio::awaitable<void> LiveRideService::restore_user_after_failed_deletion(std::string user_id,
                                                                          std::vector<PresencePtr> presences) {
  auto guard = co_await lock_user(user_id);
  // Undoes revoke_user. A ride id that is live again in the meantime is not added a second time.
  revoked_.erase(user_id);
  for (const auto& presence : presences) {
    if (!riders_.contains(presence->ride_id)) riders_.add(presence);
  }
}

asio::awaitable<void> LiveRideService::update_rider_identity(std::string ride_id, std::string user_id,
                                                             std::string name) {
  // The presence changes first and the rides row follows. A ride that is no longer live still has
  // its row updated.
  if (auto presence = riders_.find(ride_id)) {
    presence->rider_id = user_id;
    presence->name = bounded_rider_name(std::move(name));
    presence->identity_changed();
  }
  auto session = database_.session();
  co_await session.begin_write();
  db::update(session, "rides", db::Changes().set("user_id", user_id), "id = ?", ride_id);
  session.commit();
}

PresencePtr LiveRideService::get_rider_by_user_id(const std::string& user_id) const {
  // Returns the first presence in directory order when the user has several rides.
  for (const auto& presence : riders_.in_order()) {
    if (presence->rider_id == user_id) return presence;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Queries

std::vector<LiveRiderEntry> LiveRideService::list_live_riders(const std::optional<std::string>& exclude_user_id) {
  std::vector<PresencePtr> presences;
  for (const auto& presence : riders_.in_order()) {
    if (!exclude_user_id || presence->rider_id != *exclude_user_id) presences.push_back(presence);
  }
  std::vector<std::string> route_ids;
  for (const auto& p : presences) route_ids.push_back(p->route_id);
  // One summaries call covers every listed route.
  const auto summaries = routes_.summaries(route_ids);

  std::vector<LiveRiderEntry> out;
  out.reserve(presences.size());
  for (const auto& p : presences) {
    const auto& route = summaries.at(p->route_id);
    double percent = 0.0;
    if (route.total_distance_m > 0.0) {
      // Progress is capped to the 0 to 100 range: 12000 m of a 10000 m route gives 100. A route
      // whose total is zero stays at 0.
      percent = std::clamp(p->distance_m / route.total_distance_m * 100.0, 0.0, 100.0);
    }
    out.push_back(LiveRiderEntry{.rider_id = p->rider_id,
                                 .name = p->name,
                                 .ride_id = p->ride_id,
                                 .route_id = p->route_id,
                                 .route_name = route.name,
                                 .route_total_distance_m = route.total_distance_m,
                                 .route_total_elevation_m = route.total_elevation_m,
                                 .distance_m = p->distance_m,
                                 .elevation_gain_m = p->elevation_gain_m,
                                 .progress_percent = percent,
                                 .state = p->state});
  }
  sort_live_riders(out);
  return out;
}

// ---------------------------------------------------------------------------------------
// Ending rides

bool LiveRideService::is_ride_active_or_finalizing(const std::string& ride_id) const {
  // A ride stays reported during finalization, because its presence is erased from riders_ before
  // finalization completes.
  return riders_.contains(ride_id) || finalizing_.contains(ride_id);
}

void LiveRideService::put_back(const PresencePtr& presence) {
  // Restores a presence after a failed finalization, unless the user was revoked or the ride was
  // added again in the meantime.
  if (is_user_revoked(presence->rider_id) || riders_.contains(presence->ride_id)) return;
  riders_.add(presence);
}

asio::awaitable<RideFinalizationResult> LiveRideService::finalize_ride_for_user(
    std::string user_id, std::string ride_id, std::string reason, std::optional<std::string> operation_id,
    std::optional<RideSnapshotData> final_snapshot) {
  // The mark is placed before the lock, so the ride counts as finalizing while it waits for the
  // user's lock.
  FinalizingMark mark(finalizing_, ride_id);
  auto guard = co_await lock_user(user_id);

  std::optional<db::Ride> ride;
  {
    auto session = database_.session();
    ride = db::find<db::Ride>(session, ride_id);
  }
  if (!ride || ride->user_id != user_id) throw RideFinalizationAccessError("ride does not exist for this user");
  // A finalized ride with the same operation id returns changed false, and a different operation
  // id is a conflict. A request without an id goes on to the finalizer.
  if (ride->finalization_operation_id) {
    if (operation_id == ride->finalization_operation_id) {
      co_return RideFinalizationResult{ride_id, ride->route_id, ride->finalization_operation_id, false};
    }
    if (operation_id) throw RideFinalizationConflictError("ride was finalized by a different operation");
  }
  if (final_snapshot && final_snapshot->route_id != ride->route_id) {
    throw RideFinalizationAccessError("final snapshot route does not match ride");
  }

  auto presence = riders_.find(ride_id);
  if (presence && presence->rider_id != user_id) {
    throw RideFinalizationAccessError("ride does not exist for this user");
  }
  bool changed = false;
  if (presence) {
    // The final snapshot is awaited, so the ride is looked up again before it is erased.
    if (final_snapshot) co_await record_final_snapshot(presence, *final_snapshot, operation_id);
    if (riders_.find(ride_id) == presence) {
      riders_.erase(ride_id);
      try {
        co_await finalize_live(presence, reason, operation_id);
      } catch (...) {
        put_back(presence);
        throw;
      }
      changed = true;
    } else {
      // The presence changed while awaiting, so the finalization goes through the stored-data path
      // below.
      presence.reset();
    }
  }
  if (!presence) {
    PersistedFinalization request{.user_id = user_id,
                                  .ride_id = ride_id,
                                  .reason = reason,
                                  .operation_id = operation_id,
                                  .final_snapshot = final_snapshot};
    changed = co_await finalize_counted(std::move(request));
  }
  // The result carries the caller's operation id, or else the one already stored on the ride.
  co_return RideFinalizationResult{ride_id, ride->route_id,
                                   operation_id ? operation_id : ride->finalization_operation_id, changed};
}

asio::awaitable<void> LiveRideService::leave_route(std::string ride_id) { co_await end_ride(ride_id, "disconnect"); }

asio::awaitable<void> LiveRideService::end_ride(std::string ride_id, std::string reason) {
  // As in ingest_snapshot, the lookup is repeated after the lock because the ride may have ended
  // while this call waited.
  auto presence = riders_.find(ride_id);
  if (!presence) co_return;
  auto guard = co_await lock_user(presence->rider_id);
  auto current = riders_.find(ride_id);
  if (!current) co_return;
  FinalizingMark mark(finalizing_, ride_id);
  // Erasing before finalizing makes snapshots that arrive meanwhile Passed. A revoked rider's
  // presence is only removed, not finalized.
  riders_.erase(ride_id);
  if (is_user_revoked(current->rider_id)) co_return;
  try {
    co_await finalize_live(current, reason, std::nullopt);
  } catch (...) {
    put_back(current);
    throw;
  }
}

asio::awaitable<void> LiveRideService::finalize_live(PresencePtr presence, std::string reason,
                                                     std::optional<std::string> operation_id) {
  PersistedFinalization request{.user_id = presence->rider_id,
                                .ride_id = presence->ride_id,
                                .reason = std::move(reason),
                                .operation_id = std::move(operation_id),
                                .total_distance_m = presence->distance_ridden_m,
                                .total_elevation_m = presence->elevation_gain_m,
                                .duration_s = std::max(0.0, settings_.clock->now() - presence->joined_at)};
  co_await finalize_counted(std::move(request));
}

asio::awaitable<bool> LiveRideService::finalize_counted(PersistedFinalization request) {
  // Timed with the steady clock directly, so the histogram measures real time even when a manual
  // LiveClock is in use.
  const auto started = std::chrono::steady_clock::now();
  const std::string reason = request.reason;
  const bool changed = co_await finalizer_.finalize(std::move(request));
  // A request that found nothing to do (a repeated end) ended no ride.
  if (changed) {
    metrics_.count_finalization(reason,
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  co_return changed;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void LiveRideService::start() {
  store_.ensure_dir();
  running_ = true;
  // A second start() spawns no second loop. idle_task_done_ is cleared before the spawn so that
  // stop() waits for this loop.
  if (idle_task_running_) return;
  idle_task_running_ = true;
  idle_task_done_.clear();
  asio::co_spawn(executor_, idle_loop(), [this](std::exception_ptr error) {
    idle_task_running_ = false;
    idle_task_done_.set();
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        // operation_aborted is not logged as an unexpected stop.
        if (e.code() == asio::error::operation_aborted) return;
        kLog.exception("live ride checkpoint task stopped unexpectedly");
      } catch (...) {
        kLog.exception("live ride checkpoint task stopped unexpectedly");
      }
    }
  });
}

asio::awaitable<void> LiveRideService::idle_loop() {
  while (running_) {
    idle_timer_.expires_after(settings_.checkpoint_interval_s);
    // A cancelled wait, as from stop(), or running_ being cleared ends the loop.
    if (!co_await idle_timer_.wait() || !running_) co_return;
    const double now = settings_.clock->now();
    for (const auto& presence : riders_.snapshot()) {
      const double idle_for = now - presence->last_snapshot_at;
      // Only strictly longer idling ends a ride. With a 300 s timeout and the last snapshot at
      // 1000, the ride ends at now 1301 but not at 1300.
      if (idle_for <= settings_.ride_idle_timeout_s) continue;
      kLog.info("idle timeout: rider_id=%s ride_id=%s idle_for_s=%.1f timeout_s=%.1f", presence->rider_id,
                presence->ride_id, idle_for, settings_.ride_idle_timeout_s);
      try {
        co_await end_ride(presence->ride_id, "idle_timeout");
      } catch (...) {
        kLog.exception("idle timeout cleanup failed: rider_id=%s ride_id=%s", presence->rider_id, presence->ride_id);
      }
    }
    try {
      co_await sync_logs();
    } catch (...) {
      kLog.exception("ride log sync failed");
    }
  }
}

asio::awaitable<std::size_t> LiveRideService::sync_logs() {
  // Runs sync_pending on sync_thread_ and posts the result back to the loop. An exception travels
  // as exception_ptr, which use_awaitable rethrows in this coroutine.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::size_t)>(
      [this](auto handler) {
        // The work guard keeps the event loop running until the answer is back on it.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler, executor_));
        asio::post(sync_thread_, [this, handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr failure;
          std::size_t synced = 0;
          try {
            synced = store_.sync_pending();
          } catch (...) {
            failure = std::current_exception();
          }
          auto loop = work.get_executor();
          asio::post(loop, [handler = std::move(handler), failure, synced]() mutable {
            std::move(handler)(failure, synced);
          });
          // The guard is released only after the handler is posted, so the loop cannot run out of
          // work before the answer reaches it.
          work.reset();
        });
      },
      asio::use_awaitable);
}

asio::awaitable<int> LiveRideService::backfill_ride_summaries() {
  // stop() waits for it; it ends between two rides once the service stops.
  if (backfills_in_flight_++ == 0) no_backfill_in_flight_.clear();
  struct Done {
    LiveRideService& service;
    ~Done() {
      if (--service.backfills_in_flight_ == 0) service.no_backfill_in_flight_.set();
    }
  } done{*this};
  // The finalizer reads stopping_ through this lambda to stop between two rides.
  co_return co_await finalizer_.backfill_ride_summaries([this] { return stopping_; });
}

asio::awaitable<void> LiveRideService::stop() {
  running_ = false;
  stopping_ = true;
  // Joins that began before the stop finish first, so that their rides are ended below;
  // a back-fill under way ends with the ride it is at.
  co_await no_join_in_flight_.wait();
  co_await no_backfill_in_flight_.wait();
  std::exception_ptr failure;
  try {
    // An end_ride that throws stops the loop, so rides after it in the snapshot are not ended. The
    // first failure is kept and rethrown only after the idle task has stopped.
    for (const auto& presence : riders_.snapshot()) co_await end_ride(presence->ride_id, "shutdown");
  } catch (...) {
    failure = std::current_exception();
  }
  // The idle-timeout task ends in every case: a failed shut-down must leave no task behind
  // that refers to this service.
  idle_timer_.cancel();
  if (idle_task_running_) co_await idle_task_done_.wait();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvane::live
