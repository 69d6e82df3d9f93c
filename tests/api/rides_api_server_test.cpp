// The ride endpoints over the wire, with live rides driven through /ws.
#include "support/live_fixture.hpp"
#include "support/seed_records.hpp"
#include "support/test_server.hpp"

#include "db/records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

// Records are written with designated initializers; the members left out keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the {"detail": text} body the endpoints use for errors.
Json detail(const std::string& text) { return Json{{"detail", text}}; }

// A fixture with a fresh server and two guests. owner_ holds the rides, and other_ checks that
// another user's rides stay hidden.
class RidesApi : public ::testing::Test {
 protected:
  // server_ is declared before owner_ and other_, so it is built before new_guest uses it.
  // Reordering the members would break this.
  RidesApi() : owner_(new_guest(server_)), other_(new_guest(server_)) {}

  // Sends the request with the guest's bearer token and sets a JSON content type only when there
  // is a body.
  HttpResult call(const std::string& method, const std::string& target, const Guest& guest,
                  const std::string& body = "") {
    auto headers = TestServer::bearer(guest.token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return server_.request(method, target, body, headers);
  }

  // An ended ride of the owner with a summary row and a two-sample log.
  db::Ride finished_ride() {
    // The route is seeded first because the ride below needs its id.
    db::Route route{.name = "Alpe", .total_distance_m = 5000.0, .total_elevation_m = 300.0};
    seed(server_, route);
    // Start and end are an hour apart, so the listing's two times can be checked as text.
    db::Ride ride{.user_id = owner_.user_id, .route_id = route.id, .name = "Evening", .status = "ended",
                  .started_at = UtcTime(std::chrono::seconds(1714557600)),
                  .ended_at = UtcTime(std::chrono::seconds(1714561200))};
    seed(server_, ride);
    // The summary's 1234.5 m is what the ride's distance_m shows. The log's 1234.56 is used only
    // by the resume fields.
    db::RideSummary summary{.ride_id = ride.id, .distance_ridden_m = 1234.5, .total_time_s = 600.0,
                            .end_reason = "user_button"};
    seed(server_, summary);
    fs::create_directories(log_file(server_, ride.id).parent_path());
    // Two JSON lines. The second has a NaN speed, which must read back as null, and its distance_m
    // of 1234.56 is the last route distance.
    std::ofstream(log_file(server_, ride.id))
        << R"({"t_ms": 0, "wall_ts": "2024-05-01T10:00:00+00:00", "lat": 45.0, "lng": 6.0, "elevation_m": 100.0, "distance_m": 100.0, "speed_mps": 8.0, "grade_pct": 1.0, "power_raw": 200.0, "power_smoothed": 190.0, "cadence": null, "hr": 120.0, "distance_delta_m": 0.0, "elevation_gain_delta_m": 0.0, "seq": 1, "operation_id": null, "distance_ridden_m": 0.0, "elevation_gain_m": 0.0})"
        << "\n"
        << R"({"t_ms": 1000, "wall_ts": "2024-05-01T10:00:01+00:00", "lat": 45.0, "lng": 6.0, "elevation_m": 100.0, "distance_m": 1234.56, "speed_mps": NaN, "grade_pct": 1.0, "power_raw": 200.0, "power_smoothed": 190.0, "cadence": 85.0, "hr": 121.0, "distance_delta_m": 8.0, "elevation_gain_delta_m": 0.0, "seq": 2, "operation_id": null, "distance_ridden_m": 8.0, "elevation_gain_m": 0.0})"
        << "\n";
    return ride;
  }

  TestServer server_;
  Guest owner_;
  Guest other_;
};

TEST_F(RidesApi, EveryEndpointNeedsASessionToken) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/rides"},
           {"GET", "/api/rides/some-ride"},
           {"GET", "/api/rides/some-ride/samples"},
           {"POST", "/api/rides/some-ride/reset-start"},
           {"DELETE", "/api/rides/some-ride"}}) {
    for (const auto& headers : {HeaderList{}, TestServer::bearer("not-a-token")}) {
      // A body that would fail validation: the missing sign-in is answered first.
      const auto r = server_.request(method, target, method == "POST" ? R"({"distance_m": -1})" : "", headers);
      EXPECT_EQ(r.status, 401) << method << " " << target;
      EXPECT_EQ(r.json(), detail("Authentication required")) << method << " " << target;
    }
  }
}

