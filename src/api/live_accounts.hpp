// LiveAccounts (auth/account_fence.hpp) over the application's live ride engine,
// connection manager and WebSocket handler: what account recovery and deletion need of
// live riding. A step whose object is absent from the application state is skipped (no
// ride engine: nothing is revoked; no connection manager: no connection is closed).
#pragma once

#include "auth/account_fence.hpp"

namespace korvane {

struct AppState;

class AppLiveAccounts final : public LiveAccounts {
 public:
  explicit AppLiveAccounts(AppState& state) : state_(state) {}

  bool has_ride_engine() const override;
  boost::asio::awaitable<std::optional<std::vector<RevokedRider>>> revoke_user(std::string user_id) override;
  boost::asio::awaitable<void> restore_user(std::string user_id, std::vector<RevokedRider> riders) override;
  boost::asio::awaitable<std::vector<ClosedConnection>> close_user_connections(std::string user_id) override;
  boost::asio::awaitable<void> wait_for_user_operations(std::string user_id) override;
  void cancel_ride_cleanup(const std::string& ride_id) override;
  void invalidate_route_payload(const std::string& route_id) override;
  void broadcast_to_route(const std::string& route_id, const Json& message) override;

 private:
  AppState& state_;
};

}  // namespace korvane
