// The real server killed with SIGKILL while riders ride: every sample whose nearby answer
// reached a rider is in the log after the kill; a line torn by a cut (simulated: SIGKILL
// cannot tear a write) is ended before the next append; the rides the crash left "active"
// stay so after the restart until their clients' durable end requests end them; and the
// operator's end-stale-rides, run beside the restarted server, ends the rest without
// taking a later end request's final snapshot or reason away.
#include "support/test_server.hpp"

#include "common/iso_time.hpp"
#include "common/json_read.hpp"
#include "db/database.hpp"
#include "storage/ride_store.hpp"
#include "support/db_fixture.hpp"
#include "support/file_text.hpp"
#include "support/processes.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace korvane::testing {
namespace {

Json snapshot(std::int64_t seq) {
  return {{"type", "ride_snapshot"}, {"route_id", "route-1"}, {"seq", seq},          {"distance_m", 10.0 * seq},
          {"lat", 45.0},             {"lng", 7.0},            {"bearing", 90.0},      {"v_mps", 8.0},
          {"power", 210.0},          {"power_smoothed", 200.0}, {"grade_pct", 1.5},   {"state", "riding"},
          {"distance_ridden_m", 10.0 * seq}};
}

struct Guest {
  std::string token;
  std::string ride_id;
};

WsClient rider(std::uint16_t port, Guest& guest) {
  WsClient ws(port);
  ws.receive();
  ws.send({{"type", "auth"}, {"token", guest.token}});
  ws.receive_type("auth_ok");
  return ws;
}

// A durable end request naming `ride_id` with a final snapshot.
Json durable_end(const std::string& ride_id, const std::string& operation_id, Json final_snapshot) {
  return {{"type", "end_ride"}, {"ride_id", ride_id}, {"operation_id", operation_id}, {"reason", "finished"},
          {"final_snapshot", std::move(final_snapshot)}};
}

// Joins route-1 and rides `count` snapshots, each answered.
std::string ride_and_wait(WsClient& ws, int count) {
  ws.send({{"type", "join_route"}, {"route_id", "route-1"}});
  const std::string ride = ws.receive_type("ride_joined")["ride_id"].get<std::string>();
  for (std::int64_t seq = 1; seq <= count; ++seq) {
    ws.send(snapshot(seq));
    ws.receive_type("nearby_riders");
  }
  return ride;
}

TEST(Crash, AcknowledgedSamplesSurviveAKillAndTheRideWaitsForItsClient) {
  TempDir dir;
  const auto port = free_port();
  ServerProcess server(dir.path(), port);
  const RideStore store((dir.path() / "cloud_data").string());

  std::vector<Guest> guests(3);
  std::vector<WsClient> clients;
  std::vector<std::int64_t> acknowledged(guests.size(), 0);
  for (auto& guest : guests) {
    guest.token = http_request(port, "POST", "/auth/device").json()["token"].get<std::string>();
    clients.push_back(rider(port, guest));
    clients.back().send({{"type", "join_route"}, {"route_id", "route-1"}});
    guest.ride_id = clients.back().receive_type("ride_joined")["ride_id"].get<std::string>();
  }
  // Riding: each answered snapshot is acknowledged; the last few are sent without waiting,
  // and the server is killed while they may be anywhere between the sockets and the log.
  for (std::int64_t seq = 1; seq <= 30; ++seq) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i].send(snapshot(seq));
      if (seq <= 25) {
        clients[i].receive_type("nearby_riders");
        acknowledged[i] = seq;
      }
    }
  }
  server.kill(SIGKILL);
  const auto has_every_acknowledged_sample = [&](std::size_t i) {
    std::set<std::int64_t> logged;
    for (const auto& sample : store.read_all(guests[i].ride_id)) logged.insert(sample.seq.value_or(-1));
    for (std::int64_t seq = 1; seq <= acknowledged[i]; ++seq) {
      if (!logged.contains(seq)) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < guests.size(); ++i) EXPECT_TRUE(has_every_acknowledged_sample(i)) << i;
  // A cut in the middle of a write leaves a torn last line.
  const auto torn_log = store.log_path(guests[0].ride_id);
  { std::ofstream(torn_log, std::ios::app) << R"({"t_ms": 999999, "wall_ts": "2026-01-01T00:00)"; }
  const auto before_end = store.read_all(guests[0].ride_id);

  // Nothing at start-up ends the rides: still "active", no summary, every sample kept.
  server.start();
  db::Database database("sqlite:///" + (dir.path() / "cloud.db").string());
  auto session = database.session();
  for (std::size_t i = 0; i < guests.size(); ++i) {
    EXPECT_EQ(session.scalar<std::string>("SELECT status FROM rides WHERE id = ?", guests[i].ride_id), "active");
    EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM ride_summary WHERE ride_id = ?", guests[i].ride_id),
              0);
    EXPECT_TRUE(has_every_acknowledged_sample(i)) << i;
  }

  // A client that joins after the restart starts a new ride; the old one is not resumed.
  auto joiner = rider(port, guests[1]);
  const std::string new_ride = ride_and_wait(joiner, 1);
  EXPECT_NE(new_ride, guests[1].ride_id);
  EXPECT_EQ(session.scalar<std::string>("SELECT status FROM rides WHERE id = ?", guests[1].ride_id), "active");

  // The client repeats its end request after the restart: it ends the ride by the persisted
  // path. The final sample goes on a line of its own after the torn one, one millisecond
  // after the last sample; the summary counts it and keeps the client's reason; the
  // duration runs from the start to this request.
  auto again = rider(port, guests[0]);
  again.send(durable_end(guests[0].ride_id, "op-final", snapshot(40)));
  EXPECT_EQ(again.receive_type("ride_ended")["operation_id"], "op-final");
  const auto after_end = store.read_all(guests[0].ride_id);
  ASSERT_EQ(after_end.size(), before_end.size() + 1);
  EXPECT_EQ(after_end.back().operation_id, "op-final");
  EXPECT_EQ(after_end.back().t_ms, before_end.back().t_ms + 1);
  const std::string text = read_file_text(torn_log);
  EXPECT_NE(text.find("2026-01-01T00:00\n{\"t_ms\": "), std::string::npos) << "the torn line was ended first";
  EXPECT_EQ(session.scalar<std::string>("SELECT status FROM rides WHERE id = ?", guests[0].ride_id), "ended");
  EXPECT_EQ(session.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", guests[0].ride_id),
            "finished");
  EXPECT_EQ(session.scalar<double>("SELECT distance_ridden_m FROM ride_summary WHERE ride_id = ?", guests[0].ride_id),
            400.0);
  const auto duration = session.scalar<double>("SELECT duration_s FROM rides WHERE id = ?", guests[0].ride_id);
  const auto span = session.scalar<double>(
      "SELECT (julianday(ended_at) - julianday(started_at)) * 86400.0 FROM rides WHERE id = ?", guests[0].ride_id);
  ASSERT_TRUE(duration && span);
  EXPECT_NEAR(*duration, *span, 1.0);
  EXPECT_GT(*duration, static_cast<double>(before_end.back().t_ms) / 1000.0) << "longer than the riding itself";

  // A final snapshot whose total is below the log's: the summary keeps the log's largest.
  auto third = rider(port, guests[2]);
  Json low = snapshot(41);
  low["distance_ridden_m"] = 5.0;
  third.send(durable_end(guests[2].ride_id, "op-low", low));
  EXPECT_EQ(third.receive_type("ride_ended")["operation_id"], "op-low");
  double logged_most = 0.0;
  for (const auto& sample : store.read_all(guests[2].ride_id)) {
    if (sample.operation_id != "op-low") logged_most = std::max(logged_most, sample.distance_ridden_m.value_or(0.0));
  }
  EXPECT_GE(logged_most, 10.0 * static_cast<double>(acknowledged[2]));
  EXPECT_EQ(session.scalar<double>("SELECT distance_ridden_m FROM ride_summary WHERE ride_id = ?", guests[2].ride_id),
            logged_most);

  // A normal stop ends the live ride only; the crash-left ride stays for its client.
  server.kill(SIGTERM);
  EXPECT_EQ(session.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", new_ride),
            "shutdown");
  EXPECT_EQ(session.scalar<std::string>("SELECT status FROM rides WHERE id = ?", guests[1].ride_id), "active");
}

