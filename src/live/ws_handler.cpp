/*
 * Runs each WebSocket connection. handle() accepts it, sends hello, then loops over messages,
 * trying the fast snapshot reader before a full JSON parse and dispatch by type to the auth,
 * join_route, leave_route, ride_snapshot and end_ride handlers. Each handled message holds a
 * UserOperation that counts it in the signed-in user's UserActivity, so wait_for_user_operations
 * can wait until that user's messages in flight are done. Activities are held weakly in
 * activities_ and erased when their last holder lets go. When a connection closes, cleanup drops
 * its rider and starts a per-ride grace timer; if no connection carries the ride when it runs out,
 * the ride leaves its route.
 */
#include "live/ws_handler.hpp"

#include "auth/public_name.hpp"
#include "auth/identity.hpp"
#include "client/analytics.hpp"
#include "common/json_members.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "db/records.hpp"
#include "live/snapshot_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::live {
namespace {

namespace asio = boost::asio;
const log::Logger kLog("cloud.ws.handlers");

// What a refused `auth` logs: a warning naming the connection (and the token's user once
// it is known); nothing for a fenced-off account, refused on purpose while its deletion or
// merge runs.
struct AuthRefusalLog {
  AuthRefusal reason;
  std::string_view text;
  bool names_user = false;
};
// refuse_auth looks a reason up here. An empty text logs nothing, and names_user picks the format
// that takes user_id before connection_id.
constexpr AuthRefusalLog kAuthRefusalLog[] = {
    {AuthRefusal::MissingToken, "ws auth failed: missing token connection_id=%s"},
    {AuthRefusal::InvalidToken, "ws auth failed: invalid token connection_id=%s"},
    {AuthRefusal::MissingSubject, "ws auth failed: missing sub connection_id=%s"},
    {AuthRefusal::UnknownUser, "ws auth failed: unknown user user_id=%s connection_id=%s", true},
    {AuthRefusal::StaleToken, "ws auth failed: stale token user_id=%s connection_id=%s", true},
    {AuthRefusal::AccountFenced, ""},
};

// The return after the switch covers a value outside the listed cases and treats it as an invalid
// token.
AuthRefusal auth_refusal(TokenRefusal refusal) {
  switch (refusal) {
    case TokenRefusal::Invalid: return AuthRefusal::InvalidToken;
    case TokenRefusal::MissingSubject: return AuthRefusal::MissingSubject;
    case TokenRefusal::UnknownUser: return AuthRefusal::UnknownUser;
    case TokenRefusal::StaleVersion: return AuthRefusal::StaleToken;
  }
  return AuthRefusal::InvalidToken;
}

// The analytics session of a message: its own when given and non-empty, else the
// connection's.
std::optional<std::string> analytics_session(const std::optional<std::string>& from_message,
                                             const ConnectionContext& context) {
  // An empty id in the message counts as absent, so the connection's earlier session id is used
  // instead.
  if (from_message && !from_message->empty()) return from_message;
  return context.client_session_id;
}

analytics::EventContext event_context(std::optional<std::string> session_id, std::optional<std::string> user_id,
                                      std::optional<std::string> ride_id, std::optional<std::string> route_id,
                                      Json metadata) {
  analytics::EventContext context;
  context.session_id = std::move(session_id);
  context.user_id = std::move(user_id);
  context.ride_id = std::move(ride_id);
  context.route_id = std::move(route_id);
  context.metadata = std::move(metadata);
  return context;
}

Json reason_metadata(const std::string& reason) {
  Json metadata = Json::object();
  metadata["reason"] = reason;
  return metadata;
}

// Records one analytics event (and its ride environment step) in a unit of work of its
// own; a failure is logged and does not affect the ride.
template <class Body>
asio::awaitable<void> record_analytics(db::Database& database, std::string event, std::string user_id,
                                       std::optional<std::string> ride_id, std::optional<std::string> route_id,
                                       Body body) {
  // The session is committed only if body completes. Any exception, including one from commit, is
  // logged and swallowed, so the caller carries on with the ride.
  try {
    auto session = database.session();
    co_await body(session);
    session.commit();
  } catch (...) {
    kLog.exception("analytics " + event + " failed: user_id=%s ride_id=%s route_id=%s", user_id,
                   ride_id, route_id);
  }
}

}  // namespace

