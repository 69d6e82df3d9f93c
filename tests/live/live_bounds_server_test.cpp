// What a rider's connection may make the server write: the snapshot rate of a ride, the
// size of its log, and what happens when the disk takes no more writes.
#include "support/live_fixture.hpp"
#include "support/test_server.hpp"
#include "support/log_capture.hpp"

#include "common/log.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace korvane::testing {
namespace {

using boost::asio::awaitable;

std::size_t log_line_count(const TestServer& server, const std::string& ride_id) {
  return log_lines(server, ride_id).size();
}

// The coded error the rider gets next (other messages are kept aside).
Json coded_error(Rider& rider) {
  const Json error = rider.ws().receive_type("error");
  EXPECT_TRUE(error.contains("code")) << error.dump();
  return error;
}

void expect_coded(const Json& error, const std::string& code, const std::optional<std::string>& ride_id,
                  bool retryable) {
  std::vector<std::string> members;
  for (const auto& [key, value] : error.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"type", "code", "message", "ride_id", "operation_id", "retryable"}));
  EXPECT_EQ(error["code"], code);
  EXPECT_EQ(error["ride_id"], ride_id ? Json(*ride_id) : Json());
  EXPECT_EQ(error["operation_id"], Json());
  EXPECT_EQ(error["retryable"], retryable);
}

TEST(LiveBounds, SnapshotsPastTheRideRateAreRefusedAndLeaveTheRideAsItWas) {
  TestServer server([](Settings& s) {
    s.snapshot_rate_per_s = 2.0;
    s.snapshot_burst = 3;
  });
  Rider a(server);
  const auto ride = a.join("route-rate");
  // The burst passes at once, each answered.
  for (int seq = 1; seq <= 3; ++seq) {
    EXPECT_EQ(a.ride("route-rate", seq, 45.0, 7.0, {{"distance_ridden_m", 10.0 * seq}})["type"], "nearby_riders");
  }
  // The next one is neither stored nor answered.
  a.ws().send(snapshot("route-rate", 4, 45.0, 7.0, {{"distance_ridden_m", 40.0}}));
  expect_coded(coded_error(a), "rate_limited", ride, true);
  EXPECT_TRUE(a.ws().receive_until_round_trip().empty()) << "no nearby_riders for it";
  EXPECT_EQ(log_line_count(server, ride), 3u);
  // Its seq was not taken: the same snapshot, sent again once a token is back, is recorded
  // with the totals it carries.
  EXPECT_TRUE(eventually([&] {
    a.ws().send(snapshot("route-rate", 4, 45.0, 7.0, {{"distance_ridden_m", 40.0}}));
    const Json answer = a.ws().receive();
    return answer["type"] == "nearby_riders";
  }));
  EXPECT_EQ(log_line_count(server, ride), 4u);
  const std::string last = log_lines(server, ride).back();
  EXPECT_NE(last.find("\"seq\": 4,"), std::string::npos) << last;
  EXPECT_NE(last.find("\"distance_ridden_m\": 40.0,"), std::string::npos) << last;

  // Another ride has a bucket of its own.
  Rider b(server);
  b.join("route-rate");
  for (int seq = 1; seq <= 3; ++seq) EXPECT_EQ(b.ride("route-rate", seq, 45.0, 7.0)["type"], "nearby_riders");
}