TEST(Crash, AnOperatorEndsStaleRidesBesideARunningServer) {
  TempDir dir;
  const auto port = free_port();
  ServerProcess server(dir.path(), port);
  const RideStore store((dir.path() / "cloud_data").string());
  std::vector<Guest> guests(2);
  for (auto& guest : guests) {
    guest.token = http_request(port, "POST", "/auth/device").json()["token"].get<std::string>();
    auto ws = rider(port, guest);
    guest.ride_id = ride_and_wait(ws, 5);
  }
  server.kill(SIGKILL);
  server.start();

  // Both crash-left rides were last heard of 40 days ago.
  db::Database database("sqlite:///" + (dir.path() / "cloud.db").string());
  auto session = database.session();
  const auto long_ago = iso_time::now() - std::chrono::hours(24 * 40);
  for (const auto& guest : guests) {
    db::testing::run_async(session.begin_write());
    session.execute("UPDATE rides SET started_at = ? WHERE id = ?", iso_time::format_db(long_ago), guest.ride_id);
    session.commit();
    std::filesystem::last_write_time(store.log_path(guest.ride_id), std::chrono::file_clock::from_sys(long_ago));
  }

  // The first rider comes back before the operator: its end request ends its old ride, and
  // it starts riding again.
  auto first = rider(port, guests[0]);
  first.send(durable_end(guests[0].ride_id, "op-a", snapshot(6)));
  EXPECT_EQ(first.receive_type("ride_ended")["operation_id"], "op-a");
  const std::string riding_again = ride_and_wait(first, 1);

  const auto outcome = run_admin(dir.path(), {"end-stale-rides", "--older-than", "30"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const Json report = json_read::parse(outcome.lines().back());
  EXPECT_EQ(report["stale"], 1);
  EXPECT_EQ(report["rides"], Json::array({guests[1].ride_id}));
  EXPECT_EQ(report["errors"], Json::array());

  const auto last_sample = store.read_last(guests[1].ride_id);
  ASSERT_TRUE(last_sample.has_value());
  EXPECT_EQ(session.scalar<std::string>("SELECT status FROM rides WHERE id = ?", guests[1].ride_id), "ended");
  EXPECT_EQ(session.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", guests[1].ride_id),
            "stale");
  EXPECT_EQ(session.scalar<double>("SELECT distance_ridden_m FROM ride_summary WHERE ride_id = ?", guests[1].ride_id),
            50.0);
  const auto stale_duration = session.scalar<double>("SELECT duration_s FROM rides WHERE id = ?", guests[1].ride_id);
  EXPECT_EQ(stale_duration, static_cast<double>(last_sample->t_ms) / 1000.0);
  const auto stale_end = session.scalar<std::string>("SELECT ended_at FROM rides WHERE id = ?", guests[1].ride_id);
  // The rider who came back first keeps its reason; its new ride is live and untouched.
  EXPECT_EQ(session.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", guests[0].ride_id),
            "finished");
  EXPECT_EQ(session.scalar<std::string>("SELECT status FROM rides WHERE id = ?", riding_again), "active");
  first.send(snapshot(2));
  EXPECT_EQ(first.receive_type("nearby_riders")["type"], "nearby_riders");

  // The second rider comes back after the operator: its end request still appends its
  // final snapshot, and the summary counts it under the client's reason. The end time and
  // duration the operator's run set stay.
  auto second = rider(port, guests[1]);
  Json last = snapshot(9);
  last["distance_ridden_m"] = 120.0;
  second.send(durable_end(guests[1].ride_id, "op-b", last));
  EXPECT_EQ(second.receive_type("ride_ended")["operation_id"], "op-b");
  const auto logged = store.read_all(guests[1].ride_id);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().operation_id, "op-b");
  EXPECT_EQ(logged.back().t_ms, last_sample->t_ms + 1);
  EXPECT_EQ(session.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", guests[1].ride_id),
            "finished");
  EXPECT_EQ(session.scalar<double>("SELECT distance_ridden_m FROM ride_summary WHERE ride_id = ?", guests[1].ride_id),
            120.0);
  EXPECT_EQ(session.scalar<std::string>("SELECT finalization_operation_id FROM rides WHERE id = ?", guests[1].ride_id),
            "op-b");
  EXPECT_EQ(session.scalar<double>("SELECT duration_s FROM rides WHERE id = ?", guests[1].ride_id), stale_duration);
  EXPECT_EQ(session.scalar<std::string>("SELECT ended_at FROM rides WHERE id = ?", guests[1].ride_id), stale_end);

  // A second run finds nothing: the live ride is recent, the others are ended.
  const auto again = run_admin(dir.path(), {"end-stale-rides", "--older-than", "30"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(json_read::parse(again.lines().back())["stale"], 0);
  server.kill(SIGTERM);
}

}  // namespace
}  // namespace korvane::testing