// Counts one message of a user as in flight for as long as it lives.
class WebSocketHandler::UserOperation {
 public:
  // A null activity (no signed-in user, or an auth message) counts nothing and releases nothing.
  UserOperation(WebSocketHandler& handler, ActivityPtr activity) : handler_(handler), activity_(std::move(activity)) {
    if (activity_) ++activity_->operations;
  }
  ~UserOperation() {
    if (!activity_) return;
    // At zero with a waiter registered, the idle event is taken out of the activity before set(),
    // so a later wait creates a fresh event. The reference is then handed back through
    // release_activity, which may erase the user's entry.
    if (--activity_->operations == 0 && activity_->idle) {
      // Idle now: wake whoever waits (each waiter holds the signal itself).
      std::exchange(activity_->idle, nullptr)->set();
    }
    handler_.release_activity(activity_);
  }
  UserOperation(const UserOperation&) = delete;
  UserOperation& operator=(const UserOperation&) = delete;

 private:
  WebSocketHandler& handler_;
  ActivityPtr activity_;
};

WebSocketHandler::WebSocketHandler(asio::any_io_executor executor, db::Database& database,
                                   ConnectionManager& connections, LiveRideService& rides, LiveSettings settings,
                                   TokenSettings tokens)
    : executor_(std::move(executor)), database_(database), connections_(connections), rides_(rides),
      settings_(settings), tokens_(std::move(tokens)) {}

// activities_ holds weak pointers. While any connection or operation still holds the user's
// activity it is shared; once expired, a new one replaces the stale slot.
WebSocketHandler::ActivityPtr WebSocketHandler::activity_of(const std::string& user_id) {
  auto& slot = activities_[user_id];
  if (auto activity = slot.lock()) return activity;
  auto activity = std::make_shared<UserActivity>();
  activity->user_id = user_id;
  slot = activity;
  return activity;
}

void WebSocketHandler::release_activity(ActivityPtr& activity) {
  if (!activity) return;
  // A use_count of 1 means this caller holds the last strong reference, so the map entry goes too;
  // otherwise it stays for the other holders.
  if (activity.use_count() == 1) activities_.erase(activity->user_id);
  activity.reset();
}

// An entry whose activity has expired counts as zero operations.
int WebSocketHandler::active_user_operations(const std::string& user_id) const {
  auto it = activities_.find(user_id);
  if (it == activities_.end()) return 0;
  const auto activity = it->second.lock();
  return activity ? activity->operations : 0;
}

// Returns at once when the user has no activity or nothing in flight. Otherwise it shares or
// creates the idle event, which UserOperation's destructor sets when the count reaches zero.
asio::awaitable<void> WebSocketHandler::wait_for_user_operations(std::string user_id) {
  auto it = activities_.find(user_id);
  if (it == activities_.end()) co_return;
  std::shared_ptr<AsyncEvent> idle;
  {
    // Not held while waiting: the user is forgotten when its connections let go of it.
    const auto activity = it->second.lock();
    if (!activity || activity->operations == 0) co_return;
    if (!activity->idle) activity->idle = std::make_shared<AsyncEvent>(executor_);
    idle = activity->idle;
  }
  co_await idle->wait();
}

// Cancelling the timer ends its grace_expiry without touching the ride, and erasing the entry lets
// a later schedule start afresh.
void WebSocketHandler::cancel_ride_cleanup(const std::string& ride_id) {
  auto it = grace_timers_.find(ride_id);
  if (it == grace_timers_.end()) return;
  it->second->cancel();
  grace_timers_.erase(it);
}

// stopping_ also keeps schedule_grace_expiry from starting timers and grace_expiry from acting
// after its wait.
void WebSocketHandler::stop() {
  stopping_ = true;
  for (auto& [ride_id, timer] : grace_timers_) timer->cancel();
  grace_timers_.clear();
}

// ---------------------------------------------------------------------------------------
// The receive loop

