// What /ws takes from a client and gives it back, at the edges: routes far larger than the
// send queue's bound, messages above the size limit, binary frames, over-long texts, the
// close code of a failed handler, and the per-user state left after many short visits.
#include "support/live_fixture.hpp"
#include "support/test_server.hpp"

#include "common/json_read.hpp"

namespace korvane::testing {
namespace {

using boost::asio::awaitable;

// A stored route of `count` points along a meridian.
void store_route(const TestServer& server, const std::string& route_id, int count) {
  std::string points;
  points.reserve(static_cast<std::size_t>(count) * 48);
  for (int i = 0; i < count; ++i) {
    if (i > 0) points += ',';
    points += R"({"lat":)" + std::to_string(45.0 + i * 1e-4) + R"(,"lng":7.0,"elevation_m":)" +
              std::to_string(100 + i % 50) + "}";
  }
  const std::string detail = R"({"id":"g1","name":"Long","source":"gpx","points":[)" + points + "]}";
  DbReader(server).write({{"INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m, "
                           "detail_json) VALUES ('" + route_id + "', 'Long', 'gpx', 'g-" + route_id + "', 0, 0, ?)",
                           detail}});
}

TEST(WsLimits, ARouteFarLargerThanTheSendQueueIsDelivered) {
  TestServer server;
  store_route(server, "r-long", 50000);
  Rider a(server);
  const auto ride = a.join("r-long");
  EXPECT_EQ(a.route()["type"], "route");
  ASSERT_EQ(a.route()["points"].size(), 50000u);
  EXPECT_EQ(a.route()["points"][49999]["lat"], 49.9999);
  // The connection stays usable: the bound applies to what follows the route.
  EXPECT_EQ(a.ride("r-long", 1, 45.0, 7.0)["type"], "nearby_riders");
  // A second rider (and a repeated join of the first) get it too.
  Rider b(server);
  b.join("r-long");
  EXPECT_EQ(b.route()["points"].size(), 50000u);
  EXPECT_EQ(a.join("r-long"), ride);
  EXPECT_EQ(a.route()["points"].size(), 50000u);
}

TEST(WsLimits, MessagesAboveTheLimitCloseTheConnection) {
  TestServer server;
  auto ws = server.ws();
  ws.receive();
  // Just below the limit: an ordinary (unknown) message, answered.
  Json near_limit = {{"type", "ping"}, {"pad", std::string(60 * 1024, 'x')}};
  ws.send(near_limit);
  EXPECT_EQ(ws.receive()["message"], "Unknown message type: ping");
  Json too_big = {{"type", "ping"}, {"pad", std::string(70 * 1024, 'x')}};
  ws.send(too_big);
  EXPECT_THROW(ws.receive(), std::runtime_error);
  EXPECT_EQ(ws.close_code(), 1009);
}

TEST(WsLimits, BinaryFramesAndBrokenTextEndTheConnectionWith1011) {
  TestServer server;
  const auto guest = new_guest(server);
  const std::vector<std::function<void(WsClient&)>> senders = {
      // A binary frame holding a valid message is still not a message of the protocol.
      [&](WsClient& ws) { ws.send_binary(json_text::ws(Json{{"type", "auth"}, {"token", guest.token}})); },
      [](WsClient& ws) { ws.send_text("not json"); },
  };
  for (const auto& send : senders) {
    auto ws = server.ws();
    ws.receive();
    send(ws);
    EXPECT_THROW(ws.receive(), std::runtime_error);
    EXPECT_EQ(ws.close_code(), 1011) << "the close frame reaches the client";
  }
}

TEST(WsLimits, TextsThatOthersSeeOrTheServerStoresAreBounded) {
  TestServer server;
  {
    Rider a(server);
    a.join(std::string(64, 'r'));  // at the bound
    a.ws().send({{"type", "join_route"}, {"route_id", std::string(65, 'r')}});
    EXPECT_THROW(a.ws().receive(), std::runtime_error);
  }
  {
    Rider a(server);
    a.join("route-1");
    a.ride("route-1", 1, 1.0, 1.0, {{"state", std::string(32, 's')}});
    a.ws().send(snapshot("route-1", 2, 1.0, 1.0, {{"state", std::string(33, 's')}}));
    EXPECT_THROW(a.ws().receive(), std::runtime_error);
  }
  Rider a(server);
  const auto ride = a.join("route-1");
  // Characters count, not bytes: 64 three-byte characters are within the bound.
  std::string accented;
  for (int i = 0; i < 64; ++i) accented += "\xe2\x82\xac";
  a.ws().send({{"type", "end_ride"}, {"reason", accented + "x"}});
  EXPECT_EQ(a.ws().receive()["code"], "invalid_ride_finalization");
  a.ws().send({{"type", "end_ride"}, {"reason", accented}});
  EXPECT_EQ(a.ws().receive_type("ride_ended")["ride_id"], ride);
}

TEST(WsLimits, ManyShortVisitsLeaveNoPerUserStateBehind) {
  TestServer server({}, {.manual_clock = true});
  for (int i = 0; i < 20; ++i) {
    Rider rider(server);
    rider.join("route-" + std::to_string(i % 3));
    rider.ride("route-" + std::to_string(i % 3), 1, 1.0, 1.0);
    if (i % 2 == 0) {
      rider.ws().send({{"type", "leave_route"}});
      rider.ws().send({{"type", "end_ride"}});
      rider.ws().receive_type("ride_ended");
    }
    rider.ws().close();
  }
  std::size_t tracked = 1, locks = 1, riders = 1;
  EXPECT_TRUE(eventually([&] {
    server.advance_clock(60.0);  // past the grace period of every ride dropped so far
    server.on_loop([&](Services& s) -> awaitable<void> {
      tracked = s.ws_handler.tracked_users();
      locks = s.ride_engine.user_lock_count();
      riders = s.ride_engine.get_all_riders().size();
      co_return;
    });
    return tracked == 0 && locks == 0 && riders == 0;
  }));
  EXPECT_EQ(tracked, 0u);
  EXPECT_EQ(locks, 0u);
}

// The snapshot path never waits for the disk; a finalization syncs the ride's log before it
// commits, and the checkpoint task syncs live rides' logs in the background.
TEST(LiveDurability, LogsAreSyncedBeforeAFinalizationCommitsAndAtCheckpoints) {
  const auto unsynced = [](TestServer& server, const std::string& ride) {
    bool result = false;
    server.on_loop([&](Services& s) -> awaitable<void> {
      result = s.ride_store.unsynced(ride);
      co_return;
    });
    return result;
  };
  {
    TestServer server({}, {.manual_clock = true});  // no checkpoint comes
    Rider a(server);
    const auto ride = a.join("route-1");
    a.ride("route-1", 1, 1.0, 1.0);
    EXPECT_TRUE(unsynced(server, ride));
    a.ws().send({{"type", "end_ride"}, {"ride_id", ride}, {"operation_id", "op-1"},
                 {"final_snapshot", snapshot("route-1", 2, 1.0, 1.0)}});
    EXPECT_EQ(a.ws().receive_type("ride_ended")["ride_id"], ride);
    EXPECT_FALSE(unsynced(server, ride));
  }
  // Checkpoints every 5 s; the ride never idles out (a finalization would sync it too).
  TestServer server([](Settings& s) { s.ride_idle_timeout_s = 1e9; }, {.manual_clock = true});
  Rider a(server);
  const auto ride = a.join("route-1");
  const auto checkpoint_synced = [&] {
    server.advance_clock(5.0);
    return !unsynced(server, ride);
  };
  a.ride("route-1", 1, 1.0, 1.0);
  EXPECT_TRUE(unsynced(server, ride));
  EXPECT_TRUE(eventually(checkpoint_synced));
  a.ride("route-1", 2, 1.0, 1.0);
  EXPECT_TRUE(unsynced(server, ride));
  EXPECT_TRUE(eventually(checkpoint_synced));
}

}  // namespace
}  // namespace korvane::testing
