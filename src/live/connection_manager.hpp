// The registry of open /ws connections: one context per connection, the connections of
// each user and the route rooms, and sending JSON messages to one connection, a user, a
// room or everyone.
//
// Every registry change runs without awaiting, so on the single event-loop thread it is
// atomic without a lock. Sending never waits either: a message is queued on the
// connection (see http::WebSocket), so a slow client delays nobody else; a connection
// whose queue overflows is dropped and its handler cleans it up.
#pragma once

#include "common/json_text.hpp"
#include "http/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane::live {

struct ConnectionContext {
  std::string connection_id;
  std::shared_ptr<http::WebSocket> websocket;
  std::string user_id;               // the connection id until auth succeeds
  std::string name = "Guest Rider";
  bool authenticated = false;
  std::optional<std::string> route_id;
  std::optional<std::string> ride_id;
  std::optional<std::string> client_session_id;
  std::optional<std::string> session_id;  // equals route_id while in a room
};

using ContextPtr = std::shared_ptr<ConnectionContext>;

// What the registry holds at one moment.
struct ConnectionStats {
  std::size_t connected_connections = 0;
  std::size_t connected_users = 0;  // users with a signed-in connection
  std::size_t routes_with_connections = 0;

  bool operator==(const ConnectionStats&) const = default;
};

class ConnectionNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConnectionManager {
 public:
  // Accepts the WebSocket handshake and registers the connection.
  boost::asio::awaitable<ContextPtr> connect(std::shared_ptr<http::WebSocket> websocket);
  ContextPtr disconnect(const std::string& connection_id);  // null when not registered
  // Unregisters every connection of the user, then closes each with 1008 "Account deleted".
  boost::asio::awaitable<std::vector<ContextPtr>> close_user_connections(const std::string& user_id);

  ContextPtr bind_user(const std::string& connection_id, const std::string& user_id, const std::string& name);
  ContextPtr join_route(const std::string& connection_id, const std::string& route_id);
  ContextPtr leave_route(const std::string& connection_id);
  ContextPtr get_context(const std::string& connection_id) const;  // throws ConnectionNotFound
  ContextPtr find_context(const std::string& connection_id) const;  // null when not registered

  void send_json(const std::string& connection_id, const Json& message);
  void send_to_user(const std::string& user_id, const Json& message);
  void broadcast_to_route(const std::string& route_id, const Json& message,
                          const std::optional<std::string>& exclude = std::nullopt);
  void broadcast(const Json& message);
  void broadcast_to_session(const std::string& session_id, const Json& message,
                            const std::optional<std::string>& exclude = std::nullopt) {
    broadcast_to_route(session_id, message, exclude);
  }
  // Sends already serialised text (one serialisation for many recipients).
  // The text is taken by value: a caller that is done with it moves it into the queue.
  void send_text(const std::string& connection_id, std::string text);
  void send_text_to_user(const std::string& user_id, std::string text);

  int count_ride_connections(const std::string& ride_id) const;
  ConnectionStats get_connection_stats() const;
  std::size_t connection_count() const { return connections_.size(); }
  std::size_t signed_in_connection_count() const;
  bool is_registered(const std::string& connection_id) const { return connections_.contains(connection_id); }

 private:
  void remove(const ContextPtr& context);
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, ContextPtr> connections_;
  std::unordered_map<std::string, std::set<std::string>> user_connections_;
  std::unordered_map<std::string, std::set<std::string>> route_rooms_;
};

}  // namespace korvane::live
