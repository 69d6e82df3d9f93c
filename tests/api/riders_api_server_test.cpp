// /api/riders over the wire, against live riders on the server's own live ride service.
#include "support/live_fixture.hpp"
#include "support/test_server.hpp"

#include "live/live_ride_service.hpp"
#include "live/nearby_index.hpp"

#include <sstream>

namespace korvane::testing {
namespace {

using boost::asio::awaitable;

// Kilometres per degree of latitude on a sphere of radius 6371 km, about 111.19. north() divides
// by it to turn a distance in km into a latitude offset.
constexpr double kKmPerDegree = 6371.0 * 3.14159265358979323846 / 180.0;
// The origin every placed rider is measured from. A snapshot sent here reads back as lat 45.0 and
// lng 7.0.
constexpr double kLat = 45.0;
constexpr double kLng = 7.0;

// A latitude `km` north of the origin, on its meridian.
double north(double km) { return kLat + km / kKmPerDegree; }

HttpResult get_as(const TestServer& server, const std::string& target, const Guest& caller) {
  return server.get(target, TestServer::bearer(caller.token));
}

// Collects each listed rider's ride_id in answer order, so comparing the vectors checks the order
// too.
std::vector<std::string> ride_ids(const Json& riders) {
  std::vector<std::string> ids;
  for (const auto& r : riders) ids.push_back(r["ride_id"].get<std::string>());
  return ids;
}

// Renames a rider through the ride engine, run on the server's loop, so that later directory reads
// see the new name.
void set_name(TestServer& server, const std::string& ride_id, const std::string& user_id, const std::string& name) {
  server.on_loop([&](Services& s) -> awaitable<void> {
    co_await s.ride_engine.update_rider_identity(ride_id, user_id, name);
  });
}

// Waits until the ride shows `state` in /active.
bool shows_state(const TestServer& server, const Guest& caller, const std::string& ride_id, const std::string& state) {
  // Polls /active until the ride is listed with the given state. A ride not listed yet counts as
  // no match, and the result is false if eventually gives up.
  return eventually([&] {
    for (const auto& r : get_as(server, "/api/riders/active", caller).json()) {
      if (r["ride_id"] == ride_id) return r["state"] == state;
    }
    return false;
  });
}

TEST(RidersApi, EveryQueryNeedsASignedInCaller) {
  TestServer server;
  const Guest someone = new_guest(server);
  // Each riders route, including the per-user position path, is tried both with no header and with
  // an unknown token.
  const std::vector<std::string> targets = {"/api/riders/active", "/api/riders/nearby?rider_id=x",
                                            "/api/riders/directory", "/api/riders/join?route_id=r",
                                            "/api/riders/" + someone.user_id + "/position"};
  for (const auto& target : targets) {
    for (const HeaderList& headers : {HeaderList{}, TestServer::bearer("not-a-token")}) {
      const auto r = server.get(target, headers);
      EXPECT_EQ(r.status, 401) << target;
      // The whole body is compared, so both kinds of failure must give the same detail text.
      EXPECT_EQ(r.body, R"({"detail":"Authentication required"})") << target;
    }
  }
}

TEST(RidersApi, ActiveAndPositionShowLiveRidersInInsertionOrder) {
  TestServer server;
  const Guest caller = new_guest(server);
  // With no live rides, the list is an empty JSON array.
  EXPECT_EQ(get_as(server, "/api/riders/active", caller).body, "[]");

  Rider a(server);
  const auto ride_a = a.join("route-1");
  a.ride("route-1", 1, kLat, kLng);
  Rider b(server);
  const auto ride_b = b.join("route-2");
  // A second connection for the same guest gives one user two live rides. It is used to check
  // which ride the position endpoint picks.
  Rider a2(server, a.guest());
  const auto ride_a2 = a2.join("route-3");

  auto r = get_as(server, "/api/riders/active", caller);
  ASSERT_EQ(r.status, 200) << r.body;
  // The list keeps the order in which the rides joined, not an order by user.
  EXPECT_EQ(ride_ids(r.json()), (std::vector<std::string>{ride_a, ride_b, ride_a2}));
  // The exact wire text is compared, so key order and number formatting are checked along with the
  // values.
  const std::string object_a = R"({"rider_id":")" + a.user_id() + R"(","name":"Guest Rider","route_id":"route-1",)"
                               R"("ride_id":")" + ride_a + R"(","distance_m":10.0,"lat":45.0,"lng":7.0,"bearing":90.0,)"
                               R"("speed_mps":8.0,"power":200.0,"grade_pct":1.5,"state":"riding"})";
  EXPECT_EQ(json_text::http(r.json()[0]), object_a);
  // Rider b joined but sent no snapshot, and it is listed as coasting.
  EXPECT_EQ(r.json()[1]["state"], "coasting");

  // The position is the user's first live ride in the same order.
  r = get_as(server, "/api/riders/" + a.user_id() + "/position", caller);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, object_a);