// Covers the list, a single ride and its samples, for a ride with a summary and another without
// one.
TEST_F(RidesApi, ListGetAndSamplesOfAFinishedRide) {
  const auto ride = finished_ride();
  // An older ended ride on a route that is not stored. It is listed after the newer ride, with a
  // null route_name.
  db::Ride older{.user_id = owner_.user_id, .route_id = "gone", .status = "ended",
                 .started_at = UtcTime(std::chrono::seconds(1700000000))};
  // A ride of the other user, which the owner's list must leave out.
  db::Ride foreign{.user_id = other_.user_id, .route_id = "gone", .status = "ended"};
  seed(server_, older, foreign);

  const auto list = call("GET", "/api/rides", owner_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("Content-Type"), "application/json");
  const auto rides = list.json();
  // Only the owner's two rides, newest first.
  ASSERT_EQ(rides.size(), 2u);
  EXPECT_EQ(rides[0]["id"], ride.id);
  EXPECT_EQ(rides[1]["id"], older.id);
  EXPECT_EQ(rides[1]["route_name"], nullptr);

  const auto one = call("GET", "/api/rides/" + ride.id, owner_);
  ASSERT_EQ(one.status, 200) << one.body;
  // The single-ride answer is the same object as the ride's entry in the list.
  EXPECT_EQ(one.json(), rides[0]);
  // Distance and duration come from the summary row, and the times show without an offset.
  EXPECT_NE(one.body.find(R"("started_at":"2024-05-01T10:00:00","ended_at":"2024-05-01T11:00:00",)"
                          R"("distance_m":1234.5,"duration_s":600.0,"moving_time_s":0.0,)"),
            std::string::npos)
      << one.body;
  // The resume distance is the log's last distance_m, 1234.56. The link alone carries it rounded
  // to one decimal, 1234.6.
  EXPECT_NE(one.body.find(R"("last_route_distance_m":1234.56,"resume_start_distance_m":1234.56,)"
                          R"("can_resume":true,"resume_link":"korvane://routes/open?route_id=)" +
                          ride.route_id + R"(&start_distance_m=1234.6","end_reason":"user_button"})"),
            std::string::npos)
      << one.body;

  const auto samples = call("GET", "/api/rides/" + ride.id + "/samples", owner_);
  ASSERT_EQ(samples.status, 200) << samples.body;
  ASSERT_EQ(samples.json().size(), 2u);
  EXPECT_EQ(samples.json()[1]["speed_mps"], nullptr) << "NaN in the log reads back as null";
  EXPECT_EQ(samples.json()[1]["cadence"], 85.0);
  // A ride without a log file gives an empty list rather than an error.
  const auto no_log = call("GET", "/api/rides/" + older.id + "/samples", owner_);
  EXPECT_EQ(no_log.status, 200);
  EXPECT_EQ(no_log.body, "[]");
}

TEST_F(RidesApi, AnotherUsersRideIsNotFoundInEveryEndpoint) {
  const auto ride = finished_ride();
  // Another user's ride and an unknown id get identical 404 answers, so a caller cannot tell them
  // apart.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/rides/" + ride.id, ""},
           {"GET", "/api/rides/" + ride.id + "/samples", ""},
           {"POST", "/api/rides/" + ride.id + "/reset-start", "{}"},
           {"DELETE", "/api/rides/" + ride.id, ""},
           {"GET", "/api/rides/no-such-ride", ""},
           {"DELETE", "/api/rides/no-such-ride", ""}}) {
    const auto r = call(method, target, other_, body);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.json(), detail("Ride not found")) << method << " " << target;
  }
  // The other user sees an empty list, and none of the refused calls changed anything for the
  // owner.
  EXPECT_EQ(call("GET", "/api/rides", other_).body, "[]");
  EXPECT_EQ(call("GET", "/api/rides/" + ride.id, owner_).status, 200) << "nothing was deleted";
  EXPECT_TRUE(fs::exists(log_file(server_, ride.id)));
}

