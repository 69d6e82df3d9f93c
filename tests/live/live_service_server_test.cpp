// The live ride service and connection registry as other parts of the server use them
// (account deletion, rider directory, ride reset), reached on the server's own loop.
#include "support/live_fixture.hpp"
#include "support/test_server.hpp"

#include "common/json_read.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <fstream>
#include <optional>

namespace korvane::testing {
namespace {

using boost::asio::awaitable;

// The expected stats count four connections (a, a2, other and the anonymous socket) but only three
// users, because a2 reuses a's guest; no route has connections because nobody has joined one.
TEST(LiveRegistry, CloseUserConnectionsClosesEveryConnectionOfTheUser) {
  TestServer server;
  Rider a(server);
  Rider a2(server, a.guest());
  Rider other(server);
  auto anonymous = server.ws();
  anonymous.receive();

  live::ConnectionStats stats;
  std::size_t closed = 0;
  // on_loop runs the coroutine on the server's own loop. The stats are read before the close, so
  // they still include a's two connections, and closed holds the size of the list
  // close_user_connections returns.
  server.on_loop([&](Services& s) -> awaitable<void> {
    stats = s.connection_manager.get_connection_stats();
    closed = (co_await s.connection_manager.close_user_connections(a.user_id())).size();
  });
  EXPECT_EQ(stats, (live::ConnectionStats{.connected_connections = 4, .connected_users = 3, .routes_with_connections = 0}));
  EXPECT_EQ(closed, 2u);
  // The server closes each of a's connections with code 1008 and the reason "Account deleted", so
  // the next receive throws instead of returning a message.
  for (auto* rider : {&a, &a2}) {
    EXPECT_THROW(rider->ws().receive(), std::runtime_error);
    EXPECT_EQ(rider->ws().close_code(), 1008);
    EXPECT_EQ(rider->ws().close_reason(), "Account deleted");
  }
  // Afterwards only other and the anonymous socket remain. A user id with no connections closes
  // nothing and yields an empty list rather than an error.
  server.on_loop([&](Services& s) -> awaitable<void> {
    stats = s.connection_manager.get_connection_stats();
    closed = (co_await s.connection_manager.close_user_connections("nobody")).size();
  });
  EXPECT_EQ(stats.connected_connections, 2u);
  EXPECT_EQ(closed, 0u);
}

TEST(LiveService, RevokedUsersCannotRideUntilRestored) {
  TestServer server;
  Rider a(server);
  const auto ride = a.join("route-1");
  // revoke_user answers with the presences it took away. The second call for the same user yields
  // no value at all, not an empty list, and the assertions below tell the two apart.
  std::optional<std::vector<live::PresencePtr>> first, second;
  server.on_loop([&](Services& s) -> awaitable<void> {
    first = co_await s.ride_engine.revoke_user(a.user_id());
    second = co_await s.ride_engine.revoke_user(a.user_id());
  });
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]->ride_id, ride);
  EXPECT_FALSE(second.has_value());

  // While the user is revoked, a join on the same still-open connection is answered auth_failed,
  // while a different user can still join.
  a.ws().send({{"type", "join_route"}, {"route_id", "route-2"}});
  EXPECT_EQ(a.ws().receive_type("auth_failed")["type"], "auth_failed");
  Rider fresh_attempt(server);  // other users are unaffected
  fresh_attempt.join("route-2");