  // A dropped rider is still live and listed; one whose ride ended is gone.
  b.ws().close();
  // Closing the socket does not end the ride; it stays live with the state dropped.
  EXPECT_TRUE(shows_state(server, caller, ride_b, "dropped"));
  EXPECT_EQ(get_as(server, "/api/riders/" + b.user_id() + "/position", caller).json()["state"], "dropped");
  // Leaving ends only ride_a. The same user's ride_a2 stays live.
  a.ws().send({{"type", "leave_route"}});
  EXPECT_TRUE(eventually([&] {
    return ride_ids(get_as(server, "/api/riders/active", caller).json()) == std::vector<std::string>{ride_b, ride_a2};
  }));
  // With ride_a gone, the user's first live ride is now ride_a2.
  EXPECT_EQ(get_as(server, "/api/riders/" + a.user_id() + "/position", caller).json()["ride_id"], ride_a2);
  a2.ws().send({{"type", "leave_route"}});

  // Three cases give 404: a user whose rides have all ended, one who never rode (the caller), and
  // an unknown id. eventually waits until a2's leave has taken effect.
  for (const std::string& user : {a.user_id(), caller.user_id, std::string("no-such-user")}) {
    EXPECT_TRUE(eventually([&] { return get_as(server, "/api/riders/" + user + "/position", caller).status == 404; }));
    EXPECT_EQ(get_as(server, "/api/riders/" + user + "/position", caller).body,
              R"({"detail":"Rider not found or not active"})");
  }
}

TEST(RidersApi, NearbyListsOtherUsersWithinTheRadiusOnAnyRoute) {
  TestServer server;
  const Guest caller = new_guest(server);

  Rider origin(server);
  origin.join("route-1");
  origin.ride("route-1", 1, kLat, kLng);
  // The same user's second ride is never listed, even at distance 0. Nearby leaves out every ride
  // of the asking user, not only the one ride it measures from.
  Rider origin_again(server, origin.guest());  // the same user on another route, same place
  origin_again.join("route-2");
  origin_again.ride("route-2", 1, kLat, kLng);

  struct Placed {
    std::string route;
    double km;
    std::string state;
  };
  // Becomes rides[0] to rides[5]. The expected answers place the default radius between 1.99 and
  // 2.1 km, so only rides 0, 1 and 3 are listed by default. Ride 4 is dropped and ride 5 is
  // paused.
  const std::vector<Placed> placed = {
      {"route-2", 1.0, "riding"},     // another route
      {"route-1", 0.0, "coasting"},   // the very same position
      {"route-1", 2.1, "riding"},     // beyond the default radius
      {"route-3", 1.99, "finished"},  // just inside it
      {"route-1", 0.5, "riding"},     // dropped below
      {"route-1", 0.2, "paused"},     // a state that is never listed
  };
  std::vector<std::unique_ptr<Rider>> riders;
  std::vector<std::string> rides;
  for (const auto& p : placed) {
    riders.push_back(std::make_unique<Rider>(server));
    rides.push_back(riders.back()->join(p.route));
    riders.back()->ride(p.route, 1, north(p.km), kLng, {{"state", p.state}});
  }
  // Makes riders[4] dropped, a state that keeps it out of every nearby answer below even though it
  // is only 0.5 km away.
  riders[4]->ws().close();
  EXPECT_TRUE(shows_state(server, caller, rides[4], "dropped"));

  const auto nearby = [&](const std::string& query) {
    const auto r = get_as(server, "/api/riders/nearby?rider_id=" + origin.user_id() + query, caller);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return ride_ids(r.json());
  };
  EXPECT_EQ(nearby(""), (std::vector<std::string>{rides[0], rides[1], rides[3]}));
  // Radius 0 keeps only the rider at the very same point, since a distance of 0 still passes the
  // <= comparison.
  EXPECT_EQ(nearby("&radius_km=0"), (std::vector<std::string>{rides[1]}));
  EXPECT_EQ(nearby("&radius_km=3"), (std::vector<std::string>{rides[0], rides[1], rides[2], rides[3]}));
  // At 0.9 km the 1 km rider is out. The riders at 0.5 and 0.2 km are dropped and paused, so only
  // the one at 0 km remains.
  EXPECT_EQ(nearby("&radius_km=0.9"), (std::vector<std::string>{rides[1]}));
  // A negative radius is accepted and simply matches nobody.
  EXPECT_TRUE(nearby("&radius_km=-1").empty());
  const auto listed = get_as(server, "/api/riders/nearby?rider_id=" + origin.user_id(), caller).json();
  // The first listed rider is on route-2 while the origin rides route-1, so other routes count.
  EXPECT_EQ(listed[0]["rider_id"], riders[0]->user_id());
  EXPECT_EQ(listed[0]["route_id"], "route-2");
  EXPECT_EQ(listed[2]["state"], "finished");

  // Through the live service's index the answers are those of a plain scan of every rider.
  for (const double radius : {0.0, 0.2, 0.5, 1.0, 1.99, 2.0, 2.1, 2.5, 50.0, 20015.0}) {
    std::vector<std::string> scanned;
    server.on_loop([&](Services& s) -> awaitable<void> {
      const auto from = s.ride_engine.get_rider_by_user_id(origin.user_id());
      for (const auto& p : s.ride_engine.get_all_riders()) {
        // The reference scan keeps riders with another rider id, a listed state and a haversine
        // distance within the radius, in get_all_riders order. The endpoint must return the same
        // rides in the same order.
        if (p->rider_id != from->rider_id && live::is_listed_state(p->state) &&
            live::haversine_km(from->lat, from->lng, p->lat, p->lng) <= radius) {
          scanned.push_back(p->ride_id);
        }
      }
      co_return;
    });
    // The radius is written with ostream's default formatting, for example 1.99 or 20015, exactly
    // as a client would type it.
    std::ostringstream query;
    query << "&radius_km=" << radius;
    EXPECT_EQ(nearby(query.str()), scanned) << radius;
  }

  // Errors: no rider_id, a radius that is no number, a user without a live ride.
  auto r = get_as(server, "/api/riders/nearby", caller);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"query", "rider_id"}));
  r = get_as(server, "/api/riders/nearby?rider_id=" + origin.user_id() + "&radius_km=far", caller);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"query", "radius_km"}));
  // The caller, who has no live ride, is answered the same as an unknown id.
  for (const std::string& user : {caller.user_id, std::string("no-such-user")}) {
    r = get_as(server, "/api/riders/nearby?rider_id=" + user, caller);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"detail":"Rider not found or not active"})");
  }
}