asio::awaitable<void> WebSocketHandler::handle(std::shared_ptr<http::WebSocket> websocket) {
  ContextPtr context;
  try {
    // A failed connect returns before the loop, so cleanup never runs for it.
    context = co_await connections_.connect(websocket);
  } catch (const std::exception& e) {
    kLog.warning("ws accept failed: %s", e.what());
    co_return;
  }
  const std::string connection_id = context->connection_id;
  kLog.info("ws connected: connection_id=%s user_id=%s", connection_id, context->user_id);
  connections_.send_json(connection_id, hello_message(connection_id));

  bool handler_failed = false;
  ActivityPtr activity;       // the signed-in user's, found again only when the user changes
  RideSnapshotData snapshot;  // reused: its texts keep their capacity
  try {
    while (true) {
      const std::string_view text = co_await websocket->receive();
      const auto arrived = std::chrono::steady_clock::now();
      // The activity is looked up again only when the sign-in state or the user changes. E.g.
      // after an auth binds another user, the next message drops the old user's activity and takes
      // the new one's.
      if (!context->authenticated) {
        release_activity(activity);
      } else if (!activity || activity->user_id != context->user_id) {
        release_activity(activity);
        activity = activity_of(context->user_id);
      }
      // Snapshots, nearly every message, are read straight into their struct; anything
      // the fast reader declines goes the general way below.
      if (read_ride_snapshot(text, snapshot)) {
        // The operation lives only while this snapshot is handled; continue ends it before the
        // next receive.
        UserOperation operation(*this, activity);
        co_await handle_ride_snapshot(context, snapshot, arrived);
        continue;
      }
      // A parse failure here, or the non-object error below, leaves the loop through catch(...).
      // handler_failed is then set and the socket closed with 1011.
      const Json message = json_read::parse(text);
      if (!message.is_object()) throw ProtocolError("message must be a JSON object");
      const std::string type = type_text(message);
      // auth is not counted against the previous user: handle_auth counts itself against the
      // token's user once it is known.
      UserOperation operation(*this, type != "auth" ? activity : nullptr);
      co_await dispatch(context, message, type, arrived);
    }
  } catch (const http::WebSocketDisconnect& e) {
    if (websocket->closed_by_server()) {
      kLog.info("ws closed during receive: connection_id=%s error=%s", connection_id, e.what());
    } else {
      kLog.info("ws disconnected: connection_id=%s", connection_id);
    }
  } catch (const boost::system::system_error&) {
    kLog.exception("ws runtime error: connection_id=%s", connection_id);
    handler_failed = true;
  } catch (...) {
    kLog.exception("ws handler error: connection_id=%s", connection_id);
    handler_failed = true;
  }
  // Released before cleanup so the user's entry can be erased while cleanup awaits.
  release_activity(activity);
  try {
    co_await cleanup(connection_id);
  } catch (...) {
    kLog.exception("ws cleanup failed: connection_id=%s", connection_id);
  }
  // Only a handler failure closes from this side; after a disconnect there is nothing left to
  // close.
  if (handler_failed && websocket->is_open()) co_await websocket->close(1011, "");
}

asio::awaitable<void> WebSocketHandler::dispatch(const ContextPtr& context, const Json& message,
                                                 const std::string& type, std::chrono::steady_clock::time_point arrived) {
  if (type == "auth") {
    co_await handle_auth(context, message);
  } else if (type == "join_route") {
    co_await handle_join_route(context, message);
  } else if (type == "leave_route") {
    co_await handle_leave_route(context, message);
  } else if (type == "ride_snapshot") {
    // Reached only for snapshots the fast reader declined; parse_ride_snapshot applies the full
    // rules to them.
    const auto snapshot = parse_ride_snapshot(message);
    co_await handle_ride_snapshot(context, snapshot, arrived);
  } else if (type == "end_ride") {
    co_await handle_end_ride(context, message);
  } else {
    connections_.send_json(context->connection_id, plain_error_message("Unknown message type: " + type));
  }
}

// ---------------------------------------------------------------------------------------
// Messages

