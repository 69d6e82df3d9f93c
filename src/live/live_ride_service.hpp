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
// Coroutines take their arguments by value: they may run after the caller's temporaries
// are gone.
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
  boost::asio::awaitable<PresencePtr> ingest_snapshot(std::string ride_id, RideSnapshotData values);
  // The usual case of ingest_snapshot without a wait or a copy: when no other message of the
  // rider holds the rider's lock, the snapshot is recorded at once (recording never waits,
  // so it cannot interleave with anything) and this answers true. False when the lock is
  // held: nothing was done, and ingest_snapshot queues behind the holder.
  bool ingest_snapshot_now(const std::string& ride_id, const RideSnapshotData& values);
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
  Json list_live_riders(const std::optional<std::string>& exclude_user_id = std::nullopt);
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

  // Adds the missing ride_summary rows of ended rides (start-up); returns the number added.
  // Rides a crash left "active" stay so until their client's durable end_ride names them.
  boost::asio::awaitable<int> backfill_ride_summaries() { return finalizer_.backfill_ride_summaries(); }

  // Users whose operation lock is held or awaited.
  std::size_t user_lock_count() const { return user_locks_.size(); }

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
  PresencePtr record_snapshot(const PresencePtr& presence, const RideSnapshotData& snapshot,
                              const std::optional<std::string>& operation_id, bool answer);
  void send_nearby(const RiderPresence& presence);
  template <class Visit>
  void for_each_nearby(const RiderPresence& presence, double radius_km, Visit&& visit) const;
  boost::asio::awaitable<void> finalize_live(PresencePtr presence, std::string reason,
                                             std::optional<std::string> operation_id);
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
  RideFinalizer finalizer_;
  NearbyAnswer nearby_answer_;
  RideSample sample_;  // the sample being recorded, kept so that its texts keep their capacity

  RidersMap riders_;
  std::unordered_map<std::string, std::unique_ptr<AsyncMutex>> user_locks_;
  std::unordered_set<std::string> revoked_;
  std::unordered_map<std::string, int> finalizing_;

  bool running_ = false;
  bool stopping_ = false;
  int joins_in_flight_ = 0;
  AsyncEvent no_join_in_flight_;
  bool idle_task_running_ = false;
  boost::asio::steady_timer idle_timer_;
  AsyncEvent idle_task_done_;
  boost::asio::thread_pool sync_thread_{1};
};

}  // namespace korvane::live
