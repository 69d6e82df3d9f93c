/*
 * Adapts the live ride engine, the connection manager and the WebSocket handler to the account
 * interface: each method forwards to one of them and reshapes the answer. Revoking turns the
 * removed presences into RevokedRider records that keep the presence itself, so that restoring can
 * hand those same presences back to the engine after a failed deletion.
 */
#include "api/live_accounts.hpp"

#include "api/services.hpp"

namespace korvane {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::vector<RevokedRider>>> AppLiveAccounts::revoke_user(std::string user_id) {
  auto removed = co_await services_.ride_engine.revoke_user(user_id);
  // An engine answer of none passes through as none, which stays distinct from an empty list of
  // riders.
  if (!removed) co_return std::nullopt;
  std::vector<RevokedRider> riders;
  for (auto& presence : *removed) {
    riders.push_back({presence->ride_id, presence->route_id, presence->rider_id, presence});
  }
  co_return riders;
}

asio::awaitable<void> AppLiveAccounts::restore_user(std::string user_id, std::vector<RevokedRider> riders) {
  std::vector<live::PresencePtr> presences;
  // The stored presence is cast back to the engine's rider type without a check, so each record
  // must carry a presence that came from revoke_user.
  for (const auto& rider : riders) presences.push_back(std::static_pointer_cast<live::RiderPresence>(rider.presence));
  co_await services_.ride_engine.restore_user_after_failed_deletion(user_id, std::move(presences));
}

asio::awaitable<std::vector<ClosedConnection>> AppLiveAccounts::close_user_connections(std::string user_id) {
  std::vector<ClosedConnection> closed;
  for (const auto& context : co_await services_.connection_manager.close_user_connections(user_id)) {
    closed.push_back({context->user_id, context->route_id, context->ride_id});
  }
  co_return closed;
}

asio::awaitable<void> AppLiveAccounts::wait_for_user_operations(std::string user_id) {
  co_await services_.ws_handler.wait_for_user_operations(user_id);
}

void AppLiveAccounts::cancel_ride_cleanup(const std::string& ride_id) {
  services_.ws_handler.cancel_ride_cleanup(ride_id);
}

void AppLiveAccounts::invalidate_route_payload(const std::string& route_id) {
  services_.ride_engine.invalidate_route_payload(route_id);
}

void AppLiveAccounts::announce_rider_left(const std::string& route_id, const std::string& ride_id,
                                          const std::string& rider_id) {
  services_.connection_manager.broadcast_to_route(route_id, live::rider_left_message("rider_left", rider_id, ride_id));
}

}  // namespace korvane
