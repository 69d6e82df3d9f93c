/*
 * Drives the live WebSocket protocol end to end: Rider clients talk to a TestServer over real
 * sockets, on_loop runs coroutines on the server's own loop to read engine, connection and store
 * state, and DbReader and log_lines check what was persisted. Tests given manual_clock move time
 * only through advance_clock, so grace periods, idle timeouts and restarted ride clocks follow the
 * test's steps exactly. Many checks compare json_text::ws output character for character, which
 * makes member order and number formatting part of what is tested. An empty
 * receive_until_round_trip is how a test shows that nothing was sent.
 */
#include "support/live_fixture.hpp"
#include "support/test_server.hpp"

#include "common/json_read.hpp"
#include "storage/ride_store.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace korvane::testing {
namespace {

// Kilometres per degree of latitude on a sphere of radius 6371 km, about 111.19. A distance in km
// divided by it gives the latitude offset; for example, 2.1 km is about 0.0189 degrees.
constexpr double kKmPerDegree = 6371.0 * 3.14159265358979323846 / 180.0;

// Keeps the order of the riders array, so comparisons against a vector also check the listing
// order.
std::vector<std::string> rider_ids(const Json& nearby) {
  std::vector<std::string> ids;
  for (const auto& r : nearby["riders"]) ids.push_back(r["rider_id"].get<std::string>());
  return ids;
}

TEST(LiveConversation, HelloAuthJoinRouteAndRoomAnnouncements) {
  TestServer server;
  Rider a(server);
  EXPECT_EQ(a.hello()["type"], "hello");
  // Before auth, the greeting already carries a user id beginning with conn-.
  EXPECT_TRUE(a.hello()["user_id"].get<std::string>().starts_with("conn-"));
  EXPECT_EQ(json_text::ws(a.auth_ok()), R"({"type":"auth_ok","user":{"id":")" + a.user_id() +
                                            R"(","name":"Guest Rider","nickname":null,"avatar":null}})");

  const auto ride_a = a.join("route-1");
  EXPECT_EQ(json_text::ws(a.joined()),
            R"({"type":"ride_joined","ride_id":")" + ride_a + R"(","route_id":"route-1"})");
  EXPECT_EQ(json_text::ws(a.route()), R"({"type":"route","route_id":"route-1","points":[]})");

  Rider b(server);
  const auto ride_b = b.join("route-1");
  const auto joined = a.ws().receive_type("rider_joined");
  EXPECT_EQ(joined["rider"]["ride_id"], ride_b);
  EXPECT_EQ(joined["rider"]["rider_id"], b.user_id());
  EXPECT_TRUE(b.ws().receive_until_round_trip().empty()) << "no rider_joined to the joiner";

  // A repeated join answers the same ride and tells the room nothing.
  b.ws().send({{"type", "join_route"}, {"route_id", "route-1"}});
  EXPECT_EQ(b.ws().receive_type("ride_joined")["ride_id"], ride_b);
  EXPECT_EQ(b.ws().receive()["type"], "route");
  EXPECT_TRUE(a.ws().receive_until_round_trip().empty());

  // Leaving tells the room and answers nothing to the sender.
  b.ws().send({{"type", "leave_route"}});
  const auto left = a.ws().receive_type("rider_left");
  // rider_left carries the ride id twice, as id and as ride_id, with the rider's user id between
  // them.
  EXPECT_EQ(json_text::ws(left), R"({"type":"rider_left","id":")" + ride_b + R"(","rider_id":")" + b.user_id() +
                                     R"(","ride_id":")" + ride_b + R"("})");
  EXPECT_TRUE(b.ws().receive_until_round_trip().empty());
  DbReader db(server);
  // The ride row is ended after the leave is handled, so it is polled. An explicit leave_route is
  // summarised with end_reason "disconnect".
  EXPECT_TRUE(eventually([&] { return db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", ride_b) == "ended"; }));
  EXPECT_EQ(db.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", ride_b), "disconnect");
}

TEST(LiveConversation, StoredRouteGeometryPlacesTheRiderAtItsFirstPoint) {
  TestServer server;
  DbReader(server).write(
      {{"INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m, detail_json) VALUES "
        "('r-geo', 'Hill', 'gpx', 'g1', 0, 0, '{\"id\":\"g1\",\"name\":\"Hill\",\"source\":\"gpx\",\"points\":["
        "{\"lat\":45.0,\"lng\":7.0,\"elevation_m\":100.0},{\"lat\":45.001,\"lng\":7.0,\"elevation_m\":110.0}]}')",
        std::nullopt}});
  Rider a(server);
  a.join("r-geo");
  const auto& points = a.route()["points"];
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(a.route()["route_id"], "r-geo");
  std::vector<std::string> keys;
  for (auto& [k, v] : points[0].items()) keys.push_back(k);
  // The served points carry three derived members after the stored lat, lng and elevation_m, in
  // this exact order.
  EXPECT_EQ(keys, (std::vector<std::string>{"lat", "lng", "elevation_m", "cumulative_dist_m", "grade_pct", "bearing_deg"}));
  Rider b(server);
  b.join("route-elsewhere");
  // b sees a, who has sent no snapshot yet, coasting at the route's first point.
  const auto nearby = b.ride("route-elsewhere", 0, 45.0, 7.0);
  ASSERT_EQ(nearby["riders"].size(), 1u);
  EXPECT_EQ(nearby["riders"][0]["lat"], 45.0);
  EXPECT_EQ(nearby["riders"][0]["lng"], 7.0);
  EXPECT_EQ(nearby["riders"][0]["bearing"], 0.0);
  EXPECT_EQ(nearby["riders"][0]["state"], "coasting");
}

TEST(LiveConversation, ARouteRewrittenByAnotherProcessIsServedAnewOnTheNextJoin) {
  TestServer server;
  const std::string two_points =
      R"({"id":"g1","name":"Hill","source":"gpx","points":[{"lat":45.0,"lng":7.0,"elevation_m":100.0},)"
      R"({"lat":45.001,"lng":7.0,"elevation_m":110.0}]})";
  const std::string three_points =
      R"({"id":"g1","name":"Hill","source":"gpx","points":[{"lat":46.0,"lng":8.0,"elevation_m":100.0},)"
      R"({"lat":46.001,"lng":8.0,"elevation_m":110.0},{"lat":46.002,"lng":8.0,"elevation_m":120.0}]})";
  DbReader db(server);
  db.write({{"INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m, detail_json) "
             "VALUES ('r-geo', 'Hill', 'gpx', 'g1', 0, 0, ?)",
             two_points}});
  Rider first(server);
  first.join("r-geo");
  ASSERT_EQ(first.route()["points"].size(), 2u);

  // Another connection (as the catalogue import of the maintenance command does) rewrites
  // the row without telling the server.
  db.write({{"UPDATE routes SET detail_json = ? WHERE id = 'r-geo'", three_points}});
  Rider second(server);
  second.join("r-geo");
  // The second join serves three points starting at 46.0, so the route detail is read again rather
  // than kept from the first join.
  ASSERT_EQ(second.route()["points"].size(), 3u);
  EXPECT_EQ(second.route()["points"][0]["lat"], 46.0);
}

TEST(LiveConversation, ALiveRideKeepsItsLogOpenUntilItEnds) {
  TestServer server;
  const auto open_logs = [&] {
    std::size_t n = 0;
    server.on_loop([&](Services& state) -> boost::asio::awaitable<void> {
      // open_logs counts the log files the ride store holds open; one live ride with two samples
      // keeps exactly one open.
      n = state.ride_store.open_logs();
      co_return;
    });
    return n;
  };
  Rider a(server);
  a.join("route-log");
  a.ride("route-log", 1, 45.0, 7.0);
  a.ride("route-log", 2, 45.0001, 7.0);
  EXPECT_EQ(open_logs(), 1u);
  a.ws().send(Json{{"type", "leave_route"}});
  // The log closes only once the ride is ended, which happens after leave_route is handled, hence
  // the polling.
  EXPECT_TRUE(eventually([&] { return open_logs() == 0; }));
}

TEST(LiveConversation, MessagesBeforeAuthAndUnknownTypes) {
  TestServer server;
  auto ws = server.ws();
  ws.receive();
  // Every ride message before auth gets only {"type":"auth_failed"}, and the connection stays
  // usable, as the following answers show.
  for (const Json& m : {Json{{"type", "join_route"}, {"route_id", "r"}}, snapshot("r", 1, 0, 0),
                        Json{{"type", "end_ride"}}, Json{{"type", "leave_route"}}}) {
    ws.send(m);
    EXPECT_EQ(json_text::ws(ws.receive()), R"({"type":"auth_failed"})") << m.dump();
  }
  ws.send({{"type", "ping"}});
  EXPECT_EQ(json_text::ws(ws.receive()), R"({"type":"error","message":"Unknown message type: ping"})");
  // A message without a type is reported with the type rendered as None.
  ws.send(Json{{"x", 1}});
  EXPECT_EQ(ws.receive()["message"], "Unknown message type: None");
  // A bad token and a missing token are both answered auth_failed without closing the connection.
  ws.send({{"type", "auth"}, {"token", "not-a-token"}});
  EXPECT_EQ(ws.receive()["type"], "auth_failed");
  ws.send({{"type", "auth"}});
  EXPECT_EQ(ws.receive()["type"], "auth_failed");
}

TEST(LiveConversation, MalformedMessagesCloseTheConnectionAndDropTheRide) {
  TestServer server;
  Rider a(server);
  const auto ride_a = a.join("route-1");
  Rider b(server);
  const auto ride_b = b.join("route-1");
  a.ws().receive_type("rider_joined");
  // Reports "not live" when no presence in the engine has this ride id.
  const auto state_of = [&server](const std::string& ride_id) {
    std::string state = "not live";
    server.on_loop([&](Services& s) -> boost::asio::awaitable<void> {
      for (const auto& presence : s.ride_engine.get_all_riders()) {
        if (presence->ride_id == ride_id) state = presence->state;
      }
      co_return;
    });
    return state;
  };

  // Unlike an unknown type, a join without route_id closes the connection, so the next receive
  // throws.
  b.ws().send({{"type", "join_route"}});  // no route_id
  EXPECT_THROW(b.ws().receive(), std::runtime_error);
  const auto dropped = a.ws().receive_type("rider_dropped");
  EXPECT_EQ(dropped["rider_id"], b.user_id());
  EXPECT_EQ(dropped["ride_id"], ride_b);
  // The ride stays live, dropped, for its grace period.
  EXPECT_EQ(state_of(ride_b), "dropped");
  EXPECT_EQ(state_of(ride_a), "coasting");

  // A negative distance_ridden_m also counts as malformed and closes a's connection the same way.
  a.ws().send(snapshot("route-1", 1, 0, 0, {{"distance_ridden_m", -1}}));
  EXPECT_THROW(a.ws().receive(), std::runtime_error);
  // a's drop is handled after its close, so the state is polled until it reads dropped.
  EXPECT_TRUE(eventually([&] { return state_of(ride_a) == "dropped"; }));
}

TEST(LiveConversation, RouteSwitchEndsTheOldRideQuietly) {
  TestServer server;
  Rider watcher(server);
  watcher.join("route-a");
  Rider a(server);
  const auto old_ride = a.join("route-a");
  watcher.ws().receive_type("rider_joined");
  // Joining route-b from a connection on route-a ends the old ride with end_reason disconnect and
  // records a route_leave event whose metadata gives route_switch. No rider_left is announced to
  // route-a.
  const auto new_ride = a.join("route-b");
  EXPECT_NE(old_ride, new_ride);
  EXPECT_TRUE(watcher.ws().receive_until_round_trip().empty()) << "no rider_left to route-a";
  DbReader db(server);
  EXPECT_EQ(db.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", old_ride), "disconnect");
  EXPECT_EQ(db.scalar<std::string>("SELECT metadata_json FROM analytics_events WHERE event_type = 'route_leave' AND ride_id = ?",
                                   old_ride),
            R"({"reason":"route_switch"})");
  EXPECT_EQ(db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", new_ride), "active");
}

TEST(LiveSnapshots, NearbyListsRadiusUsersStatesAndSequence) {
  TestServer server;
  Rider a(server);
  a.join("route-1");
  Rider near(server);
  near.join("route-2");  // other routes count too
  Rider far(server);
  far.join("route-1");
  Rider coasting(server);
  coasting.join("route-1");

  const double lat = 45.0;
  // near stands 1.999 km north and far 2.1 km north, about 0.01798 and 0.01889 degrees, so the
  // radius lies between them. near rides route-2 and is still listed.
  near.ride("route-2", 0, lat + 1.999 / kKmPerDegree, 7.0);
  far.ride("route-1", 0, lat + 2.1 / kKmPerDegree, 7.0);
  coasting.ride("route-1", 0, lat, 7.0, {{"state", "paused"}});  // not an active state

  auto nearby = a.ride("route-1", 0, lat, 7.0);
  // Only near is listed: a never sees itself, far is out of range and the paused rider is excluded
  // by its state.
  EXPECT_EQ(rider_ids(nearby), std::vector<std::string>{near.user_id()});
  const auto& entry = nearby["riders"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "rider_id", "ride_id", "name", "route_id", "lat", "lng", "bearing",
                                            "speed_mps", "power", "distance_m", "grade_pct", "state"}));
  EXPECT_EQ(entry["power"], 200.0);
  EXPECT_EQ(entry["speed_mps"], 8.0);

  // A second connection of the same user gets the answer too, and its own rides never list.
  Rider a2(server, a.guest());
  a2.join("route-3");
  a.ws().send(snapshot("route-1", 1, lat, 7.0));
  EXPECT_EQ(rider_ids(a.ws().receive_type("nearby_riders")), std::vector<std::string>{near.user_id()});
  EXPECT_EQ(rider_ids(a2.ws().receive_type("nearby_riders")), std::vector<std::string>{near.user_id()});

  // Repeated and older seq values are dropped without an answer.
  a.ws().send(snapshot("route-1", 1, lat, 7.0));
  a.ws().send(snapshot("route-1", 0, lat, 7.0));
  EXPECT_TRUE(a.ws().receive_until_round_trip().empty());

  // A dropped rider disappears from the lists.
  near.ws().close();
  std::int64_t seq = 2;
  // Each try takes a fresh seq, since a repeated one would get no answer; the list empties once
  // near's drop is handled.
  EXPECT_TRUE(eventually([&] { return rider_ids(a.ride("route-1", seq++, lat, 7.0)).empty(); }));
}

TEST(LiveSnapshots, SampleLogLinesAndCumulativeTotals) {
  TestServer server;
  Rider a(server);
  const auto ride = a.join("route-1");
  // seq 1 reports a ridden total of 150 m against the server's 0, so the line records a delta of
  // 150, and the elevation gain delta of 2.5 becomes the total of 2.5.
  a.ride("route-1", 1, 45.0, 7.0, {{"distance_ridden_m", 150.0}, {"elevation_gain_delta_m", 2.5}, {"cadence", 90}});
  a.ride("route-1", 2, 45.0, 7.0, {{"distance_ridden_m", 100.0}, {"hr", 140}});
  a.ride("route-1", 3, 45.0, 7.0, {{"distance_delta_m", -5.0}, {"power", std::numeric_limits<double>::quiet_NaN()}});
  a.ride("route-1", 4, 45.0, 7.0, {{"distance_delta_m", 20.0}, {"elevation_gain_m", 1.0}});

  const auto lines = log_lines(server, ride);
  ASSERT_EQ(lines.size(), 4u);
  const auto first = json_read::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  // Log lines keep this member order. expected_first below also fixes the formatting: ", " between
  // members, ": " after keys, and doubles written with a decimal point, such as 45.0.
  EXPECT_EQ(keys, (std::vector<std::string>{"t_ms", "wall_ts", "lat", "lng", "elevation_m", "distance_m", "speed_mps",
                                            "grade_pct", "power_raw", "power_smoothed", "cadence", "hr",
                                            "distance_delta_m", "elevation_gain_delta_m", "seq", "operation_id",
                                            "distance_ridden_m", "elevation_gain_m"}));
  // wall_ts and t_ms are taken from the line itself because they depend on real time; everything
  // else is compared exactly.
  const auto wall = first["wall_ts"].get<std::string>();
  const auto expected_first =
      R"({"t_ms": )" + std::to_string(first["t_ms"].get<std::int64_t>()) + R"(, "wall_ts": ")" + wall +
      R"(", "lat": 45.0, "lng": 7.0, "elevation_m": 0.0, "distance_m": 10.0, "speed_mps": 8.0, "grade_pct": 1.5, )"
      R"("power_raw": 210.0, "power_smoothed": 200.0, "cadence": 90.0, "hr": null, "distance_delta_m": 150.0, )"
      R"("elevation_gain_delta_m": 2.5, "seq": 1, "operation_id": null, "distance_ridden_m": 150.0, )"
      R"("elevation_gain_m": 2.5})";
  EXPECT_EQ(lines[0], expected_first);
  // wall_ts is written with an explicit +00:00 offset.
  EXPECT_TRUE(wall.ends_with("+00:00"));
  // A client total below the server's adds nothing.
  EXPECT_NE(lines[1].find(R"("distance_delta_m": 0.0, "elevation_gain_delta_m": 0.0, "seq": 2, "operation_id": null, "distance_ridden_m": 150.0)"),
            std::string::npos) << lines[1];
  // A negative delta adds nothing; NaN is recorded as the bare token.
  EXPECT_NE(lines[2].find(R"("power_raw": NaN)"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(R"("distance_delta_m": 0.0, "elevation_gain_delta_m": 0.0, "seq": 3, "operation_id": null, "distance_ridden_m": 150.0)"),
            std::string::npos) << lines[2];
  // seq 4 adds its delta of 20 to 150, giving 170. Its elevation_gain_m of 1.0 is below the 2.5
  // already recorded, so the gain total stays 2.5 and its delta is 0.
  EXPECT_NE(lines[3].find(R"("distance_delta_m": 20.0, "elevation_gain_delta_m": 0.0, "seq": 4, "operation_id": null, "distance_ridden_m": 170.0, "elevation_gain_m": 2.5})"),
            std::string::npos) << lines[3];
}

TEST(LiveGrace, DropResumeTwoConnectionsAndExpiry) {
  // A grace period of 60 s; the ride never idles out meanwhile.
  TestServer server([](Settings& s) { s.ride_idle_timeout_s = 3600.0; }, {.manual_clock = true});
  Rider watcher(server);
  watcher.join("route-1");
  const auto guest = new_guest(server);
  std::string ride;
  {
    Rider a(server, guest);
    ride = a.join("route-1");
    watcher.ws().receive_type("rider_joined");
    a.ws().close();
  }
  // Closing a's only connection drops the ride at once; the ride is not ended while the grace
  // period runs.
  EXPECT_EQ(watcher.ws().receive_type("rider_dropped")["ride_id"], ride);

  // Resumed within the grace period: same ride, announced again.
  server.advance_clock(59.0);
  Rider back(server, guest);
  back.join("route-1");
  // Rejoining after 59 s, one second inside the grace period, resumes the same ride and marks the
  // answer resumed; the watcher is told rider_joined again.
  EXPECT_EQ(back.joined()["ride_id"], ride);
  EXPECT_EQ(back.joined()["resumed"], true);
  EXPECT_EQ(watcher.ws().receive_type("rider_joined")["rider"]["ride_id"], ride);

  // Two connections carry the ride: closing one drops nothing.
  Rider twin(server, guest);
  twin.join("route-1");
  EXPECT_EQ(twin.joined()["ride_id"], ride);
  watcher.ws().receive_type("rider_joined");
  twin.ws().close();
  // count_ride_connections is polled until the twin's close is handled, which leaves only back
  // carrying the ride.
  EXPECT_TRUE(eventually([&] {
    int carrying = 0;
    server.on_loop([&](Services& s) -> boost::asio::awaitable<void> {
      carrying = s.connection_manager.count_ride_connections(ride);
      co_return;
    });
    return carrying == 1;
  }));
  // 120 s, twice the grace period, pass with no announcement, because one connection still carries
  // the ride.
  server.advance_clock(120.0);
  EXPECT_TRUE(watcher.ws().receive_until_round_trip().empty());

  // The last connection closes and nobody comes back: dropped, then left after the grace.
  back.ws().close();
  EXPECT_EQ(watcher.ws().receive_type("rider_dropped")["ride_id"], ride);
  server.advance_clock(59.0);
  EXPECT_TRUE(watcher.ws().receive_until_round_trip().empty()) << "still within the grace period";
  // rider_left comes exactly when the 60 s grace period has passed since the drop: nothing at 59
  // s, then rider_left after one more second.
  server.advance_clock(1.0);
  EXPECT_EQ(watcher.ws().receive_type("rider_left")["ride_id"], ride);
  DbReader db(server);
  EXPECT_TRUE(eventually([&] { return db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", ride) == "ended"; }));
  EXPECT_EQ(db.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", ride), "disconnect");
}

TEST(LiveGrace, IdleTimeoutEndsSilentRides) {
  TestServer server({}, {.manual_clock = true});  // checkpoints every 5 s, rides idle after 60 s
  Rider a(server);
  const auto ride = a.join("route-1");
  a.ride("route-1", 1, 1.0, 1.0);
  DbReader db(server);
  server.advance_clock(61.0);  // the next checkpoint finds the ride silent for 61 s
  EXPECT_TRUE(eventually([&] { return db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", ride) == "ended"; }));
  EXPECT_EQ(db.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", ride), "idle_timeout");
  // The connection keeps its ride: further snapshots are dropped silently.
  a.ws().send(snapshot("route-1", 2, 1.0, 1.0));
  EXPECT_TRUE(a.ws().receive_until_round_trip().empty());
}

TEST(LiveEndRide, AnswersAndCodedErrors) {
  TestServer server;
  Rider a(server);
  // A plain end_ride with no current ride is still answered ride_ended, with null ids and the
  // default reason user_button.
  a.ws().send({{"type", "end_ride"}});
  EXPECT_EQ(json_text::ws(a.ws().receive()),
            R"({"type":"ride_ended","ride_id":null,"operation_id":null,"reason":"user_button"})");

  // ride_id and operation_id without final_snapshot are refused; the error echoes both values and
  // is not retryable.
  a.ws().send({{"type", "end_ride"}, {"ride_id", "r-1"}, {"operation_id", "op-1"}});
  EXPECT_EQ(json_text::ws(a.ws().receive()),
            R"({"type":"error","code":"invalid_ride_finalization","message":"ride_id, operation_id, and final_snapshot )"
            R"(must be provided together and contain valid values","ride_id":"r-1","operation_id":"op-1","retryable":false})");
  // An operation_id of 65 characters is refused as invalid even with all three members present.
  a.ws().send({{"type", "end_ride"}, {"ride_id", "r-1"}, {"operation_id", std::string(65, 'x')}, {"final_snapshot", snapshot("r", 1, 0, 0)}});
  EXPECT_EQ(a.ws().receive()["code"], "invalid_ride_finalization");

  Rider b(server);
  const auto ride_b = b.join("route-b");
  // Another user's ride is refused as not existing for a, and the error is not retryable.
  a.ws().send({{"type", "end_ride"}, {"ride_id", ride_b}, {"operation_id", "op-x"}, {"final_snapshot", snapshot("route-b", 1, 0, 0)}});
  EXPECT_EQ(json_text::ws(a.ws().receive()),
            R"({"type":"error","code":"ride_finalization_rejected","message":"ride does not exist for this user","ride_id":")" +
                ride_b + R"(","operation_id":"op-x","retryable":false})");
  // The final snapshot must name the ride's own route, so a snapshot for route "other" is rejected
  // for b's ride on route-b.
  b.ws().send({{"type", "end_ride"}, {"ride_id", ride_b}, {"operation_id", "op-y"}, {"final_snapshot", snapshot("other", 1, 0, 0)}});
  EXPECT_EQ(b.ws().receive()["message"], "final snapshot route does not match ride");
}

TEST(LiveEndRide, DurableRequestsTakeEffectOnce) {
  TestServer server;
  Rider watcher(server);
  watcher.join("route-1");
  Rider a(server);
  const auto ride = a.join("route-1");
  watcher.ws().receive_type("rider_joined");
  Rider a2(server, a.guest());  // a second connection carrying the same ride
  EXPECT_EQ(a2.join("route-1"), ride);
  watcher.ws().receive_type("rider_joined");
  a.ride("route-1", 1, 1.0, 1.0, {{"distance_ridden_m", 100.0}});
  const Json request = {{"type", "end_ride"}, {"ride_id", ride}, {"operation_id", "op-1"}, {"reason", "finished"},
                        {"final_snapshot", snapshot("route-1", 2, 1.0, 1.0, {{"distance_ridden_m", 120.0}})}};
  // The first request ends the ride, appends the final snapshot and announces rider_left to the
  // room.
  a.ws().send(request);
  EXPECT_EQ(json_text::ws(a.ws().receive()),
            R"({"type":"ride_ended","ride_id":")" + ride + R"(","operation_id":"op-1","reason":"finished"})");
  EXPECT_EQ(watcher.ws().receive_type("rider_left")["ride_id"], ride);
  // The identical request sent again is answered with the same operation id and adds no log line,
  // no second ride_end event and no change to the summary. The log holds seq 1 and the final seq
  // 2, and the summary keeps 120.
  a.ws().send(request);
  EXPECT_EQ(a.ws().receive()["operation_id"], "op-1");
  EXPECT_EQ(log_lines(server, ride).size(), 2u);
  DbReader db(server);
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM analytics_events WHERE event_type = 'ride_end'"), 1);
  EXPECT_EQ(db.scalar<double>("SELECT distance_ridden_m FROM ride_summary WHERE ride_id = ?", ride), 120.0);
  EXPECT_EQ(db.scalar<std::string>("SELECT finalization_operation_id FROM rides WHERE id = ?", ride), "op-1");

  Json other = request;
  other["operation_id"] = "op-2";
  // The same ride under a different operation id gets ride_finalization_conflict.
  a.ws().send(other);
  EXPECT_EQ(a.ws().receive()["code"], "ride_finalization_conflict");
  // A plain end request (from the connection that still has the ride as its current one)
  // changes nothing and answers the stored operation id.
  a2.ws().send({{"type", "end_ride"}, {"reason", "again"}});
  const auto plain = a2.ws().receive_type("ride_ended");
  EXPECT_EQ(json_text::ws(plain),
            R"({"type":"ride_ended","ride_id":")" + ride + R"(","operation_id":"op-1","reason":"again"})");
  // The plain end echoed the reason "again", yet the stored end_reason stays finished.
  EXPECT_EQ(db.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", ride), "finished");
}

TEST(LiveEndRide, PersistedRideAfterARestart) {
  TestServer server;
  const auto guest = new_guest(server);
  std::string ride;
  {
    Rider a(server, guest);
    ride = a.join("route-1");
    a.ride("route-1", 1, 1.0, 1.0, {{"distance_ridden_m", 50.0}});
    a.ride("route-1", 2, 1.0, 1.0, {{"distance_ridden_m", 80.0}});
  }
  // A crash leaves the ride active; simulate it by ending the server without finalizing.
  const auto last_t = json_read::parse(log_lines(server, ride).back())["t_ms"].get<std::int64_t>();
  server.stop();
  // Shut-down ended the ride; put it back to "active" without a summary, as a crash leaves it.
  DbReader(server).write({{"UPDATE rides SET status = 'active', ended_at = NULL WHERE id = ?", ride},
                          {"DELETE FROM ride_summary WHERE ride_id = ?", ride}});
  server.start();
  Rider a(server, guest);
  // After the restart, the durable end writes its final sample after the two logged ones: 1 ms
  // after the last t_ms, with distance_ridden_m 80 + 5 = 85, continuing from the totals in the
  // log.
  a.ws().send({{"type", "end_ride"}, {"ride_id", ride}, {"operation_id", "op-9"},
               {"final_snapshot", snapshot("route-1", 3, 1.0, 1.0, {{"distance_delta_m", 5.0}})}});
  EXPECT_EQ(a.ws().receive()["ride_id"], ride);
  const auto lines = log_lines(server, ride);
  ASSERT_EQ(lines.size(), 3u);
  const auto final_sample = json_read::parse(lines.back());
  EXPECT_EQ(final_sample["t_ms"], last_t + 1);
  EXPECT_EQ(final_sample["operation_id"], "op-9");
  EXPECT_EQ(final_sample["distance_ridden_m"], 85.0);
  DbReader db(server);
  EXPECT_EQ(db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", ride), "ended");
  EXPECT_EQ(db.scalar<double>("SELECT distance_ridden_m FROM ride_summary WHERE ride_id = ?", ride), 85.0);
}

TEST(LiveAuth, RebindingMovesTheLiveRide) {
  TestServer server;
  Rider a(server);
  const auto ride = a.join("route-1");
  a.ride("route-1", 1, 1.0, 1.0);
  Rider b(server);
  b.join("route-1");
  std::int64_t b_seq = 0;
  // Each call sends b's next seq, so every snapshot is fresh and answered, and returns the first
  // listed rider, which is a.
  const auto a_as_b_sees_it = [&] { return b.ride("route-1", ++b_seq, 1.0, 1.0)["riders"].at(0); };
  EXPECT_EQ(a_as_b_sees_it()["rider_id"], a.user_id());
  const auto other = new_guest(server);
  // Authenticating again on the same connection as another guest moves the live ride: the rides
  // row and the presence both take the new user id.
  a.ws().send({{"type", "auth"}, {"token", other.token}});
  EXPECT_EQ(a.ws().receive_type("auth_ok")["user"]["id"], other.user_id);
  DbReader db(server);
  EXPECT_EQ(db.scalar<std::string>("SELECT user_id FROM rides WHERE id = ?", ride), other.user_id);
  // Others see the new identity although the ride has not moved since.
  EXPECT_EQ(a_as_b_sees_it()["rider_id"], other.user_id);
  // After the move, snapshots from the connection are still answered with nearby_riders.
  a.ws().send(snapshot("route-1", 2, 0, 0));
  EXPECT_EQ(a.ws().receive_type("nearby_riders")["type"], "nearby_riders");
}

TEST(LiveLifecycle, ShutdownEndsLiveRidesAndBackfillFillsOnlyEndedRides) {
  TestServer server;
  Rider a(server);
  Rider b(server);
  const auto ride_a = a.join("route-1");
  const auto ride_b = b.join("route-2");
  a.ride("route-1", 1, 1.0, 1.0);
  server.stop();
  DbReader db(server);
  // stop ends every live ride, with or without samples, with end_reason shutdown.
  for (const auto& ride : {ride_a, ride_b}) {
    EXPECT_EQ(db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", ride), "ended");
    EXPECT_EQ(db.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", ride), "shutdown");
  }

  // Ended rides without a summary get one at the next start. Rides a crash left "active"
  // (with or without samples) are left alone: their clients end them later.
  db.write({{"DELETE FROM ride_summary", std::nullopt},
            {"INSERT INTO rides (id, user_id, route_id, name, status, distance_m, duration_s, elevation_gain_m, "
             "avg_power_w, avg_speed_mps) VALUES ('active-1', 'u', 'r', 'Ride', 'active', 0, 0, 0, 0, 0), "
             "('active-2', 'u', 'r', 'Ride', 'active', 0, 0, 0, 0, 0)",
             std::nullopt}});
  // A RideStore opened directly on the server's storage directories writes a log for active-2
  // while the server is stopped.
  const RideStore logs(server.settings().storage_dir, server.settings().rides_storage_subdir);
  RideSample sample;
  sample.t_ms = 1000;
  sample.wall_ts = "2026-01-01T00:00:00+00:00";
  sample.distance_ridden_m = 42.0;
  logs.append("active-2", std::span<const RideSample>(&sample, 1));
  server.start();
  // The back-fill runs beside serving.
  EXPECT_TRUE(eventually([&] { return db.scalar<std::int64_t>("SELECT COUNT(*) FROM ride_summary") == 2; }));
  // ride_a has a sample in its log and is summarised as backfill; ride_b never sent one and gets
  // backfill_nodata.
  EXPECT_EQ(db.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", ride_a), "backfill");
  EXPECT_EQ(db.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", ride_b), "backfill_nodata");
  for (const std::string active : {"active-1", "active-2"}) {
    EXPECT_EQ(db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", active), "active");
    EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM ride_summary WHERE ride_id = ?", active), 0);
  }
  // The back-fill leaves active-2's log with its single sample.
  EXPECT_EQ(logs.read_all("active-2").size(), 1u);
  server.stop();
  server.start();
  // A second restart finds every ended ride already summarised and adds nothing.
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM ride_summary"), 2);
}

TEST(LiveBackpressure, AClientThatNeverReadsIsCutOffAndDelaysNobody) {
  TestServer server;
  std::vector<std::unique_ptr<Rider>> crowd;
  // Each of the 30 riders sends a position, so every nearby answer lists all of them.
  for (int i = 0; i < 30; ++i) {
    crowd.push_back(std::make_unique<Rider>(server));
    crowd.back()->join("route-1");
    crowd.back()->ride("route-1", 0, 1.0, 1.0);
  }
  Rider reader(server);
  reader.join("route-1");
  Rider stalled(server, new_guest(server), 4096);
  stalled.join("route-1");
  // Every answer to the stalled rider lists the crowd (~8 KB); it never reads them, so its
  // queue grows past the bound and the server cuts it off — possibly while it is still
  // sending, which the flood then sees as a reset.
  try {
    for (int i = 1; i <= 1500; ++i) stalled.ws().send(snapshot("route-1", i, 1.0, 1.0));
  } catch (const boost::system::system_error&) {
  }
  // The reader is answered 20 times, each within 60 s and each listing at least the 30 crowd
  // riders, while the stalled rider is being cut off.
  for (int i = 1; i <= 20; ++i) {
    reader.ws().send(snapshot("route-1", i, 1.0, 1.0));
    const auto answer = reader.ws().receive_type("nearby_riders", std::chrono::seconds(60));
    EXPECT_GE(answer["riders"].size(), 30u);
  }
  // The drop may have been announced while the reader was waiting for its answers.
  const auto is_stalled_drop = [&](const Json& message) {
    return message["type"] == "rider_dropped" && message["rider_id"] == stalled.user_id();
  };
  // receive_type sets aside the messages it skips, so a rider_dropped already passed over is
  // looked for there first; then up to 200 further messages are read.
  bool dropped = std::ranges::any_of(reader.ws().skipped(), is_stalled_drop);
  for (int i = 0; i < 200 && !dropped; ++i) dropped = is_stalled_drop(reader.ws().receive(std::chrono::seconds(60)));
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace korvane::testing