TEST(RidersApi, DirectoryWithNobodyRidingCountsEveryConnection) {
  TestServer server;
  const Guest caller = new_guest(server);
  Rider signed_in(server);
  // An unauthenticated websocket. Reading its first message ensures it is connected before the
  // directory is read.
  auto anonymous = server.ws();
  anonymous.receive();
  const auto r = get_as(server, "/api/riders/directory", caller);
  ASSERT_EQ(r.status, 200) << r.body;
  // signed_in joined no route, so nobody is active while both connections are still counted.
  EXPECT_EQ(r.body, R"({"active_riders":0,"connected_users":2,"riders":[]})");
}

TEST(RidersApi, DirectorySortsSharesNamesRoundsAndLinksToTheRoute) {
  TestServer server;
  // Routes 'b' and 'A' check that the order ignores case. 'ra' has length 0. The third id holds a
  // space, a slash and non-ASCII bytes, to test how the join link is encoded.
  DbReader(server).write({{"INSERT INTO routes (id, name, source, total_distance_m, total_elevation_m) VALUES "
                           "('rb', 'b', 'manual', 1000, 10.5), ('ra', 'A', 'manual', 0, 0), "
                           "('r x/\xc3\xa9', 'Col', 'manual', 2000, 11.5)",
                           std::nullopt}});
  Rider me(server);
  const auto my_ride_b = me.join("rb");
  Rider me_again(server, me.guest());
  const auto my_ride_a = me_again.join("ra");
  Rider blue(server);
  const auto blue_ride = blue.join("rb");
  // 995 of 1000 m with a 3.5 m gain. Shown values round halves to the even neighbour: 99.5 becomes
  // 100, 3.5 becomes 4, and the route's 10.5 becomes 10.
  blue.ride("rb", 1, kLat, kLng, {{"distance_m", 995.0}, {"elevation_gain_m", 3.5}});
  set_name(server, blue_ride, blue.user_id(), "Blue Sky Rider");
  Rider solo(server);
  const auto solo_ride = solo.join("rb");
  solo.ride("rb", 1, kLat, kLng, {{"distance_m", 985.0}});
  set_name(server, solo_ride, solo.user_id(), "solo");
  Rider blank(server);
  const auto blank_ride = blank.join("r x/\xc3\xa9");
  blank.ride("r x/\xc3\xa9", 1, kLat, kLng, {{"distance_m", 12.5}});
  // A name of only spaces counts as blank and is shown as "Rider".
  set_name(server, blank_ride, blank.user_id(), "  ");
  blank.ws().close();
  EXPECT_TRUE(shows_state(server, me.guest(), blank_ride, "dropped"));

  auto r = get_as(server, "/api/riders/directory", me.guest());
  ASSERT_EQ(r.status, 200) << r.body;
  auto directory = r.json();
  // Five live rides, the dropped one among them.
  EXPECT_EQ(directory["active_riders"], 5);
  EXPECT_EQ(directory["connected_users"], 3);  // me (two connections), blue, solo: the closed one is gone
  // Route "A", then "b" (blue sky rider, guest rider, solo), then "Col".
  EXPECT_EQ(ride_ids(directory["riders"]),
            (std::vector<std::string>{my_ride_a, blue_ride, my_ride_b, solo_ride, blank_ride}));
  // Names are cut to the first word and the last word's initial, so "Blue Sky Rider" shows as
  // "Blue R.". Within route b the riders follow that name order.
  EXPECT_EQ(json_text::http(directory["riders"][1]),
            R"({"name":"Blue R.","route_id":"rb","ride_id":")" + blue_ride +
                R"(","route_name":"b","route_total_distance_m":1000,"route_total_elevation_m":10,)"
                R"("distance_m":995,"elevation_gain_m":4,"progress_distance_m":995,"progress_percent":100,)"
                R"("state":"riding","join_link":"/api/riders/join?route_id=rb"})");
  // A route of length 0 gives progress 0 instead of a division by zero.
  EXPECT_EQ(directory["riders"][0]["progress_percent"], 0);  // a route of length 0
  EXPECT_EQ(directory["riders"][2]["name"], "Guest R.");
  EXPECT_EQ(directory["riders"][3]["name"], "solo");
  // 985 of 1000 m is 98.5 percent, which rounds to the even neighbour, 98.
  EXPECT_EQ(directory["riders"][3]["progress_percent"], 98);
  const auto& dropped = directory["riders"][4];
  EXPECT_EQ(dropped["name"], "Rider");
  EXPECT_EQ(dropped["state"], "dropped");
  // 12.5 m becomes 12, and the route's 11.5 m becomes 12 as well: halves round to even.
  EXPECT_EQ(dropped["distance_m"], 12);
  EXPECT_EQ(dropped["route_total_elevation_m"], 12);
  // The route id is query-encoded: the space becomes +, while the slash and each non-ASCII byte
  // are percent-encoded.
  EXPECT_EQ(dropped["join_link"], "/api/riders/join?route_id=r+x%2F%C3%A9");
  // No directory entry exposes a rider id.
  for (const auto& entry : directory["riders"]) EXPECT_FALSE(entry.contains("rider_id"));

  // The join link, followed as it stands, resolves to the route's join_route message.
  r = get_as(server, dropped["join_link"].get<std::string>(), me.guest());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"route_id\":\"r x/\xc3\xa9\",\"join_route_message\":{\"type\":\"join_route\",\"route_id\":"
                    "\"r x/\xc3\xa9\"}}");

  // exclude_self hides every live ride of the caller; its texts are read in any case.
  const std::vector<std::string> others = {blue_ride, solo_ride, blank_ride};
  const std::vector<std::string> everyone = {my_ride_a, blue_ride, my_ride_b, solo_ride, blank_ride};
  // These true spellings are accepted in any case. Excluding self also lowers active_riders from 5
  // to 3.
  for (const std::string text : {"1", "true", "TRUE", "t", "Yes", "y", "On"}) {
    r = get_as(server, "/api/riders/directory?exclude_self=" + text, me.guest());
    ASSERT_EQ(r.status, 200) << text;
    EXPECT_EQ(ride_ids(r.json()["riders"]), others) << text;
    EXPECT_EQ(r.json()["active_riders"], 3) << text;
  }
  for (const std::string text : {"0", "false", "F", "no", "N", "OFF"}) {
    r = get_as(server, "/api/riders/directory?exclude_self=" + text, me.guest());
    ASSERT_EQ(r.status, 200) << text;
    EXPECT_EQ(ride_ids(r.json()["riders"]), everyone) << text;
  }
  // An empty value, another number, a word or a prefix of "true" is refused with 422.
  for (const std::string text : {"", "2", "maybe", "tru"}) {
    r = get_as(server, "/api/riders/directory?exclude_self=" + text, me.guest());
    EXPECT_EQ(r.status, 422) << text;
    EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"query", "exclude_self"})) << text;
  }
}

