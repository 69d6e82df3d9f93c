// The live view of every rider on every route: presences, snapshots and the nearby answers,
// the ends of rides, revocation of accounts being deleted or merged, and the idle-timeout
// task. Route messages and summaries come from a RouteCache, the database side of ending a
// ride from a RideFinalizer, the answer text from NearbyAnswer.
//
// Starting, resuming, recording, resetting, revoking and finalizing rides of one user
// never interleave: each holds that user's operation lock (an AsyncMutex per user, kept
// while anyone holds or waits for it, so that a stream of short visits leaves nothing
// behind). The riders map itself needs no lock: every piece of code that reads or
// changes it runs without awaiting, so on the one event-loop thread it is atomic.
//
// Coroutines take their arguments by value (docs/architecture.md#coroutine-rules).
//
// A ride ends by an explicit end request (durable when it carries an operation id and a
// final snapshot: repeated requests take effect once), by removal (leave, route switch,
// grace expiry, idle timeout, shut-down), and is then summarised from its sample log in
// one transaction. The idle-timeout task ends rides that sent no snapshot for
// ride_idle_timeout_s, checking every checkpoint_interval_s, and then syncs the ride logs
// written since its last round to the disk (on a thread of its own).
//
// Once stop() has begun, join_route refuses new rides (ServiceStoppingError); stop() waits
// for the joins already under way and ends their rides with the others, so no ride is
// left "active" by a join that raced the shut-down.
#pragma once

#include "common/async.hpp"
#include "db/database.hpp"
#include "db/records.hpp"
#include "live/connection_manager.hpp"
#include "live/live_clock.hpp"
#include "live/live_metrics.hpp"
#include "live/live_settings.hpp"
#include "live/nearby_answer.hpp"
#include "live/protocol.hpp"
#include "live/ride_finalizer.hpp"
#include "live/rider_presence.hpp"
#include "live/route_cache.hpp"
#include "storage/ride_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvane::live {

// The user's account is being deleted or merged (or was deleted during this run).
class RiderPermissionError : public std::runtime_error {
 public:
  RiderPermissionError() : std::runtime_error("Account has been deleted") {}
};

// The service is stopping: no new ride starts.
class ServiceStoppingError : public std::runtime_error {
 public:
  ServiceStoppingError() : std::runtime_error("the server is shutting down") {}
};

// What became of one live snapshot.
enum class SnapshotOutcome {
  Recorded,       // written to the log and answered with nearby_riders
  Passed,         // the ride is not live, or its seq is not above the last one: dropped, no answer
  RateLimited,    // over the ride's snapshot rate: neither stored nor answered
  LogFull,        // the ride's log is at its cap: not stored; the ride is to end ("log_limit")
  StorageFailed,  // the log could not be written: neither stored nor answered
};

// A presence's state while its connection is gone, and the state of a new or resumed one.
inline constexpr std::string_view kDroppedState = "dropped";
inline constexpr std::string_view kJoinedState = "coasting";
// Whether a rider in this state is listed in others' nearby answers.
bool is_listed_state(std::string_view state);

class LiveRideService {
 public:
  LiveRideService(boost::asio::any_io_executor executor, db::Database& database, ConnectionManager& connections,
                  LiveSettings settings, RideStore& store, RouteMessageBuilder route_messages);
  ~LiveRideService();

  // Presence and snapshots.
  boost::asio::awaitable<PresencePtr> join_route(std::string route_id, std::string rider_id,
                                                 std::string name, double start_distance_m = 0.0);
  boost::asio::awaitable<PresencePtr> resume_route(std::string route_id, std::string rider_id,
                                                   std::string name, std::optional<std::string> ride_id);
  void drop_rider(const std::string& ride_id);
  // A live snapshot: checked against the ride's rate and log cap, written, and answered with
  // nearby_riders. A failed write is recorded as a failing disk (logged once per
  // storage_error_log_interval_s) and given as StorageFailed.
  boost::asio::awaitable<SnapshotOutcome> ingest_snapshot(std::string ride_id, RideSnapshotData values);
  // The usual case of ingest_snapshot without a wait or a copy: when no other message of the
  // rider holds the rider's lock, the snapshot is handled at once (recording never waits,
  // so it cannot interleave with anything). No value when the lock is held: nothing was
  // done, and ingest_snapshot queues behind the holder.
  std::optional<SnapshotOutcome> ingest_snapshot_now(const std::string& ride_id, const RideSnapshotData& values);
  boost::asio::awaitable<PresencePtr> reset_ride_start(std::string ride_id, std::string user_id,
                                                       std::optional<double> distance_m);
  boost::asio::awaitable<std::optional<std::vector<PresencePtr>>> revoke_user(std::string user_id);
  boost::asio::awaitable<void> restore_user_after_failed_deletion(std::string user_id,
                                                                  std::vector<PresencePtr> presences);
  boost::asio::awaitable<void> update_rider_identity(std::string ride_id, std::string user_id,
                                                     std::string name);

  // Routes.
  std::shared_ptr<const RouteMessage> get_route_payload(const std::string& route_id) {
    return routes_.route_message(route_id);
  }
  void invalidate_route_payload(const std::string& route_id) { routes_.invalidate(route_id); }
  std::map<std::string, RouteSummary> get_route_summaries(const std::vector<std::string>& route_ids) {
    return routes_.summaries(route_ids);
  }
  bool route_exists(const std::string& route_id) { return routes_.route_exists(route_id); }

