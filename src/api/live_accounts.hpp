// LiveAccounts (auth/account_fence.hpp) over the live ride engine, the connection manager
// and the WebSocket handler: what account recovery and deletion need of live riding.
#pragma once

#include "auth/account_fence.hpp"

namespace korvane {

struct Services;

class AppLiveAccounts final : public LiveAccounts {
 public:
  explicit AppLiveAccounts(Services& services) : services_(services) {}

  boost::asio::awaitable<std::optional<std::vector<RevokedRider>>> revoke_user(std::string user_id) override;
  boost::asio::awaitable<void> restore_user(std::string user_id, std::vector<RevokedRider> riders) override;
  boost::asio::awaitable<std::vector<ClosedConnection>> close_user_connections(std::string user_id) override;
  boost::asio::awaitable<void> wait_for_user_operations(std::string user_id) override;
  void cancel_ride_cleanup(const std::string& ride_id) override;
  void invalidate_route_payload(const std::string& route_id) override;
  void announce_rider_left(const std::string& route_id, const std::string& ride_id,
                           const std::string& rider_id) override;

 private:
  Services& services_;
};

}  // namespace korvane