asio::awaitable<void> WebSocketHandler::handle_auth(const ContextPtr& context, const Json& raw) {
  const auto message = parse_auth(raw);
  const auto& connection_id = context->connection_id;
  // The checks run from cheapest to dearest: token present, token subject, revocation before any
  // database work, then the user row.
  if (!message.token || message.token->empty()) {
    refuse_auth(*context, AuthRefusal::MissingToken, {});
    co_return;
  }
  auto check = check_token_subject(*message.token, tokens_);
  if (check.refusal) {
    refuse_auth(*context, auth_refusal(*check.refusal), {});
    co_return;
  }
  const std::string sub = check.subject;
  if (rides_.is_user_revoked(sub)) {
    refuse_auth(*context, AuthRefusal::AccountFenced, sub);
    co_return;
  }
  // Counted against the token's user from here, so a wait on this user's operations also covers
  // the lookup, the event and the commit.
  UserOperation operation(*this, activity_of(sub));
  auto session = database_.session();
  check_token_user(session, check);
  if (check.refusal) {
    refuse_auth(*context, auth_refusal(*check.refusal), sub);
    co_return;
  }
  const db::User& user = *check.user;
  co_await analytics::record_event(
      session, std::string("auth_ok"),
      event_context(message.client_session_id, user.id, std::nullopt, std::nullopt, Json()));
  session.commit();
  // Fenced off while the event was recorded.
  if (rides_.is_user_revoked(user.id)) {
    refuse_auth(*context, AuthRefusal::AccountFenced, user.id);
    co_return;
  }
  const auto name = public_display_name(user);
  // A connection already riding hands its live ride the new user id and name.
  connections_.bind_user(connection_id, user.id, name);
  context->client_session_id = message.client_session_id;
  if (context->ride_id) co_await rides_.update_rider_identity(*context->ride_id, user.id, name);
  kLog.info("ws auth ok: connection_id=%s user_id=%s name=%s", connection_id, user.id, name);
  connections_.send_json(connection_id, auth_ok_message(user.id, name, public_nickname(user), user.avatar_url));
}

// The client always gets the same auth_failed; only the log line depends on the reason, and a
// reason missing from the table logs nothing.
void WebSocketHandler::refuse_auth(const ConnectionContext& context, AuthRefusal reason, const std::string& user_id) {
  connections_.send_json(context.connection_id, auth_failed_message());
  for (const auto& entry : kAuthRefusalLog) {
    if (entry.reason != reason) continue;
    if (entry.text.empty()) return;
    if (entry.names_user) {
      kLog.warning(entry.text, user_id, context.connection_id);
    } else {
      kLog.warning(entry.text, context.connection_id);
    }
    return;
  }
}

void WebSocketHandler::send_route(const ContextPtr& context, const std::string& route_id) {
  // Sends the cached wire text, so the route message is not serialized again per join.
  connections_.send_text(context->connection_id, rides_.get_route_payload(route_id)->text);
}

