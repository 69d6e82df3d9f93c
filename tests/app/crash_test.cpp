// The real server killed with SIGKILL while riders ride: every sample whose nearby answer
// reached a rider is in the log after the kill; a line torn by a cut (simulated: SIGKILL
// cannot tear a write) is ended before the next append; and the start-up back-fill ends
// the ride the crash left "active", with its summary from the log.
#include "support/test_server.hpp"

#include "common/json_read.hpp"
#include "db/database.hpp"
#include "storage/ride_store.hpp"
#include "support/file_text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

extern char** environ;

namespace korvane::testing {
namespace {

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// cloud_server as a child process with settings from its environment.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& dir, std::uint16_t port) : dir_(dir), port_(port) { start(); }
  ~ServerProcess() {
    if (pid_ > 0) kill(SIGKILL);
  }

  void start() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string item(*entry);
      const auto eq = item.find('=');
      if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
    }
    env["KORVANE_CLOUD_HOST"] = "127.0.0.1";
    env["KORVANE_CLOUD_PORT"] = std::to_string(port_);
    env["KORVANE_CLOUD_STORAGE_DIR"] = (dir_ / "cloud_data").string();
    env["KORVANE_CLOUD_DATABASE_URL"] = "sqlite:///" + (dir_ / "cloud.db").string();
    env["JWT_SECRET"] = "crash-test-secret-0123456789abcdef";
    env["KORVANE_LOG_LEVEL"] = "ERROR";
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    std::vector<std::string> entries;
    for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string binary = KORVANE_CLOUD_SERVER_BINARY;
    char* argv[] = {binary.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (http_request(port_, "GET", "/health", "", {}, std::chrono::seconds(2)).status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the server did not come up";
  }

  // Sends the signal and waits for the process to end.
  void kill(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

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

TEST(Crash, AcknowledgedSamplesSurviveAKillAndTheRideIsSummarisedAfterwards) {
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

  for (std::size_t i = 0; i < guests.size(); ++i) {
    const auto samples = store.read_all(guests[i].ride_id);
    std::set<std::int64_t> logged;
    for (const auto& sample : samples) logged.insert(sample.seq.value_or(-1));
    for (std::int64_t seq = 1; seq <= acknowledged[i]; ++seq) EXPECT_TRUE(logged.contains(seq)) << seq;
  }
  // A cut in the middle of a write leaves a torn last line.
  const auto torn_log = store.log_path(guests[0].ride_id);
  { std::ofstream(torn_log, std::ios::app) << R"({"t_ms": 999999, "wall_ts": "2026-01-01T00:00)"; }
  const auto before_end = store.read_all(guests[0].ride_id);

  server.start();
  db::Database database("sqlite:///" + (dir.path() / "cloud.db").string());
  auto session = database.session();
  // The back-fill runs beside serving.
  for (int i = 0; i < 500 && session.scalar<std::int64_t>("SELECT COUNT(*) FROM rides WHERE status = 'active'") != 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& guest : guests) {
    EXPECT_EQ(session.scalar<std::string>("SELECT status FROM rides WHERE id = ?", guest.ride_id), "ended");
    EXPECT_EQ(session.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", guest.ride_id),
              "backfill");
    const auto last = store.read_last(guest.ride_id);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(session.scalar<double>("SELECT distance_ridden_m FROM ride_summary WHERE ride_id = ?", guest.ride_id),
              last->distance_ridden_m);
  }

  // The client repeats its end request after the restart: the final sample goes on a line
  // of its own after the torn one, and the summary counts it.
  auto again = rider(port, guests[0]);
  Json end = {{"type", "end_ride"}, {"ride_id", guests[0].ride_id}, {"operation_id", "op-final"},
              {"reason", "finished"}, {"final_snapshot", snapshot(40)}};
  again.send(end);
  EXPECT_EQ(again.receive_type("ride_ended")["operation_id"], "op-final");
  const auto after_end = store.read_all(guests[0].ride_id);
  ASSERT_EQ(after_end.size(), before_end.size() + 1);
  EXPECT_EQ(after_end.back().operation_id, "op-final");
  const std::string text = read_file_text(torn_log);
  EXPECT_NE(text.find("2026-01-01T00:00\n{\"t_ms\": "), std::string::npos) << "the torn line was ended first";
  EXPECT_EQ(session.scalar<std::string>("SELECT end_reason FROM ride_summary WHERE ride_id = ?", guests[0].ride_id),
            "finished");
  EXPECT_EQ(session.scalar<double>("SELECT distance_ridden_m FROM ride_summary WHERE ride_id = ?", guests[0].ride_id),
            400.0);
  server.kill(SIGTERM);
}

}  // namespace
}  // namespace korvane::testing