  bool active = true;
  // restore_user_after_failed_deletion is handed the very presences the first revoke returned, and
  // after it the ride is reported active or finalizing again.
  server.on_loop([&](Services& s) -> awaitable<void> {
    co_await s.ride_engine.restore_user_after_failed_deletion(a.user_id(), *first);
    active = s.ride_engine.is_ride_active_or_finalizing(ride);
  });
  EXPECT_TRUE(active);
  // The ride was removed, not finalized.
  DbReader db(server);
  EXPECT_EQ(db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", ride), "active");
}

// Route 'rb' is named "b" and is 1000 m long, and route 'ra' is named "A". The expected order puts
// "Unknown Route" after "b", which a plain byte comparison of the names would not give, since 'U'
// sorts before 'b'.
TEST(LiveService, LiveRiderDirectorySortsByRouteThenName) {
  TestServer server;
  DbReader(server).write({{"INSERT INTO routes (id, name, source, total_distance_m, total_elevation_m) "
                           "VALUES ('rb', 'b', 'manual', 1000, 10), ('ra', 'A', 'manual', 0, 0)",
                           std::nullopt}});
  Rider on_b(server);
  on_b.join("rb");
  // 2500 m ridden on a 1000 m route would be 250 percent; the directory reports progress_percent
  // as 100 while distance_m keeps the full 2500.
  on_b.ride("rb", 1, 0, 0, {{"distance_m", 2500.0}});
  Rider on_a(server);
  on_a.join("ra");
  Rider nowhere(server);
  // No routes row exists for this id, so the directory names it "Unknown Route", yet route_exists
  // still reports true for it below.
  nowhere.join("no-such-route");
  nowhere.ws().close();

  std::vector<live::LiveRiderEntry> list;
  bool exists = false;
  server.on_loop([&](Services& s) -> awaitable<void> {
    // Wait for the closed connection's drop to be handled.
    for (int i = 0; i < 100; ++i) {
      const auto presence = s.ride_engine.get_rider_by_user_id(nowhere.user_id());
      if (presence && presence->state == "dropped") break;
      // The loop makes at most 100 tries of 10 ms each, about one second. Awaiting the timer hands
      // the loop back so the drop can be processed, and the list is taken whether or not the drop
      // was seen.
      boost::asio::steady_timer t(s.executor, std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    list = s.ride_engine.list_live_riders(std::nullopt);
    exists = s.ride_engine.route_exists("no-such-route");
  });
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].route_name, "A");
  EXPECT_EQ(list[0].rider_id, on_a.user_id());
  EXPECT_EQ(list[1].route_name, "b");
  EXPECT_EQ(list[1].progress_percent, 100.0);
  EXPECT_EQ(list[1].route_total_distance_m, 1000.0);
  EXPECT_EQ(list[1].route_total_elevation_m, 10.0);
  EXPECT_EQ(list[1].distance_m, 2500.0);
  EXPECT_EQ(list[2].route_name, "Unknown Route");
  EXPECT_EQ(list[2].state, "dropped");
  EXPECT_TRUE(exists);
}

// With the manual clock, 0.3 s pass between the first sample and the reset. The next sample's t_ms
// is still below 250, so the clock restarted at the reset rather than at the join, which would
// give at least 300.
TEST(LiveService, ResetRideStartEmptiesTheLogAndRestartsTheClock) {
  TestServer server({}, {.manual_clock = true});
  Rider a(server);
  const auto ride = a.join("route-1");
  a.ride("route-1", 1, 0, 0, {{"distance_ridden_m", 500.0}});
  server.advance_clock(0.3);
  live::PresencePtr presence;
  server.on_loop([&](Services& s) -> awaitable<void> {
    presence = co_await s.ride_engine.reset_ride_start(ride, a.user_id(), 1234.0);
  });
  ASSERT_TRUE(presence);
  EXPECT_EQ(presence->distance_m, 1234.0);
  // reset_ride_start set the position distance to 1234 m while the ridden total restarted from
  // zero: a delta of 3 m yields distance_ridden_m 3, and the sample from before the reset is gone
  // from the log.
  a.ride("route-1", 2, 0, 0, {{"distance_delta_m", 3.0}});
  const auto lines = log_lines(server, ride);
  ASSERT_EQ(lines.size(), 1u);
  const auto sample = json_read::parse(lines[0]);
  EXPECT_LT(sample["t_ms"].get<std::int64_t>(), 250);
  EXPECT_EQ(sample["distance_ridden_m"], 3.0);
}

TEST(LiveService, WaitForUserOperationsWaitsForTheMessagesInFlight) {
  TestServer server;
  Rider a(server);
  // Holding the writer gate keeps a's join_route in flight: it waits to insert its ride.
  std::optional<db::Session> gate;
  server.on_loop([&](Services& s) -> awaitable<void> {
    // The session lives in an optional outside the coroutine, so its write transaction stays open
    // after this on_loop returns, until gate.reset() on a later call.
    gate.emplace(s.session());
    co_await gate->begin_write();
  });
  a.ws().send({{"type", "join_route"}, {"route_id", "route-1"}});
  // Each call reads the count on the loop; eventually repeats it because the join message reaches
  // the handler only after send has returned.
  const auto active = [&] {
    int count = 0;
    server.on_loop([&](Services& s) -> awaitable<void> {
      count = s.ws_handler.active_user_operations(a.user_id());
      co_return;
    });
    return count;
  };
  ASSERT_TRUE(eventually([&] { return active() == 1; }));

  auto waited = std::make_shared<std::atomic<bool>>(false);
  server.on_loop([&](Services& s) -> awaitable<void> {
    // The waiter is spawned detached so this on_loop can return while it is suspended; awaiting it
    // here would block, because the gate is only released by a later on_loop call. The shared flag
    // outlives this call for the detached coroutine.
    boost::asio::co_spawn(
        s.executor,
        [](Services& state, std::string user_id, std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
          co_await state.ws_handler.wait_for_user_operations(std::move(user_id));
          *done = true;
        }(s, a.user_id(), waited),
        boost::asio::detached);
    // A user with no message in flight, or never seen, does not wait.
    co_await s.ws_handler.wait_for_user_operations("never-seen");
  });
  // The waiter has run up to its wait: only the join's end can wake it.
  server.on_loop([](Services&) -> awaitable<void> { co_return; });
  EXPECT_FALSE(*waited);

  server.on_loop([&](Services&) -> awaitable<void> {
    gate.reset();  // rolls back and opens the gate
    co_return;
  });
  EXPECT_EQ(a.ws().receive_type("ride_joined")["route_id"], "route-1");
  EXPECT_TRUE(eventually([&] { return waited->load(); }));
  EXPECT_EQ(active(), 0);

  // Nothing of the user stays behind once its connection is gone.
  a.ws().close();
  EXPECT_TRUE(eventually([&] {
    std::size_t tracked = 1;
    server.on_loop([&](Services& s) -> awaitable<void> {
      tracked = s.ws_handler.tracked_users();
      co_return;
    });
    return tracked == 0;
  }));
}

// A join that is under way when the shut-down begins is waited for and its ride ended with
// the others; a join after that is refused. No ride is left "active".
TEST(LiveLifecycle, AJoinThatRacesTheShutDownLeavesNoActiveRide) {
  TestServer server;
  const auto guest = new_guest(server);
  std::optional<db::Session> gate;
  auto joined = std::make_shared<std::optional<std::string>>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  server.on_loop([&](Services& s) -> awaitable<void> {
    gate.emplace(s.session());
    co_await gate->begin_write();  // the join waits to insert its ride
    // The join is spawned first so it is already waiting on the gate when stop begins. Both run
    // detached because each finishes only after a later on_loop call releases the gate.
    boost::asio::co_spawn(
        s.executor,
        [](Services& state, std::string user_id, std::shared_ptr<std::optional<std::string>> out) -> awaitable<void> {
          auto presence = co_await state.ride_engine.join_route("route-1", std::move(user_id), "Guest Rider");
          *out = presence->ride_id;
        }(s, guest.user_id, joined),
        boost::asio::detached);
    boost::asio::co_spawn(
        s.executor,
        [](Services& state, std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
          co_await state.ride_engine.stop();
          *done = true;
        }(s, stopped),
        boost::asio::detached);
  });
  // Both have run up to their waits: only the gate's release lets them on.
  server.on_loop([](Services&) -> awaitable<void> { co_return; });
  EXPECT_FALSE(*stopped) << "the stop waits for the join under way";
  server.on_loop([&](Services&) -> awaitable<void> {
    gate.reset();
    co_return;
  });
  // Once the gate opens, the join inserts its ride and returns it, and the stop, which waited for
  // it, ends that ride with the reason "shutdown".
  ASSERT_TRUE(eventually([&] { return stopped->load(); }));
  ASSERT_TRUE(joined->has_value());
  DbReader db(server);
  EXPECT_EQ(db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", **joined), "ended");
  EXPECT_EQ(db.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", **joined), "shutdown");

  bool refused = false;
  // refused is set only when join_route throws ServiceStoppingError.
  server.on_loop([&](Services& s) -> awaitable<void> {
    try {
      co_await s.ride_engine.join_route("route-1", guest.user_id, "Guest Rider");
    } catch (const live::ServiceStoppingError&) {
      refused = true;
    }
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM rides WHERE status = 'active'"), 0);
}

}  // namespace
}  // namespace korvane::testing
