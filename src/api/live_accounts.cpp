#include "api/live_accounts.hpp"

#include "app/app_state.hpp"

namespace korvane {

namespace asio = boost::asio;

bool AppLiveAccounts::has_ride_engine() const { return state_.ride_engine != nullptr; }

asio::awaitable<std::optional<std::vector<RevokedRider>>> AppLiveAccounts::revoke_user(std::string user_id) {
  if (!state_.ride_engine) co_return std::vector<RevokedRider>{};
  auto removed = co_await state_.ride_engine->revoke_user(user_id);
  if (!removed) co_return std::nullopt;
  std::vector<RevokedRider> riders;
  for (auto& presence : *removed) {
    riders.push_back({presence->ride_id, presence->route_id, presence->rider_id, presence});
  }
  co_return riders;
}

asio::awaitable<void> AppLiveAccounts::restore_user(std::string user_id, std::vector<RevokedRider> riders) {
  if (!state_.ride_engine) co_return;
  std::vector<live::PresencePtr> presences;
  for (const auto& rider : riders) presences.push_back(std::static_pointer_cast<live::RiderPresence>(rider.presence));
  co_await state_.ride_engine->restore_user_after_failed_deletion(user_id, std::move(presences));
}

asio::awaitable<std::vector<ClosedConnection>> AppLiveAccounts::close_user_connections(std::string user_id) {
  std::vector<ClosedConnection> closed;
  if (!state_.connection_manager) co_return closed;
  for (const auto& context : co_await state_.connection_manager->close_user_connections(user_id)) {
    closed.push_back({context->user_id, context->route_id, context->ride_id});
  }
  co_return closed;
}

asio::awaitable<void> AppLiveAccounts::wait_for_user_operations(std::string user_id) {
  if (state_.ws_handler) co_await state_.ws_handler->wait_for_user_operations(user_id);
}

void AppLiveAccounts::cancel_ride_cleanup(const std::string& ride_id) {
  if (state_.ws_handler) state_.ws_handler->cancel_ride_cleanup(ride_id);
}

void AppLiveAccounts::invalidate_route_payload(const std::string& route_id) {
  if (state_.ride_engine) state_.ride_engine->invalidate_route_payload(route_id);
}

void AppLiveAccounts::broadcast_to_route(const std::string& route_id, const Json& message) {
  if (state_.connection_manager) state_.connection_manager->broadcast_to_route(route_id, message);
}

}  // namespace korvane