asio::awaitable<void> WebSocketHandler::handle_join_route(const ContextPtr& context, const Json& raw) {
  const auto message = parse_join_route(raw);
  const auto& connection_id = context->connection_id;
  if (!context->authenticated) {
    connections_.send_json(connection_id, auth_failed_message());
    kLog.warning("ws join_route rejected before auth: connection_id=%s", connection_id);
    co_return;
  }
  if (rides_.is_user_revoked(context->user_id)) {
    connections_.send_json(connection_id, auth_failed_message());
    co_return;
  }
  const auto session_id = analytics_session(message.client_session_id, *context);
  context->client_session_id = session_id;
  const std::string user_id = context->user_id;
  const std::string& route_id = message.route_id;

  // Joining the route the connection already rides is answered like a fresh join (resumed false),
  // and the route is sent again; the ride itself is untouched.
  if (context->ride_id && context->route_id == route_id) {
    kLog.info("ws join_route duplicate ignored: connection_id=%s rider_id=%s ride_id=%s route_id=%s", connection_id,
              user_id, context->ride_id, route_id);
    connections_.send_json(connection_id, ride_joined_message(*context->ride_id, route_id, false));
    send_route(context, route_id);
    co_return;
  }

  // The old ride leaves its route and its analytics are recorded before the connection leaves the
  // route. The ride id is cleared before the new join starts.
  if (context->ride_id) {
    const auto old_ride = *context->ride_id;
    const auto old_route = context->route_id;
    kLog.info(
        "ws join_route switching route: connection_id=%s rider_id=%s old_ride_id=%s old_route_id=%s new_route_id=%s",
        connection_id, user_id, old_ride, old_route, route_id);
    co_await rides_.leave_route(old_ride);
    co_await record_analytics(database_, "route_leave", user_id, old_ride, old_route,
                              [&](db::Session& s) -> asio::awaitable<void> {
                                co_await analytics::update_ride_environment(s, old_ride, std::string("route_switch"));
                                co_await analytics::record_event(
                                    s, std::string("route_leave"),
                                    event_context(session_id, user_id, old_ride, old_route, reason_metadata("route_switch")));
                              });
    connections_.leave_route(connection_id);
    context->ride_id.reset();
  }

  // A missing start distance starts the new ride at 0 m.
  const double start_distance = message.start_distance_m.value_or(0.0);
  kLog.info("ws join_route: connection_id=%s rider_id=%s route_id=%s ride_id=%s start_distance_m=%s", connection_id,
            user_id, route_id, message.ride_id, message.start_distance_m);

  PresencePtr presence;
  try {
    // An existing ride is tried first, with the ride id the client names. A presence means it was
    // picked up again and is answered with resumed true.
    presence = co_await rides_.resume_route(route_id, user_id, context->name, message.ride_id);
  } catch (const RiderPermissionError&) {
    connections_.send_json(connection_id, auth_failed_message());
    co_return;
  }
  if (presence) {
    kLog.info("ws join_route resumed: connection_id=%s rider_id=%s ride_id=%s route_id=%s", connection_id, user_id,
              presence->ride_id, route_id);
    connections_.join_route(connection_id, route_id);
    context->ride_id = presence->ride_id;
    context->client_session_id = session_id;
    // Stops the grace timer that the earlier connection's close started for this ride.
    cancel_ride_cleanup(presence->ride_id);
    connections_.send_json(connection_id, ride_joined_message(presence->ride_id, route_id, true));
    send_route(context, route_id);
    connections_.broadcast_to_route(presence->route_id, rider_joined_message(*presence), connection_id);
    co_return;
  }

  try {
    // No ride to resume: a new one starts at start_distance.
    presence = co_await rides_.join_route(route_id, user_id, context->name, start_distance);
  } catch (const RiderPermissionError&) {
    connections_.send_json(connection_id, auth_failed_message());
    co_return;
  } catch (const RideStorageError&) {
    // The disk takes no writes: no ride is started, and the client may join again later.
    connections_.send_json(connection_id, coded_error_message(kStorageUnavailableCode, kStorageUnavailableText,
                                                              std::nullopt, std::nullopt, true));
    co_return;
  } catch (const ServiceStoppingError&) {
    // The server is going down and closes this connection next; no ride is started.
    kLog.info("ws join_route refused during shut-down: connection_id=%s rider_id=%s route_id=%s", connection_id,
              user_id, route_id);
    co_return;
  }
  connections_.join_route(connection_id, route_id);
  context->ride_id = presence->ride_id;
  context->client_session_id = session_id;
  const auto ride_id = presence->ride_id;
  const Json device_context = message.device_context ? *message.device_context : Json();
  co_await record_analytics(database_, "route_join", user_id, ride_id, route_id,
                            [&](db::Session& s) -> asio::awaitable<void> {
                              co_await analytics::create_ride_environment(s, ride_id, session_id, user_id, route_id,
                                                                          device_context);
                              Json metadata = Json::object();
                              metadata["start_distance_m"] = start_distance;
                              metadata["device_context"] = analytics::normalize_device_context(device_context);
                              co_await analytics::record_event(
                                  s, std::string("route_join"),
                                  event_context(session_id, user_id, ride_id, route_id, std::move(metadata)));
                            });
  // The client gets ride_joined before the route message. The other riders on the route hear of
  // the new rider last, and this connection is excluded from that broadcast.
  connections_.send_json(connection_id, ride_joined_message(ride_id, route_id, false));
  send_route(context, route_id);
  connections_.broadcast_to_route(presence->route_id, rider_joined_message(*presence), connection_id);
}