TEST_F(RidesApi, ResetRestartsALiveRide) {
  // Reads the owner's live presence distance on the server's loop. It stays -1 when the owner has
  // no presence.
  const auto presence_distance = [&] {
    double distance = -1.0;
    const std::string user_id = owner_.user_id;
    server_.on_loop([&](Services& state) -> boost::asio::awaitable<void> {
      if (const auto presence = state.ride_engine.get_rider_by_user_id(user_id)) distance = presence->distance_m;
      co_return;
    });
    return distance;
  };
  Rider rider(server_, owner_);
  const auto ride_id = rider.join("route-reset");
  // Two snapshots of 30 m each give the live ride a two-line log.
  rider.ride("route-reset", 1, 45.0, 6.0, {{"distance_delta_m", 30.0}});
  rider.ride("route-reset", 2, 45.0, 6.0, {{"distance_delta_m", 30.0}});
  ASSERT_EQ(log_lines(server_, ride_id).size(), 2u);
  DbReader db(server_);
  // Non-zero totals, so the check below can show that the reset sets them back to zero.
  db.write({{"UPDATE rides SET distance_m = 5, duration_s = 6, elevation_gain_m = 7, avg_power_w = 8, "
             "avg_speed_mps = 9 WHERE id = ?",
             ride_id}});

  const auto r = call("POST", "/api/rides/" + ride_id + "/reset-start", owner_, R"({"distance_m": 250})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ride_id":")" + ride_id + R"(","status":"reset","distance_m":250.0})");
  EXPECT_TRUE(log_lines(server_, ride_id).empty()) << "the log starts again";
  EXPECT_EQ(db.scalar<double>("SELECT distance_m + duration_s + elevation_gain_m + avg_power_w + avg_speed_mps "
                              "FROM rides WHERE id = ?",
                              ride_id),
            0.0);
  EXPECT_EQ(db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", ride_id), "active");
  // The presence moves to the requested 250 m.
  EXPECT_EQ(presence_distance(), 250.0) << "the rider moved to the requested position";

  // The totals start from zero again; the sequence numbers go on.
  rider.ride("route-reset", 3, 45.0, 6.0, {{"distance_delta_m", 4.0}});
  // After the reset, a 4 m delta gives distance_ridden_m 4.0 rather than 64 (30 + 30 + 4), and seq
  // 3 is still accepted.
  const auto lines = log_lines(server_, ride_id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("distance_ridden_m": 4.0)"), std::string::npos) << lines[0];

  // Without a distance the answer carries null.
  const auto plain = call("POST", "/api/rides/" + ride_id + "/reset-start", owner_, "{}");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.json()["distance_m"], nullptr);
  EXPECT_EQ(presence_distance(), 30.0) << "the rider stays where its last snapshot put it";
}

