// A scripted LiveAccounts for the accounts tests: records every call in order and can
// refuse or fail them.
#pragma once

#include "auth/account_fence.hpp"

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::testing {

class FakeLiveAccounts : public LiveAccounts {
 public:
  std::set<std::string> revoked;
  std::map<std::string, std::vector<RevokedRider>> riders;            // live riders by user
  std::map<std::string, std::vector<ClosedConnection>> connections;   // open connections by user
  std::map<std::string, int> restore_failures;                        // restores of a user that throw
  std::vector<std::string> calls;                                     // "revoke a", "restore a 1", ...

  boost::asio::awaitable<std::optional<std::vector<RevokedRider>>> revoke_user(std::string user_id) override {
    calls.push_back("revoke " + user_id);
    if (!revoked.insert(user_id).second) co_return std::nullopt;
    auto removed = std::move(riders[user_id]);
    riders.erase(user_id);
    co_return removed;
  }
  boost::asio::awaitable<void> restore_user(std::string user_id, std::vector<RevokedRider> back) override {
    calls.push_back("restore " + user_id + " " + std::to_string(back.size()));
    if (auto it = restore_failures.find(user_id); it != restore_failures.end() && it->second > 0) {
      --it->second;
      throw std::runtime_error("engine refused");
    }
    revoked.erase(user_id);
    for (auto& rider : back) riders[user_id].push_back(std::move(rider));
    co_return;
  }
  boost::asio::awaitable<std::vector<ClosedConnection>> close_user_connections(std::string user_id) override {
    calls.push_back("close " + user_id);
    auto closed = std::move(connections[user_id]);
    connections.erase(user_id);
    co_return closed;
  }
  boost::asio::awaitable<void> wait_for_user_operations(std::string user_id) override {
    calls.push_back("wait " + user_id);
    co_return;
  }
  void cancel_ride_cleanup(const std::string& ride_id) override { calls.push_back("cancel " + ride_id); }
  void invalidate_route_payload(const std::string& route_id) override { calls.push_back("invalidate " + route_id); }
  void announce_rider_left(const std::string& route_id, const std::string& ride_id,
                           const std::string& rider_id) override {
    calls.push_back("rider_left " + route_id + " " + ride_id + " " + rider_id);
  }
};

inline RevokedRider rider(const std::string& ride_id, const std::string& route_id, const std::string& user_id) {
  return RevokedRider{ride_id, route_id, user_id, nullptr};
}

}  // namespace korvane::testing
