// The live view of every rider on every route, and the end of every ride.
//
// Starting, resuming, recording, resetting, revoking and finalizing rides of one user
// never interleave: each holds that user's operation lock (an AsyncMutex per user, kept
// for the run). The riders map itself needs no lock: every piece of code that reads or
// changes it runs without awaiting, so on the one event-loop thread it is atomic.
//
// Coroutines take their arguments by value: they may run after the caller's temporaries
// are gone.
//
// A ride ends by an explicit end request (durable when it carries an operation id and a
// final snapshot: repeated requests take effect once), by removal (leave, route switch,
// grace expiry, idle timeout, shut-down), and is then summarised from its sample log in
// one transaction. The idle-timeout task ends rides that sent no snapshot for
// ride_idle_timeout_s, checking every checkpoint_interval_s.
#pragma once

#include "app/settings.hpp"
#include "common/async.hpp"
#include "db/database.hpp"
#include "db/records.hpp"
#include "live/connection_manager.hpp"
#include "live/protocol.hpp"
#include "live/rider_presence.hpp"
#include "storage/ride_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

struct RideFinalizationResult {
  std::string ride_id;
  std::string route_id;
  std::optional<std::string> operation_id;
  bool changed = false;
};

struct RouteSummary {
  std::string route_id;
  std::string name;
  double total_distance_m = 0.0;
  double total_elevation_m = 0.0;
};

// Builds the route message ({"type": "route", "route_id", "points"}) of a stored route.
using RouteMessageBuilder = std::function<Json(db::Session&, const db::Route&)>;

// The cached route message of one route, also in its wire form.
struct RouteMessage {
  Json message;
  std::string text;
};

class LiveRideService {
 public:
  LiveRideService(boost::asio::any_io_executor executor, db::Database& database, ConnectionManager& connections,
                  const Settings& settings, RouteMessageBuilder route_messages);
  ~LiveRideService();

  // Presence and snapshots.
  boost::asio::awaitable<PresencePtr> join_route(std::string route_id, std::string rider_id,
                                                 std::string name, double start_distance_m = 0.0);
  boost::asio::awaitable<PresencePtr> resume_route(std::string route_id, std::string rider_id,
                                                   std::string name, std::optional<std::string> ride_id);
  void drop_rider(const std::string& ride_id);
  boost::asio::awaitable<PresencePtr> ingest_snapshot(std::string ride_id, RideSnapshotData values);
  boost::asio::awaitable<PresencePtr> reset_ride_start(std::string ride_id, std::string user_id,
                                                       std::optional<double> distance_m);
  boost::asio::awaitable<std::optional<std::vector<PresencePtr>>> revoke_user(std::string user_id);
  boost::asio::awaitable<void> restore_user_after_failed_deletion(std::string user_id,
                                                                  std::vector<PresencePtr> presences);
  boost::asio::awaitable<void> update_rider_identity(std::string ride_id, std::string user_id,
                                                     std::string name);

  // Routes.
  std::shared_ptr<const RouteMessage> get_route_payload(const std::string& route_id);
  void invalidate_route_payload(const std::string& route_id);
  std::map<std::string, RouteSummary> get_route_summaries(const std::vector<std::string>& route_ids);
  bool route_exists(const std::string& route_id);

  // Queries.
  Json list_live_riders(const std::optional<std::string>& exclude_user_id = std::nullopt);
  std::vector<PresencePtr> get_all_riders() const { return riders_.snapshot(); }
  PresencePtr get_rider_by_user_id(const std::string& user_id) const;
  bool is_user_revoked(const std::string& user_id) const { return revoked_.contains(user_id); }
  std::vector<PresencePtr> find_nearby_riders(const RiderPresence& presence, double radius_km) const;
  static Json nearby_rider_json(const RiderPresence& presence);
  // json_text::ws(nearby_rider_json(presence)), kept with the presence and made again only
  // when a value it shows changed: a rider's entry goes into every neighbour's answer.
  static const std::string& nearby_rider_text(const RiderPresence& presence);

  // Ending rides.
  boost::asio::awaitable<RideFinalizationResult> finalize_ride_for_user(
      std::string user_id, std::string ride_id, std::string reason,
      std::optional<std::string> operation_id, std::optional<RideSnapshotData> final_snapshot);
  boost::asio::awaitable<void> leave_route(std::string ride_id);
  boost::asio::awaitable<void> end_ride(std::string ride_id, std::string reason);
  bool is_ride_active_or_finalizing(const std::string& ride_id) const;

  void start();
  boost::asio::awaitable<void> stop();

  // Adds the missing ride_summary rows of ended rides; returns the number added.
  static boost::asio::awaitable<int> backfill_ride_summaries(db::Database& database, const RideStore& store);

  const RideStore& ride_store() const { return store_; }

 private:
  AsyncMutex& user_lock(const std::string& user_id);
  PresencePtr record_snapshot(const PresencePtr& presence, const RideSnapshotData& snapshot,
                              const std::optional<std::string>& operation_id, bool answer);
  void send_nearby(const RiderPresence& presence);
  template <class Visit>
  void for_each_nearby(const RiderPresence& presence, double radius_km, Visit&& visit) const;
  boost::asio::awaitable<void> finalize_live(PresencePtr presence, std::string reason,
                                             std::optional<std::string> operation_id);
  boost::asio::awaitable<bool> finalize_persisted(std::string user_id, std::string ride_id,
                                                  std::string reason,
                                                  std::optional<std::string> operation_id,
                                                  std::optional<RideSnapshotData> final_snapshot,
                                                  std::optional<double> total_distance,
                                                  std::optional<double> total_elevation,
                                                  std::optional<double> duration_s);
  void put_back(const PresencePtr& presence);
  boost::asio::awaitable<void> idle_loop();
  void begin_finalizing(const std::string& ride_id) { ++finalizing_[ride_id]; }
  void end_finalizing(const std::string& ride_id);

  boost::asio::any_io_executor executor_;
  db::Database& database_;
  ConnectionManager& connections_;
  const Settings& settings_;
  RouteMessageBuilder route_messages_;
  RideStore store_;

  RidersMap riders_;
  std::size_t answer_size_hint_ = 0;  // size of the last nearby answer
  std::unordered_map<std::string, std::shared_ptr<const RouteMessage>> route_payloads_;
  std::unordered_map<std::string, RouteSummary> route_summaries_;
  std::unordered_map<std::string, std::unique_ptr<AsyncMutex>> user_locks_;
  std::unordered_set<std::string> revoked_;
  std::unordered_map<std::string, int> finalizing_;

  bool running_ = false;
  bool idle_task_running_ = false;
  boost::asio::steady_timer idle_timer_;
  AsyncEvent idle_task_done_;
};

// Advances a ride's cumulative total with a snapshot's cumulative value (or none) and its
// delta; returns the new total and the effective delta. Totals never go down.
struct TotalStep {
  double total = 0.0;
  double delta = 0.0;
};
TotalStep advance_total(double current, std::optional<double> cumulative, double delta);

}  // namespace korvane::live