TEST_F(RidesApi, ResetRefusesRidesThatAreNotLive) {
  const auto finished = finished_ride();
  // Active in the database but carrying an upload id, so the reset is refused with 400.
  db::Ride uploaded{.user_id = owner_.user_id, .route_id = "r", .status = "active", .strava_activity_id = "77"};
  // Active in the database but held by no live ride service, so the reset answers 404.
  db::Ride stale{.user_id = owner_.user_id, .route_id = "r", .status = "active"};  // left by a crash: not live
  seed(server_, uploaded, stale);
  const struct {
    std::string ride_id;
    int status;
    std::string detail;
  } cases[] = {
      {finished.id, 400, "Only active rides can be reset"},
      {uploaded.id, 400, "Uploaded rides cannot be reset"},
      {stale.id, 404, "Active ride not found"},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", "/api/rides/" + c.ride_id + "/reset-start", owner_, R"({"distance_m": 1.0})");
    EXPECT_EQ(r.status, c.status) << c.detail;
    EXPECT_EQ(r.json(), detail(c.detail));
  }
  DbReader db(server_);
  // The refusals left the finished ride's status and its two log lines as they were.
  EXPECT_EQ(db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", finished.id), "ended");
  EXPECT_EQ(log_lines(server_, finished.id).size(), 2u);
}

TEST_F(RidesApi, ResetValidatesItsBody) {
  Rider rider(server_, owner_);
  const auto ride_id = rider.join("route-v");
  rider.ride("route-v", 1, 45.0, 6.0);
  // NaN fails greater_than_equal because no comparison with NaN holds. The text "inf" parses to
  // infinity and then fails finite_number.
  const struct {
    std::string body;
    std::string type;
  } cases[] = {
      {"", "missing"},
      {"[1]", "model_attributes_type"},
      {R"({"distance_m": "far"})", "float_parsing"},
      {R"({"distance_m": true})", "float_type"},
      {R"({"distance_m": -0.5})", "greater_than_equal"},
      {R"({"distance_m": NaN})", "greater_than_equal"},
      {R"({"distance_m": Infinity})", "finite_number"},
      {R"({"distance_m": "inf"})", "finite_number"},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", "/api/rides/" + ride_id + "/reset-start", owner_, c.body);
    ASSERT_EQ(r.status, 422) << c.body << " -> " << r.body;
    EXPECT_EQ(r.json()["detail"][0]["type"], c.type) << c.body << " -> " << r.body;
  }
  // Only the seq 1 line is in the log, so none of the refused bodies reset the ride.
  EXPECT_EQ(log_lines(server_, ride_id).size(), 1u) << "nothing was reset";
  // A number given as a string is accepted and read as 12.5.
  const auto good = call("POST", "/api/rides/" + ride_id + "/reset-start", owner_, R"({"distance_m": "12.5"})");
  EXPECT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.json()["distance_m"], 12.5);
}

TEST_F(RidesApi, ALiveRideCannotBeDeletedUntilItsRiderLeaves) {
  Rider rider(server_, owner_);
  const auto ride_id = rider.join("route-del");
  Rider observer(server_, other_);
  observer.join("route-del");
  // Waiting for rider_joined makes sure both riders are in the room before the delete is tried.
  rider.ws().receive_type("rider_joined");
  rider.ride("route-del", 1, 45.0, 6.0);

  const auto busy = call("DELETE", "/api/rides/" + ride_id, owner_);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json(), detail("Ride is active or still finalizing"));
  // An empty read means the refused delete sent the room no message.
  EXPECT_TRUE(observer.ws().receive_until_round_trip().empty()) << "the ride stays live: nothing to the room";
  EXPECT_EQ(rider.ride("route-del", 2, 45.0, 6.0)["type"], "nearby_riders");
  EXPECT_TRUE(fs::exists(log_file(server_, ride_id)));

  // The rider leaves: its presence goes and the room hears of it; the ride is finalized
  // (summary, environment, analytics rows) and can now be deleted with all of them.
  rider.ws().send({{"type", "leave_route"}});
  EXPECT_EQ(observer.ws().receive_type("rider_left")["ride_id"], ride_id);
  DbReader db(server_);
  // Finalization runs after the leave. Waiting for its analytics rows before deleting keeps the
  // delete from being refused with 409 while the ride is still finalizing.
  ASSERT_TRUE(eventually([&] {
    return db.scalar<std::int64_t>("SELECT COUNT(*) FROM analytics_events WHERE ride_id = ?", ride_id) > 0;
  }));
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM ride_summary WHERE ride_id = ?", ride_id), 1);

  const auto deleted = call("DELETE", "/api/rides/" + ride_id, owner_);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_FALSE(fs::exists(log_file(server_, ride_id)));
  // Every dependent table is checked, so the delete removes the rows along with the ride.
  for (const auto* sql : {"SELECT COUNT(*) FROM rides WHERE id = ?", "SELECT COUNT(*) FROM ride_summary WHERE ride_id = ?",
                          "SELECT COUNT(*) FROM ride_environments WHERE ride_id = ?",
                          "SELECT COUNT(*) FROM analytics_events WHERE ride_id = ?"}) {
    EXPECT_EQ(db.scalar<std::int64_t>(sql, ride_id), 0) << sql;
  }
  EXPECT_EQ(call("GET", "/api/rides/" + ride_id, owner_).status, 404);
  // A second delete finds nothing and answers 404.
  EXPECT_EQ(call("DELETE", "/api/rides/" + ride_id, owner_).status, 404);
}