  // Queries.
  // Every live rider (but those of `exclude_user_id`), by route name and rider name.
  std::vector<LiveRiderEntry> list_live_riders(const std::optional<std::string>& exclude_user_id = std::nullopt);
  std::vector<PresencePtr> get_all_riders() const { return riders_.snapshot(); }
  PresencePtr get_rider_by_user_id(const std::string& user_id) const;
  bool is_user_revoked(const std::string& user_id) const { return revoked_.contains(user_id); }
  std::vector<PresencePtr> find_nearby_riders(const RiderPresence& presence, double radius_km) const;

  // Ending rides.
  boost::asio::awaitable<RideFinalizationResult> finalize_ride_for_user(
      std::string user_id, std::string ride_id, std::string reason,
      std::optional<std::string> operation_id, std::optional<RideSnapshotData> final_snapshot);
  boost::asio::awaitable<void> leave_route(std::string ride_id);
  boost::asio::awaitable<void> end_ride(std::string ride_id, std::string reason);
  bool is_ride_active_or_finalizing(const std::string& ride_id) const;

  void start();
  boost::asio::awaitable<void> stop();

  // Adds the missing ride_summary rows of ended rides; returns the number added. Rides a
  // crash left "active" stay so until their client's durable end_ride names them.
  // Start-up runs it beside serving (its logs are read on the log thread); stop() waits
  // for it.
  boost::asio::awaitable<int> backfill_ride_summaries();

  // Whether the last write of a ride log failed (a full disk): no write has worked since.
  bool storage_failing() const { return storage_failing_; }

  // Users whose operation lock is held or awaited.
  std::size_t user_lock_count() const { return user_locks_.size(); }

  // What live riding has counted since start (the WebSocket handler records into it too).
  LiveMetrics& metrics() { return metrics_; }
  const LiveMetrics& metrics() const { return metrics_; }

 private:
  // A user's operation lock, held until destroyed; the lock is then forgotten when
  // nobody else holds or waits for it.
  class UserLockGuard {
   public:
    UserLockGuard(LiveRideService& service, std::string user_id, AsyncLockGuard guard)
        : service_(&service), user_id_(std::move(user_id)), guard_(std::move(guard)) {}
    UserLockGuard(UserLockGuard&&) noexcept = default;
    UserLockGuard& operator=(UserLockGuard&&) = delete;
    ~UserLockGuard();

   private:
    LiveRideService* service_;
    std::string user_id_;
    AsyncLockGuard guard_;
  };
  // Counts a join as under way for as long as it lives; stop() waits for none.
  class JoinInFlight;

  boost::asio::awaitable<UserLockGuard> lock_user(std::string user_id);
  // A rider's snapshot: limited, written, answered.
  SnapshotOutcome record_snapshot(const PresencePtr& presence, const RideSnapshotData& snapshot);
  // The final snapshot of an end request: never held back, written once under its
  // operation id (on the log thread: finding the id reads the log), not answered;
  // RideStorageError when it cannot be written.
  boost::asio::awaitable<void> record_final_snapshot(PresencePtr presence, RideSnapshotData snapshot,
                                                     std::optional<std::string> operation_id);
  void apply_snapshot(RiderPresence& presence, const RideSnapshotData& snapshot, double now, double distance_ridden_m,
                      double elevation_gain_m);
  bool log_full(const RiderPresence& presence) const;
  void storage_failed(const std::exception& error);
  void storage_works();
  void send_nearby(const RiderPresence& presence);
  template <class Visit>
  void for_each_nearby(const RiderPresence& presence, double radius_km, Visit&& visit) const;
  boost::asio::awaitable<void> finalize_live(PresencePtr presence, std::string reason,
                                             std::optional<std::string> operation_id);
  // The finalizer's finalize, counted by end reason and timed.
  boost::asio::awaitable<bool> finalize_counted(PersistedFinalization request);
  void put_back(const PresencePtr& presence);
  boost::asio::awaitable<void> idle_loop();
  // Syncs the logs written since the last checkpoint on the sync thread: the calling
  // coroutine waits for the disk, the event loop does not.
  boost::asio::awaitable<std::size_t> sync_logs();

  boost::asio::any_io_executor executor_;
  db::Database& database_;
  ConnectionManager& connections_;
  const LiveSettings settings_;
  RideStore& store_;
  RouteCache routes_;
  // Reads and summarises ride logs for the finalizations and the back-fill, so that a
  // long log never stalls the riders' answers.
  boost::asio::thread_pool log_thread_{1};
  RideFinalizer finalizer_;
  NearbyAnswer nearby_answer_;
  RideSample sample_;  // the sample being recorded, kept so that its texts keep their capacity
  LiveMetrics metrics_;

  RidersMap riders_;
  std::unordered_map<std::string, std::unique_ptr<AsyncMutex>> user_locks_;
  std::unordered_set<std::string> revoked_;
  std::unordered_map<std::string, int> finalizing_;

  // A failing disk: reported once per interval, and once more when writes work again.
  bool storage_failing_ = false;
  double storage_reported_at_ = 0.0;
  std::int64_t storage_failures_unreported_ = 0;

  bool running_ = false;
  bool stopping_ = false;
  int joins_in_flight_ = 0;
  AsyncEvent no_join_in_flight_;
  int backfills_in_flight_ = 0;
  AsyncEvent no_backfill_in_flight_;
  bool idle_task_running_ = false;
  LiveTimer idle_timer_;
  AsyncEvent idle_task_done_;
  boost::asio::thread_pool sync_thread_{1};
};

}  // namespace korvane::live