asio::awaitable<void> WebSocketHandler::handle_leave_route(const ContextPtr& context, const Json& raw) {
  const auto message = parse_leave_route(raw);
  const auto& connection_id = context->connection_id;
  if (!context->authenticated) {
    connections_.send_json(connection_id, auth_failed_message());
    co_return;
  }
  const std::string user_id = context->user_id;
  // Copied before the context changes, since the ride id is reset below and the broadcast still
  // needs it. Without a ride the connection still leaves its route, and the route hears rider_left
  // with no ride id.
  const auto ride_id = context->ride_id;
  const auto route_id = context->route_id;
  const auto session_id = analytics_session(message.client_session_id, *context);
  kLog.info("ws leave_route: connection_id=%s rider_id=%s ride_id=%s route_id=%s", connection_id, user_id, ride_id,
            route_id);
  if (ride_id) {
    co_await rides_.leave_route(*ride_id);
    co_await record_analytics(database_, "route_leave", user_id, ride_id, route_id,
                              [&](db::Session& s) -> asio::awaitable<void> {
                                co_await analytics::update_ride_environment(s, *ride_id, std::string("leave_route"));
                                co_await analytics::record_event(
                                    s, std::string("route_leave"),
                                    event_context(session_id, user_id, ride_id, route_id, reason_metadata("leave_route")));
                              });
  }
  connections_.leave_route(connection_id);
  context->ride_id.reset();
  if (route_id) connections_.broadcast_to_route(*route_id, rider_left_message("rider_left", user_id, ride_id));
}

asio::awaitable<void> WebSocketHandler::handle_ride_snapshot(const ContextPtr& context,
                                                             const RideSnapshotData& snapshot,
                                                             std::chrono::steady_clock::time_point arrived) {
  const auto& connection_id = context->connection_id;
  auto& metrics = rides_.metrics();
  // Every snapshot is counted, refused ones included. answer_seconds is observed only for recorded
  // ones, measured from the message's arrival.
  metrics.snapshots_received.inc();
  if (!context->authenticated) {
    connections_.send_json(connection_id, auth_failed_message());
    kLog.warning("ws ride_snapshot rejected before auth: connection_id=%s", connection_id);
    co_return;
  }
  if (!context->ride_id) {
    connections_.send_json(connection_id, plain_error_message("Join a route first"));
    kLog.warning("ws ride_snapshot rejected before join: connection_id=%s", connection_id);
    co_return;
  }
  // A snapshot for another route than the joined one is refused with an error, not recorded.
  if (context->route_id != snapshot.route_id) {
    connections_.send_json(connection_id, plain_error_message("Snapshot route does not match joined route"));
    kLog.warning(
        "ws ride_snapshot rejected for wrong route: connection_id=%s rider_id=%s ride_id=%s context_route_id=%s "
        "message_route_id=%s",
        connection_id, context->user_id, context->ride_id, context->route_id, snapshot.route_id);
    co_return;
  }
  kLog.info("ws ride_snapshot: connection_id=%s rider_id=%s ride_id=%s route_id=%s distance_m=%s v_mps=%s power=%s seq=%s",
            connection_id, context->user_id, context->ride_id, snapshot.route_id, snapshot.distance_m, snapshot.v_mps,
            snapshot.power, snapshot.seq);
  const auto answered = [&metrics, arrived] {
    metrics.answer_seconds.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count());
  };
  // Tries to settle the snapshot without awaiting. An empty outcome means it needs the awaited
  // ingest_snapshot below.
  auto outcome = rides_.ingest_snapshot_now(*context->ride_id, snapshot);
  // Nearly every snapshot ends here, before the ride id is copied.
  if (outcome == SnapshotOutcome::Recorded) {
    answered();
    co_return;
  }
  if (outcome == SnapshotOutcome::Passed) co_return;
  // A copy from here on: the connection may leave its ride while this waits.
  const std::string ride_id = *context->ride_id;
  if (!outcome) outcome = co_await rides_.ingest_snapshot(ride_id, snapshot);
  switch (*outcome) {
    case SnapshotOutcome::Recorded:
      answered();
      co_return;
    case SnapshotOutcome::Passed:
      co_return;
    case SnapshotOutcome::RateLimited:
      connections_.send_json(connection_id,
                             coded_error_message(kRateLimitedCode, kRateLimitedText, ride_id, std::nullopt, true));
      co_return;
    case SnapshotOutcome::StorageFailed:
      connections_.send_json(connection_id, coded_error_message(kStorageUnavailableCode, kStorageUnavailableText,
                                                                ride_id, std::nullopt, true));
      co_return;
    // The log is full: the ride is ended rather than the snapshot refused.
    case SnapshotOutcome::LogFull:
      co_await end_ride_at_log_limit(context, ride_id);
      co_return;
  }
}

