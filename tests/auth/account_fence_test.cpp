// Recovery fences: order of taking and releasing, the refusals and their clean-up, the
// retried release, and draining a user's connections.
#include "auth/account_fence.hpp"

#include "auth/live_fake.hpp"
#include "common/log.hpp"
#include "support/db_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace asio = boost::asio;
using Calls = std::vector<std::string>;
using db::testing::run_async;
using testing::FakeLiveAccounts;
using testing::LogCapture;
using testing::rider;

// Takes fences for `ids`; returns the error text ("" when taken).
std::string take(RecoveryFences& fences, std::vector<std::string> ids) {
  try {
    run_async(fences.take(std::move(ids)));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(RecoveryFences, TakenAndReleasedInAscendingOrder) {
  FakeLiveAccounts live;
  RecoveryFences fences(live);
  EXPECT_EQ(take(fences, {"b", "a"}), "");
  EXPECT_TRUE(fences.holds_any());
  EXPECT_EQ(live.revoked, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(run_async(fences.release()).empty());
  EXPECT_EQ(live.calls, (Calls{"revoke a", "revoke b", "restore a 0", "restore b 0"}));
  EXPECT_TRUE(live.revoked.empty());
  EXPECT_FALSE(fences.holds_any());
  EXPECT_TRUE(run_async(fences.release()).empty());
  EXPECT_EQ(live.calls.size(), 4u) << "releasing twice does nothing more";
}

TEST(RecoveryFences, RefusalsReleaseWhatWasTakenAndGiveRidersBack) {
  struct Case {
    const char* name;
    std::set<std::string> already_revoked;
    std::map<std::string, std::vector<RevokedRider>> riding;
    std::string error;
    Calls calls;
  };
  const Case cases[] = {
      {"the smaller id is being deleted", {"a"}, {}, "Account recovery is already in progress", {"revoke a"}},
      {"the larger id is being deleted",
       {"b"},
       {},
       "Account recovery is already in progress",
       {"revoke a", "revoke b", "restore a 0"}},
      {"the smaller id rides",
       {},
       {{"a", {rider("ride-1", "route-1", "a")}}},
       "Account recovery cannot run during an active ride",
       {"revoke a", "restore a 1"}},
      {"the larger id rides",
       {},
       {{"b", {rider("ride-2", "route-2", "b"), rider("ride-3", "route-3", "b")}}},
       "Account recovery cannot run during an active ride",
       {"revoke a", "revoke b", "restore a 0", "restore b 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLiveAccounts live;
    live.revoked = c.already_revoked;
    live.riders = c.riding;
    RecoveryFences fences(live);
    EXPECT_EQ(take(fences, {"b", "a"}), c.error);
    EXPECT_EQ(live.calls, c.calls);
    EXPECT_EQ(live.revoked, c.already_revoked) << "only the fences of this recovery are lifted";
    EXPECT_EQ(live.riders.size(), c.riding.size()) << "riders are back on their routes";
    for (const auto& [user, riders] : c.riding) EXPECT_EQ(live.riders[user].size(), riders.size());
    EXPECT_FALSE(fences.holds_any());
  }
}

TEST(RecoveryFences, AFailedReleaseIsLoggedAndTriedOnceMore) {
  const LogCapture captured;
  FakeLiveAccounts live;
  live.restore_failures = {{"a", 1}, {"b", 2}};
  RecoveryFences fences(live);
  ASSERT_EQ(take(fences, {"a", "b", "c"}), "");
  run_async(release_recovery_fences(fences));
  EXPECT_EQ(live.calls, (Calls{"revoke a", "revoke b", "revoke c", "restore a 0", "restore a 0", "restore b 0",
                               "restore b 0", "restore c 0"}));
  EXPECT_EQ(live.revoked, (std::set<std::string>{"b"}));
  EXPECT_EQ(captured.count("[ERROR] [cloud-backend] cloud.auth.strava: Failed to release recovery guard for user a"), 1u);
  EXPECT_EQ(captured.count("cloud.auth.strava: Failed to release recovery guard for user b"), 2u);
  EXPECT_EQ(captured.count("cloud.auth.strava: Failed to release recovery guards: b"), 1u);
  EXPECT_GE(captured.count("engine refused"), 3u) << "each failure carries its trace";
}

TEST(DrainUserConnections, ClosesWaitsAndClosesAgain) {
  FakeLiveAccounts live;
  live.connections["a"] = {{"a", "route-1", "ride-1"}, {"a", std::nullopt, std::nullopt}};
  const auto closed = run_async([&]() -> asio::awaitable<std::vector<ClosedConnection>> {
    co_return co_await drain_user_connections(live, "a");
  }());
  EXPECT_EQ(live.calls, (Calls{"close a", "wait a", "close a"}));
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].ride_id, "ride-1");
}

}  // namespace
}  // namespace korvane
