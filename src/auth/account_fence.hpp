// Fencing accounts off from live riding while their rows are merged or deleted.
//
// Account recovery (Strava sign-in) and account deletion must not race with WebSocket work
// of the accounts they change. A fence revokes an account in the live ride engine: its
// live riders leave their routes and new WebSocket authentication and riding of the account
// are refused. Draining then closes the account's connections, waits until no WebSocket
// operation of it is running, and closes again (catching connections that authenticated
// meanwhile). Only then does the database work start.
//
// `LiveAccounts` is what this needs of live riding, seen from the accounts layer (which
// sits below it); the application implements it over the live ride engine, the connection
// manager and the WebSocket handler.
#pragma once

#include "common/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

// A live rider taken off its route by a revocation. `presence` is the engine's own record,
// handed back unchanged when the revocation is lifted.
struct RevokedRider {
  std::string ride_id;
  std::string route_id;
  std::string rider_id;
  std::shared_ptr<void> presence;
};

// A WebSocket connection closed because its account was fenced off.
struct ClosedConnection {
  std::string user_id;
  std::optional<std::string> route_id;
  std::optional<std::string> ride_id;
};

class LiveAccounts {
 public:
  virtual ~LiveAccounts() = default;

  // Marks the account revoked and returns the riders it removed; none when the account
  // is already revoked.
  virtual boost::asio::awaitable<std::optional<std::vector<RevokedRider>>> revoke_user(std::string user_id) = 0;
  // Lifts the mark and puts back the given riders that are not present again.
  virtual boost::asio::awaitable<void> restore_user(std::string user_id, std::vector<RevokedRider> riders) = 0;
  virtual boost::asio::awaitable<std::vector<ClosedConnection>> close_user_connections(std::string user_id) = 0;
  // Returns once no WebSocket operation of the account is running.
  virtual boost::asio::awaitable<void> wait_for_user_operations(std::string user_id) = 0;
  // Cancels the pending grace-period clean-up of a dropped rider's ride.
  virtual void cancel_ride_cleanup(const std::string& ride_id) = 0;
  virtual void invalidate_route_payload(const std::string& route_id) = 0;
  // Tells the route's room that the rider left the ride (the `rider_left` message).
  virtual void announce_rider_left(const std::string& route_id, const std::string& ride_id,
                                   const std::string& rider_id) = 0;
};

// "Account recovery is already in progress": an account of the recovery is already fenced
// off (its deletion or another recovery of it is running).
class RecoveryInProgressError : public std::runtime_error {
 public:
  RecoveryInProgressError() : std::runtime_error("Account recovery is already in progress") {}
};

// "Account recovery cannot run during an active ride".
class RecoveryDuringRideError : public std::runtime_error {
 public:
  RecoveryDuringRideError() : std::runtime_error("Account recovery cannot run during an active ride") {}
};

// The fences of one account recovery. Fences are taken and released in ascending account-id
// order, so two recoveries that share an account meet in the same order. Release is
// explicit (it awaits the engine); whoever takes fences releases them on every path.
class RecoveryFences {
 public:
  explicit RecoveryFences(LiveAccounts& live) : live_(live) {}
  RecoveryFences(const RecoveryFences&) = delete;
  RecoveryFences& operator=(const RecoveryFences&) = delete;

  // Revokes each account in ascending id order. An account already revoked fails with
  // RecoveryInProgressError, one that had live riders with RecoveryDuringRideError; either
  // way the fences taken so far are released with their riders (who return to their
  // routes) before the failure propagates.
  boost::asio::awaitable<void> take(std::vector<std::string> user_ids);

  // Lifts every fence, in ascending id order, giving back the riders each removed (none
  // after a successful take). A failed release is logged ("Failed to release recovery
  // guard for user %s", with its trace) and tried once more after yielding to other tasks
  // once. Returns the ids still failing, ascending. Releasing twice does nothing more.
  boost::asio::awaitable<std::vector<std::string>> release();

  bool holds_any() const { return !fenced_.empty(); }

 private:
  LiveAccounts& live_;
  std::vector<std::pair<std::string, std::vector<RevokedRider>>> fenced_;
};

// Releases the fences and logs the error "Failed to release recovery guards: %s" with the
// ids that could not be released.
boost::asio::awaitable<void> release_recovery_fences(RecoveryFences& fences);

// Closes the account's connections, waits for its running WebSocket operations, and closes
// its connections once more; returns every connection closed.
boost::asio::awaitable<std::vector<ClosedConnection>> drain_user_connections(LiveAccounts& live, std::string user_id);

}  // namespace korvane
