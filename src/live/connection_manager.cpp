/*
 * Keeps the registry of open WebSocket connections and two indexes over it. user_connections_ maps
 * a user id to its connection ids, and route_rooms_ maps a route id to the connections that joined
 * it. connect registers a connection, bind_user moves it to a signed-in user, join_route and
 * leave_route move it between rooms, and remove drops it from all three maps. The send and
 * broadcast methods look connections up by id and queue serialized text on their sockets, so an id
 * that is no longer registered is skipped without error.
 */
#include "live/connection_manager.hpp"

#include "common/log.hpp"

#include <iterator>
#include <utility>

namespace korvane::live {
namespace {

const log::Logger kLog("cloud.ws.manager");

// Drops the key once its set is empty, so both indexes hold only non-empty groups.
void erase_member(std::unordered_map<std::string, std::set<std::string>>& groups, const std::string& key,
                  const std::string& id) {
  auto it = groups.find(key);
  if (it == groups.end()) return;
  it->second.erase(id);
  if (it->second.empty()) groups.erase(it);
}

}  // namespace

boost::asio::awaitable<ContextPtr> ConnectionManager::connect(std::shared_ptr<http::WebSocket> websocket) {
  // The handshake completes before anything is registered, so a handshake that throws leaves the
  // maps untouched.
  co_await websocket->accept();
  // Ids stay unique among open connections because the counter never repeats.
  auto context = std::make_shared<ConnectionContext>();
  context->connection_id = "conn-" + std::to_string(next_id_++);
  context->websocket = std::move(websocket);
  // Until bind_user, the connection is its own user, so it is counted among the users and reached
  // by send_to_user under its connection id.
  context->user_id = context->connection_id;
  connections_[context->connection_id] = context;
  user_connections_[context->user_id].insert(context->connection_id);
  co_return context;
}

// The groups are found through the context's own user_id and route_id. These must still match the
// indexes, which bind_user and join_route keep in step.
void ConnectionManager::remove(const ContextPtr& context) {
  connections_.erase(context->connection_id);
  erase_member(user_connections_, context->user_id, context->connection_id);
  if (context->route_id) erase_member(route_rooms_, *context->route_id, context->connection_id);
}

// Returns the removed context, or null for an unknown id, so the caller can still close its
// socket.
ContextPtr ConnectionManager::disconnect(const std::string& connection_id) {
  auto it = connections_.find(connection_id);
  if (it == connections_.end()) return nullptr;
  auto context = it->second;
  remove(context);
  return context;
}

boost::asio::awaitable<std::vector<ContextPtr>> ConnectionManager::close_user_connections(const std::string& user_id) {
  std::vector<ContextPtr> removed;
  if (auto it = user_connections_.find(user_id); it != user_connections_.end()) {
    // The set is copied because disconnect erases from it, and may erase the set itself, while the
    // loop walks it.
    const auto ids = it->second;
    for (const auto& id : ids) {
      if (auto context = disconnect(id)) removed.push_back(std::move(context));
    }
  }
  // The sockets are closed only after every connection is unregistered, so no send made during the
  // co_await reaches them. A failed close is only logged.
  for (const auto& context : removed) {
    try {
      co_await context->websocket->close(1008, "Account deleted");
    } catch (const std::exception& e) {
      kLog.debug("websocket close failed for %s: %s", context->connection_id, e.what());
    }
  }
  co_return removed;
}

ContextPtr ConnectionManager::get_context(const std::string& connection_id) const {
  auto context = find_context(connection_id);
  if (!context) throw ConnectionNotFound("connection " + connection_id + " is not registered");
  return context;
}

ContextPtr ConnectionManager::find_context(const std::string& connection_id) const {
  auto it = connections_.find(connection_id);
  return it == connections_.end() ? nullptr : it->second;
}

ContextPtr ConnectionManager::bind_user(const std::string& connection_id, const std::string& user_id,
                                        const std::string& name) {
  auto context = get_context(connection_id);
  // The id moves between user sets only when the user changes. Binding again to the same user
  // keeps the sets as they are.
  if (context->user_id != user_id) {
    erase_member(user_connections_, context->user_id, connection_id);
    user_connections_[user_id].insert(connection_id);
  }
  context->user_id = user_id;
  context->name = name;
  context->authenticated = true;
  return context;
}

ContextPtr ConnectionManager::join_route(const std::string& connection_id, const std::string& route_id) {
  auto context = get_context(connection_id);
  // Joining the current route again changes nothing.
  if (context->route_id == route_id) return context;
  if (context->route_id) erase_member(route_rooms_, *context->route_id, connection_id);
  context->route_id = route_id;
  // session_id always follows route_id: set here, reset in leave_route.
  context->session_id = route_id;
  route_rooms_[route_id].insert(connection_id);
  return context;
}

ContextPtr ConnectionManager::leave_route(const std::string& connection_id) {
  auto context = get_context(connection_id);
  if (context->route_id) erase_member(route_rooms_, *context->route_id, connection_id);
  context->route_id.reset();
  context->session_id.reset();
  return context;
}

void ConnectionManager::send_text(const std::string& connection_id, std::string text) {
  auto it = connections_.find(connection_id);
  if (it == connections_.end()) return;
  if (!it->second->websocket->send_text(std::move(text))) {
    kLog.debug("send_json failed for %s: %s", connection_id, "connection closed");
  }
}

void ConnectionManager::send_json(const std::string& connection_id, const Json& message) {
  send_text(connection_id, json_text::ws(message));
}

void ConnectionManager::send_text_to_user(const std::string& user_id, std::string text) {
  auto it = user_connections_.find(user_id);
  if (it == user_connections_.end() || it->second.empty()) return;
  // Sending never changes the connection sets (a failed send only closes the socket; the
  // connection's handler removes it later), so the set is walked in place. The last
  // connection gets the text itself, the others a copy.
  const auto& ids = it->second;
  const auto last = std::prev(ids.end());
  for (auto id = ids.begin(); id != last; ++id) send_text(*id, text);
  send_text(*last, std::move(text));
}

void ConnectionManager::send_to_user(const std::string& user_id, const Json& message) {
  send_text_to_user(user_id, json_text::ws(message));
}

void ConnectionManager::broadcast_to_route(const std::string& route_id, const Json& message,
                                           const std::optional<std::string>& exclude) {
  auto it = route_rooms_.find(route_id);
  if (it == route_rooms_.end()) return;
  // Works on a copy of the room's ids. The message is serialized once, and every recipient is sent
  // a copy of that text.
  const auto ids = it->second;
  const auto text = json_text::ws(message);
  for (const auto& id : ids) {
    if (exclude && *exclude == id) continue;
    send_text(id, text);
  }
}

void ConnectionManager::broadcast(const Json& message) {
  std::vector<std::string> ids;
  ids.reserve(connections_.size());
  for (const auto& [id, context] : connections_) ids.push_back(id);
  const auto text = json_text::ws(message);
  for (const auto& id : ids) send_text(id, text);
}

// A linear scan over every open connection, matching on ride_id.
int ConnectionManager::count_ride_connections(const std::string& ride_id) const {
  int count = 0;
  for (const auto& [id, context] : connections_) {
    if (context->ride_id == ride_id) ++count;
  }
  return count;
}

std::size_t ConnectionManager::signed_in_connection_count() const {
  std::size_t count = 0;
  // Authenticated is set only by bind_user, so this counts the connections bound to a user.
  for (const auto& [id, context] : connections_) count += context->authenticated ? 1 : 0;
  return count;
}

ConnectionStats ConnectionManager::get_connection_stats() const {
  // Because erase_member drops empty groups, the second and third counts are the users with at
  // least one connection and the rooms with at least one member.
  return ConnectionStats{connections_.size(), user_connections_.size(), route_rooms_.size()};
}

}  // namespace korvane::live