asio::awaitable<void> WebSocketHandler::end_ride_at_log_limit(const ContextPtr& context, std::string ride_id) {
  const auto& connection_id = context->connection_id;
  const std::string user_id = context->user_id;
  kLog.info("ws ride ended at its log limit: connection_id=%s rider_id=%s ride_id=%s", connection_id, user_id,
            ride_id);
  // The ride is ended with kLogLimitEndReason and its grace timer cancelled before the client is
  // told.
  co_await rides_.end_ride(ride_id, kLogLimitEndReason);
  cancel_ride_cleanup(ride_id);
  connections_.send_json(connection_id,
                         coded_error_message(kRideLogLimitCode, kRideLogLimitText, ride_id, std::nullopt, false));
  // The route is left only if the connection still rides this ride; the context may have moved on
  // while end_ride was awaited.
  if (context->ride_id == ride_id) {
    if (context->route_id) {
      connections_.broadcast_to_route(*context->route_id, rider_left_message("rider_left", user_id, ride_id),
                                      connection_id);
    }
    connections_.leave_route(connection_id);
    context->ride_id.reset();
  }
}

asio::awaitable<void> WebSocketHandler::handle_end_ride(const ContextPtr& context, const Json& raw) {
  const auto& connection_id = context->connection_id;
  EndRideMessage message;
  try {
    // Parsing comes before the auth check. A malformed end_ride is answered with the
    // invalid-finalization code carrying whatever ride_id and operation_id the raw message has.
    message = parse_end_ride(raw);
  } catch (const ProtocolError&) {
    connections_.send_json(connection_id,
                           coded_error_message(kInvalidFinalizationCode, kInvalidFinalizationText,
                                               json_member::text(raw, "ride_id", json_member::Absent::Missing),
                                               json_member::text(raw, "operation_id", json_member::Absent::Missing)));
    co_return;
  }
  if (!context->authenticated) {
    connections_.send_json(connection_id, auth_failed_message());
    kLog.warning("ws end_ride rejected before auth: connection_id=%s", connection_id);
    co_return;
  }
  const std::string user_id = context->user_id;
  // The message's ride id wins; without one, the connection's current ride is ended.
  const auto ride_id = message.ride_id ? message.ride_id : context->ride_id;
  const auto session_id = analytics_session(message.client_session_id, *context);
  kLog.info("ws end_ride: connection_id=%s rider_id=%s ride_id=%s operation_id=%s reason=%s", connection_id, user_id,
            ride_id, message.operation_id, message.reason);
  if (!ride_id) {
    // With no ride at all, the client still gets ride_ended, with no ride or operation id.
    connections_.send_json(connection_id, ride_ended_message(std::nullopt, std::nullopt, message.reason));
    co_return;
  }

  RideFinalizationResult result;
  try {
    result = co_await rides_.finalize_ride_for_user(user_id, *ride_id, message.reason, message.operation_id,
                                                    message.final_snapshot);
  } catch (const RideFinalizationAccessError& e) {
    connections_.send_json(connection_id, coded_error_message("ride_finalization_rejected", e.what(), ride_id,
                                                              message.operation_id));
    co_return;
  } catch (const RideFinalizationConflictError& e) {
    connections_.send_json(connection_id, coded_error_message("ride_finalization_conflict", e.what(), ride_id,
                                                              message.operation_id));
    co_return;
  } catch (const RideStorageError&) {
    // The final snapshot could not be written, so nothing changed: a durable request may be
    // repeated once the disk takes writes again.
    connections_.send_json(connection_id, coded_error_message(kStorageUnavailableCode, kStorageUnavailableText,
                                                              ride_id, message.operation_id, true));
    co_return;
  }
  // Cancelled whether or not this request changed the ride, since the ride is ended either way.
  cancel_ride_cleanup(result.ride_id);
  // Analytics are recorded only when the ride changed, so a repeated request records no second
  // ride_end.
  if (result.changed) {
    const Json device_context = message.device_context ? *message.device_context : Json();
    co_await record_analytics(database_, "ride_end", user_id, result.ride_id, result.route_id,
                              [&](db::Session& s) -> asio::awaitable<void> {
                                co_await analytics::update_ride_environment(s, result.ride_id, message.reason,
                                                                            device_context);
                                Json metadata = Json::object();
                                metadata["reason"] = message.reason;
                                metadata["device_context"] = analytics::normalize_device_context(device_context);
                                co_await analytics::record_event(
                                    s, std::string("ride_end"),
                                    event_context(session_id, user_id, result.ride_id, result.route_id,
                                                  std::move(metadata)));
                              });
  }
  connections_.send_json(connection_id, ride_ended_message(result.ride_id, result.operation_id, message.reason));
  // Only the connection's current ride makes it leave its route. The context's route is preferred,
  // and the result's route covers a context without one.
  if (context->ride_id == result.ride_id) {
    const auto route_id = context->route_id ? *context->route_id : result.route_id;
    connections_.broadcast_to_route(route_id, rider_left_message("rider_left", user_id, result.ride_id),
                                    connection_id);
    connections_.leave_route(connection_id);
    context->ride_id.reset();
  }
}