TEST_F(RidesApi, DeleteWaitsWhileTheOwnerIsRevokedAndRemovesTheOldLogPath) {
  const auto ride = finished_ride();
  // A log kept at a path other than log_file, which the ride row is then made to point at.
  const auto old_log = server_.dir() / "old-version" / "ride.jsonl";
  fs::create_directories(old_log.parent_path());
  std::ofstream(old_log) << "{}\n";
  // No WHERE clause is needed: this test's only ride row is the finished ride.
  DbReader(server_).write({{"UPDATE rides SET log_path = ?", old_log.string()}});

  const std::string owner = owner_.user_id;
  // Revokes the owner on the loop. While the owner is revoked, a delete is answered 409.
  server_.on_loop([&](Services& state) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await state.ride_engine.revoke_user(owner));
  });
  const auto busy = call("DELETE", "/api/rides/" + ride.id, owner_);
  EXPECT_EQ(busy.status, 409) << busy.body;
  // Lifts the revocation, after which the same delete goes through.
  server_.on_loop([&](Services& state) -> boost::asio::awaitable<void> {
    co_await state.ride_engine.restore_user_after_failed_deletion(owner, {});
  });

  EXPECT_EQ(call("DELETE", "/api/rides/" + ride.id, owner_).status, 204);
  EXPECT_FALSE(fs::exists(log_file(server_, ride.id)));
  // The delete removed both the usual log file and the file named by log_path.
  EXPECT_FALSE(fs::exists(old_log));
}


TEST_F(RidesApi, AConnectionStillCarryingTheRideKeepsItFromDeletion) {
  // A finished ride that no live ride service holds, but that one of the owner's
  // connections still names (as between a finalization and the handler letting go).
  const auto ride = finished_ride();
  Rider rider(server_, owner_);
  // The user_id from hello is the key that get_context is looked up with.
  const std::string connection_id = rider.hello()["user_id"].get<std::string>();
  // Sets or clears the ride named by the connection's context, on the server's loop.
  const auto carry = [&](std::optional<std::string> ride_id) {
    server_.on_loop([&](Services& state) -> boost::asio::awaitable<void> {
      state.connection_manager.get_context(connection_id)->ride_id = ride_id;
      co_return;
    });
  };
  carry(ride.id);
  const auto busy = call("DELETE", "/api/rides/" + ride.id, owner_);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json(), detail("Ride is active or still finalizing"));
  EXPECT_TRUE(fs::exists(log_file(server_, ride.id)));

  carry(std::nullopt);
  EXPECT_EQ(call("DELETE", "/api/rides/" + ride.id, owner_).status, 204);
  EXPECT_FALSE(fs::exists(log_file(server_, ride.id)));
}

TEST_F(RidesApi, AFailedDeletionKeepsEveryRowAndFile) {
  // The database refuses part of the deletion: the transaction rolls back and, since files
  // go only after the commit, the log is still there.
  const auto ride = finished_ride();
  DbReader db(server_);
  // The trigger aborts every delete on ride_summary, which makes the whole deletion transaction
  // fail.
  db.write({{"CREATE TRIGGER keep_summaries BEFORE DELETE ON ride_summary BEGIN SELECT RAISE(ABORT, 'kept'); END",
             std::nullopt}});
  const auto failed = call("DELETE", "/api/rides/" + ride.id, owner_);
  // The failed transaction is answered 500.
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM rides WHERE id = ?", ride.id), 1);
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM ride_summary WHERE ride_id = ?", ride.id), 1);
  // The log keeps both of its lines, because files are removed only after the commit.
  EXPECT_EQ(log_lines(server_, ride.id).size(), 2u);

  // With the trigger gone, the same delete succeeds and removes the row and the log.
  db.write({{"DROP TRIGGER keep_summaries", std::nullopt}});
  EXPECT_EQ(call("DELETE", "/api/rides/" + ride.id, owner_).status, 204);
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM rides WHERE id = ?", ride.id), 0);
  EXPECT_FALSE(fs::exists(log_file(server_, ride.id)));
}

}  // namespace
}  // namespace korvane::testing