TEST(LiveBounds, ARideWhoseLogIsFullEndsWithLogLimit) {
  TestServer server([](Settings& s) { s.ride_log_max_samples = 3; });
  Rider a(server);
  Rider b(server);
  const auto ride = a.join("route-cap");
  b.join("route-cap");
  for (int seq = 1; seq <= 3; ++seq) a.ride("route-cap", seq, 45.0, 7.0);
  a.ws().send(snapshot("route-cap", 4, 45.0, 7.0));
  expect_coded(coded_error(a), "ride_log_limit", ride, false);
  EXPECT_EQ(log_line_count(server, ride), 3u);
  // The room sees the rider go; the ride is ended and summarised with its own reason.
  EXPECT_EQ(b.ws().receive_type("rider_left")["ride_id"], ride);
  DbReader db(server);
  EXPECT_EQ(db.scalar<std::string>("SELECT status FROM rides WHERE id = ?", ride), "ended");
  EXPECT_EQ(db.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", ride), "log_limit");
  // The connection stays, without a ride: a new one starts with join_route.
  a.ws().send(snapshot("route-cap", 5, 45.0, 7.0));
  EXPECT_EQ(a.ws().receive_type("error")["message"], "Join a route first");
  EXPECT_NE(a.join("route-cap"), ride);

  // A byte cap ends a ride the same way.
  TestServer bytes([](Settings& s) { s.ride_log_max_bytes = 1000; });
  Rider c(bytes);
  const auto ride_c = c.join("route-cap");
  std::size_t answered = 0;
  for (int seq = 1; seq <= 10; ++seq) {
    c.ws().send(snapshot("route-cap", seq, 45.0, 7.0));
    const Json answer = c.ws().receive();
    if (answer["type"] == "nearby_riders") {
      ++answered;
      continue;
    }
    expect_coded(answer, "ride_log_limit", ride_c, false);
    break;
  }
  // Lines of about 380 bytes: the third reaches the cap, the fourth is refused.
  EXPECT_EQ(answered, 3u);
  EXPECT_EQ(log_line_count(bytes, ride_c), 3u);
}

// A disk that takes no writes: injected into the ride store (the same errno a full disk
// gives), so the test needs no privileges.
void fail_writes(TestServer& server, int error) {
  server.on_loop([error](Services& state) -> awaitable<void> {
    state.ride_store.inject_write_error(error);
    co_return;
  });
}

TEST(LiveBounds, AFullDiskRefusesSamplesButKeepsTheConnectionsAndLosesNothing) {
  const LogCapture captured(log::Level::Warning);
  TestServer server;
  Rider a(server);
  Rider b(server);
  const auto ride = a.join("route-disk");
  b.join("route-disk");
  a.ride("route-disk", 1, 45.0, 7.0);
  EXPECT_EQ(server.get("/health").body, R"({"status":"ok"})");

  fail_writes(server, ENOSPC);
  for (int seq = 2; seq <= 6; ++seq) {
    a.ws().send(snapshot("route-disk", seq, 45.0, 7.0));
    expect_coded(coded_error(a), "storage_unavailable", ride, true);
  }
  EXPECT_FALSE(a.ws().closed());
  EXPECT_EQ(server.get("/health").body, R"({"status":"ok","storage":"failing"})");
  // A durable end cannot write its final snapshot either: nothing changes, retry later.
  Json final_snapshot = snapshot("route-disk", 7, 45.0, 7.0);
  a.ws().send({{"type", "end_ride"}, {"ride_id", ride}, {"operation_id", "op-disk"}, {"final_snapshot", final_snapshot}});
  const Json refused = coded_error(a);
  EXPECT_EQ(refused["code"], "storage_unavailable");
  EXPECT_EQ(refused["operation_id"], "op-disk");
  EXPECT_EQ(refused["retryable"], true);
  // A join is refused alike, and starts no ride.
  Rider c(server);
  c.ws().send({{"type", "join_route"}, {"route_id", "route-disk"}});
  expect_coded(coded_error(c), "storage_unavailable", std::nullopt, true);
  DbReader db(server);
  EXPECT_EQ(db.scalar<std::int64_t>("SELECT COUNT(*) FROM rides"), 2);
  // One report for the whole episode, not one per refused sample.
  EXPECT_EQ(captured.count("ride log write failed"), 1u);

  fail_writes(server, 0);
  // The connections are still there, and riding resumes where it was refused.
  EXPECT_EQ(a.ride("route-disk", 2, 45.0, 7.0)["type"], "nearby_riders");
  EXPECT_EQ(b.ride("route-disk", 1, 45.0, 7.0)["type"], "nearby_riders");
  EXPECT_EQ(server.get("/health").body, R"({"status":"ok"})");
  a.ws().send({{"type", "end_ride"}, {"ride_id", ride}, {"operation_id", "op-disk"}, {"final_snapshot", final_snapshot}});
  EXPECT_EQ(a.ws().receive_type("ride_ended")["operation_id"], "op-disk");
  EXPECT_EQ(log_line_count(server, ride), 3u) << "seq 1, 2 and the final snapshot: every acknowledged sample";
  EXPECT_EQ(captured.count("ride log writes work again"), 1u);
}

// The same with a real full disk, where the system lets a test mount a small tmpfs.
TEST(LiveBounds, ARealFullDiskKeepsEveryRiderConnected) {
  TempDir dir;
  const auto storage = dir.path() / "full";
  std::filesystem::create_directories(storage);
  if (::mount("tmpfs", storage.c_str(), "tmpfs", 0, "size=3m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): the injected error test covers it";
  }
  struct Unmount {
    std::filesystem::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{storage};
  {
    TestServer server([&](Settings& s) {
      s.storage_dir = storage.string();
      s.snapshot_rate_per_s = 0.0;
    });
    std::vector<std::unique_ptr<Rider>> riders;
    std::vector<std::string> rides;
    for (int i = 0; i < 4; ++i) {
      riders.push_back(std::make_unique<Rider>(server));
      rides.push_back(riders.back()->join("route-full"));
    }
    // Fill the disk beside the logs, then ride into it.
    {
      std::ofstream filler(storage / "filler", std::ios::binary);
      const std::string block(64 * 1024, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    std::size_t refused = 0;
    for (int seq = 1; seq <= 50; ++seq) {
      for (auto& rider : riders) {
        rider->ws().send(snapshot("route-full", seq, 45.0, 7.0));
        const Json answer = rider->ws().receive();
        if (answer["type"] == "error") {
          EXPECT_EQ(answer["code"], "storage_unavailable");
          ++refused;
        }
      }
    }
    EXPECT_GT(refused, 0u);
    for (auto& rider : riders) EXPECT_FALSE(rider->ws().closed());
    EXPECT_EQ(server.get("/health").json()["storage"], "failing");
    std::filesystem::remove(storage / "filler");
    for (std::size_t i = 0; i < riders.size(); ++i) {
      EXPECT_EQ(riders[i]->ride("route-full", 100, 45.0, 7.0)["type"], "nearby_riders");
    }
    EXPECT_FALSE(server.get("/health").json().contains("storage"));
  }
}

}  // namespace
}  // namespace korvane::testing