// ---------------------------------------------------------------------------------------
// Closed connections and the reconnect grace period

asio::awaitable<void> WebSocketHandler::cleanup(std::string connection_id) {
  // No context means the connection is already gone and there is nothing to clean up.
  const auto context = connections_.disconnect(connection_id);
  if (!context) co_return;
  const auto user_id = context->user_id;
  const auto ride_id = context->ride_id;
  const auto route_id = context->route_id;
  if (ride_id) {
    // Another connection already carries this ride (a reconnect that beat the close), so nothing
    // is dropped, broadcast or scheduled.
    if (connections_.count_ride_connections(*ride_id) > 0) {
      kLog.info("ws cleanup skipped drop for reattached ride: connection_id=%s rider_id=%s ride_id=%s route_id=%s",
                connection_id, user_id, ride_id, route_id);
      co_return;
    }
    rides_.drop_rider(*ride_id);
  }
  // The route first hears rider_dropped; rider_left follows only from grace_expiry if no
  // connection returns in time.
  if (route_id) connections_.broadcast_to_route(*route_id, rider_left_message("rider_dropped", user_id, ride_id));
  if (ride_id) schedule_grace_expiry(*ride_id, route_id, user_id);
}

void WebSocketHandler::schedule_grace_expiry(const std::string& ride_id, const std::optional<std::string>& route_id,
                                             const std::string& user_id) {
  if (stopping_) return;
  // Cancelling any earlier timer keeps at most one pending grace expiry per ride in grace_timers_.
  cancel_ride_cleanup(ride_id);
  auto timer = std::make_shared<LiveTimer>(settings_.clock, executor_);
  timer->expires_after(settings_.reconnect_grace_s);
  grace_timers_[ride_id] = timer;
  asio::co_spawn(executor_, grace_expiry(ride_id, route_id, user_id, timer), asio::detached);
}

asio::awaitable<void> WebSocketHandler::grace_expiry(std::string ride_id, std::optional<std::string> route_id,
                                                     std::string user_id, std::shared_ptr<LiveTimer> timer) {
  // A wait that yields false ends the coroutine without touching the ride.
  if (!co_await timer->wait()) co_return;
  // The entry is erased only if it still holds this timer; a newer schedule for the same ride may
  // have replaced it.
  if (auto it = grace_timers_.find(ride_id); it != grace_timers_.end() && it->second == timer) grace_timers_.erase(it);
  if (stopping_) co_return;
  // A connection that reattached during the grace period keeps the ride on its route.
  if (connections_.count_ride_connections(ride_id) > 0) {
    kLog.info("ws grace expiry skipped for reattached ride: rider_id=%s ride_id=%s", user_id, ride_id);
    co_return;
  }
  try {
    // A failure is logged and the route hears nothing, since the rider may not have left it.
    co_await rides_.leave_route(ride_id);
  } catch (...) {
    kLog.exception("ws grace expiry failed: rider_id=%s ride_id=%s", user_id, ride_id);
    co_return;
  }
  if (route_id) connections_.broadcast_to_route(*route_id, rider_left_message("rider_left", user_id, ride_id));
}

}  // namespace korvane::live