TEST(RidersApi, JoinResolvesARouteOrARideIntoAJoinRouteMessage) {
  TestServer server;
  DbReader(server).write({{"INSERT INTO routes (id, name, source, total_distance_m, total_elevation_m) "
                           "VALUES ('rb', 'b', 'manual', 0, 0)",
                           std::nullopt}});
  Rider other(server);
  const auto others_ride = other.join("rb");
  const Guest caller = new_guest(server);
  // The answer for route rb, which every accepted case below must match byte for byte.
  const std::string answer_rb = R"({"route_id":"rb","join_route_message":{"type":"join_route","route_id":"rb"}})";

  // When route_id is given it decides the answer and ride_id is not read. Only ride_id alone is
  // resolved to its route.
  const struct {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 422, R"({"detail":"route_id is required"})"},
      {"?ride_id=no-such-ride", 404, R"({"detail":"Ride not found"})"},
      {"?route_id=rb", 200, answer_rb},
      {"?route_id=rb&ride_id=no-such-ride", 200, answer_rb},  // the route wins; the ride is not read
      {"?ride_id=" + others_ride, 200, answer_rb},             // whoever owns the ride
      {"?route_id=no-such-route", 404, R"({"detail":"Route not found"})"},
      {"?route_id=no-such-route&ride_id=" + others_ride, 404, R"({"detail":"Route not found"})"},
  };
  for (const auto& c : cases) {
    const auto r = get_as(server, "/api/riders/join" + c.query, caller);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  // An empty value counts as a present but too-short parameter rather than a missing one. The type
  // is therefore string_too_short, not the "route_id is required" detail.
  for (const std::string query : {"?route_id=", "?ride_id=", "?route_id=rb&ride_id="}) {
    const auto r = get_as(server, "/api/riders/join" + query, caller);
    EXPECT_EQ(r.status, 422) << query;
    EXPECT_EQ(r.json()["detail"][0]["type"], "string_too_short") << query;
  }
}

}  // namespace
}  // namespace korvane::testing
