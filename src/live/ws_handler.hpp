// The conversation of every /ws connection: registration, authentication, joining and
// leaving routes, snapshots and end requests, analytics events, and the reconnect grace
// period that keeps a closed connection's ride alive so that the client can resume it.
//
// Messages of one connection are handled one at a time; everything sent in answer is
// queued before the next message is read. Per user, the handler counts the messages being
// handled so that account deletion and merging can wait for them (wait_for_user_operations).
// The handler's maps are changed only between awaits, so they need no lock.
#pragma once

#include "auth/tokens.hpp"
#include "common/async.hpp"
#include "db/database.hpp"
#include "live/connection_manager.hpp"
#include "live/live_ride_service.hpp"
#include "live/live_settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include <memory>
#include <string>
#include <unordered_map>

namespace korvane::live {

// Why a connection's `auth` message is refused (answered auth_failed).
enum class AuthRefusal { MissingToken, InvalidToken, MissingSubject, UnknownUser, StaleToken, AccountFenced };

class WebSocketHandler {
 public:
  WebSocketHandler(boost::asio::any_io_executor executor, db::Database& database, ConnectionManager& connections,
                   LiveRideService& rides, LiveSettings settings, TokenSettings tokens);

  // Runs one connection from accept to close.
  boost::asio::awaitable<void> handle(std::shared_ptr<http::WebSocket> websocket);
  // Returns once no message of the user is being handled.
  boost::asio::awaitable<void> wait_for_user_operations(std::string user_id);
  // Cancels the ride's pending grace expiry, if any.
  void cancel_ride_cleanup(const std::string& ride_id);
  // Shut-down: cancels every grace timer; closed connections schedule no new ones.
  void stop();

  int active_user_operations(const std::string& user_id) const;
  // Users with a signed-in connection or a message being handled; forgotten after both.
  std::size_t tracked_users() const { return activities_.size(); }
  bool has_grace_timer(const std::string& ride_id) const { return grace_timers_.contains(ride_id); }

 private:
  class UserOperation;

  // A user's messages being handled, shared by the user's signed-in connections: found once
  // when a connection signs in, not per message.
  struct UserActivity {
    std::string user_id;
    int operations = 0;
    std::shared_ptr<AsyncEvent> idle;  // made when someone waits; set when operations reach 0
  };
  using ActivityPtr = std::shared_ptr<UserActivity>;
  ActivityPtr activity_of(const std::string& user_id);
  // Drops one holder; the user is forgotten when it was the last.
  void release_activity(ActivityPtr& activity);

  // `arrived`: when the message was read from the connection.
  boost::asio::awaitable<void> dispatch(const ContextPtr& context, const Json& message, const std::string& type,
                                        std::chrono::steady_clock::time_point arrived);
  boost::asio::awaitable<void> handle_auth(const ContextPtr& context, const Json& message);
  // Answers auth_failed and logs the refusal (kAuthRefusalLog).
  void refuse_auth(const ConnectionContext& context, AuthRefusal reason, const std::string& user_id);
  boost::asio::awaitable<void> handle_join_route(const ContextPtr& context, const Json& message);
  boost::asio::awaitable<void> handle_leave_route(const ContextPtr& context, const Json& message);
  boost::asio::awaitable<void> handle_ride_snapshot(const ContextPtr& context, const RideSnapshotData& snapshot,
                                                    std::chrono::steady_clock::time_point arrived);
  boost::asio::awaitable<void> handle_end_ride(const ContextPtr& context, const Json& message);
  // The ride's log is full: the ride ends ("log_limit"), the rider is told, the room sees it leave.
  boost::asio::awaitable<void> end_ride_at_log_limit(const ContextPtr& context, std::string ride_id);
  boost::asio::awaitable<void> cleanup(std::string connection_id);
  void schedule_grace_expiry(const std::string& ride_id, const std::optional<std::string>& route_id,
                             const std::string& user_id);
  boost::asio::awaitable<void> grace_expiry(std::string ride_id, std::optional<std::string> route_id,
                                            std::string user_id, std::shared_ptr<LiveTimer> timer);
  void send_route(const ContextPtr& context, const std::string& route_id);


  boost::asio::any_io_executor executor_;
  db::Database& database_;
  ConnectionManager& connections_;
  LiveRideService& rides_;
  const LiveSettings settings_;
  const TokenSettings tokens_;
  bool stopping_ = false;

  std::unordered_map<std::string, std::shared_ptr<LiveTimer>> grace_timers_;
  std::unordered_map<std::string, std::weak_ptr<UserActivity>> activities_;
};

}  // namespace korvane::live
