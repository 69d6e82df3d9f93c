// The real server binary as a child process: the modes of what it creates, and a server
// at its connection cap with more live rides than open logs under a small descriptor
// limit.
#include "support/live_fixture.hpp"
#include "support/file_text.hpp"
#include "support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <thread>

extern char** environ;

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// cloud_server started through /bin/sh, so that a descriptor limit can be set for it.
class ServerProcess {
 public:
  ServerProcess(const fs::path& dir, std::uint16_t port, std::map<std::string, std::string> extra, int nofile = 0)
      : port_(port) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string item(*entry);
      const auto eq = item.find('=');
      if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
    }
    env["KORVANE_CLOUD_HOST"] = "127.0.0.1";
    env["KORVANE_CLOUD_PORT"] = std::to_string(port);
    env["KORVANE_CLOUD_STORAGE_DIR"] = (dir / "cloud_data").string();
    env["KORVANE_CLOUD_DATABASE_URL"] = "sqlite:///" + (dir / "cloud.db").string();
    env["JWT_SECRET"] = "process-test-secret-0123456789abcdef";
    env["KORVANE_LOG_FILE"] = (dir / "server.log").string();
    env["KORVANE_LOG_LEVEL"] = "INFO";
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    for (auto& [key, value] : extra) env[key] = value;
    std::vector<std::string> entries;
    for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string shell = "/bin/sh";
    std::string dash_c = "-c";
    std::string script = (nofile > 0 ? "ulimit -n " + std::to_string(nofile) + " && " : std::string()) + "exec \"$0\"";
    std::string binary = KORVANE_CLOUD_SERVER_BINARY;
    char* argv[] = {shell.data(), dash_c.data(), script.data(), binary.data(), nullptr};
    // A permissive umask here: the server sets its own.
    const mode_t previous = ::umask(022);
    const int rc = posix_spawn(&pid_, shell.c_str(), nullptr, nullptr, argv, envp.data());
    ::umask(previous);
    if (rc != 0) throw std::runtime_error("cannot start the server");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (http_request(port_, "GET", "/health", "", {}, std::chrono::seconds(2)).status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the server did not come up");
  }
  ~ServerProcess() { stop(SIGKILL); }

  // Sends the signal and waits for the process to end.
  void stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

Guest guest_of(std::uint16_t port) {
  const auto r = http_request(port, "POST", "/auth/device");
  EXPECT_EQ(r.status, 200) << r.body;
  const Json body = r.json();
  return Guest{body["token"].get<std::string>(), body["user"]["id"].get<std::string>()};
}

WsClient riding(std::uint16_t port, const Guest& guest, const std::string& route_id) {
  WsClient ws(port);
  ws.receive();
  ws.send({{"type", "auth"}, {"token", guest.token}});
  ws.receive_type("auth_ok");
  ws.send({{"type", "join_route"}, {"route_id", route_id}});
  ws.receive_type("ride_joined");
  ws.receive();  // the route
  return ws;
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST(ServerProcess, WhatTheServerCreatesIsItsOwnersAlone) {
  TempDir dir;
  ServerProcess server(dir.path(), free_port(), {});
  const Guest guest = guest_of(server.port());
  const auto sent = http_request(server.port(), "POST", "/api/feedback",
                                 json_text::http(Json{{"message", "hi"}, {"email", "ann@example.com"},
                                                      {"app_version", "1"}, {"machine_id", "m"}}),
                                 {{"Authorization", "Bearer " + guest.token}, {"Content-Type", "application/json"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  {
    WsClient ws = riding(server.port(), guest, "route-modes");
    ws.send(snapshot("route-modes", 1, 45.0, 7.0));
    ws.receive_type("nearby_riders");
  }
  server.stop();

  const fs::path data = dir.path() / "cloud_data";
  const auto owner_only_dir = fs::perms::owner_all;
  const auto owner_only_file = fs::perms::owner_read | fs::perms::owner_write;
  for (const fs::path& folder : {data, data / "rides", data / "feedback", data / "strava", data / "classic"}) {
    EXPECT_EQ(mode_of(folder), owner_only_dir) << folder;
  }
  std::vector<fs::path> files = {dir.path() / "cloud.db", dir.path() / "server.log"};
  for (const fs::path& folder : {data / "rides", data / "feedback"}) {
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 4u);
  for (const auto& file : files) EXPECT_EQ(mode_of(file), owner_only_file) << file;
}

// 512 descriptors: 256 in reserve, 128 connections and 128 logs kept open. With every
// connection taken, more live rides than logs kept open (riders whose connection dropped
// stay live through their grace period) and more clients knocking, no accept and no log
// open fails for lack of a descriptor.
TEST(ServerProcess, AtItsConnectionCapNoAcceptOrLogOpenRunsOutOfDescriptors) {
  TempDir dir;
  ServerProcess server(dir.path(), free_port(),
                       {{"KORVANE_CLOUD_DEVICE_RATE_PER_MINUTE", "0"}, {"KORVANE_CLOUD_SNAPSHOT_RATE_PER_S", "0"}},
                       512);
  const auto port = server.port();
  std::vector<Guest> guests;
  for (int i = 0; i < 160; ++i) guests.push_back(guest_of(port));
  std::vector<WsClient> riders;
  for (int i = 0; i < 128; ++i) riders.push_back(riding(port, guests[static_cast<std::size_t>(i)], "route-fd"));
  for (std::size_t i = 0; i < riders.size(); ++i) {
    riders[i].send(snapshot("route-fd", 1, 45.0 + 0.1 * static_cast<double>(i), 7.0));
    ASSERT_EQ(riders[i].receive_type("nearby_riders")["type"], "nearby_riders") << i;
  }
  // Thirty drop their connection (their rides stay live, their logs open) and thirty
  // others take the places: 158 live rides.
  for (int i = 0; i < 30; ++i) riders[static_cast<std::size_t>(i)].close();
  for (int i = 0; i < 30; ++i) {
    // A closed connection leaves the server's count once its close is handled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      try {
        riders[static_cast<std::size_t>(i)] = riding(port, guests[static_cast<std::size_t>(128 + i)], "route-fd");
        break;
      } catch (const std::exception&) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no place for rider " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  // Beyond the cap: answered 503, which needs the accept to work.
  for (int i = 0; i < 10; ++i) {
    const auto refused = http_request(port, "GET", "/health");
    EXPECT_EQ(refused.status, 503) << refused.body;
  }
  for (int seq = 2; seq <= 3; ++seq) {
    for (std::size_t i = 0; i < riders.size(); ++i) {
      riders[i].send(snapshot("route-fd", seq, 45.0 + 0.1 * static_cast<double>(i), 7.0));
      // Other riders' joins reach the room too: only the answer counts here.
      ASSERT_EQ(riders[i].receive_type("nearby_riders")["type"], "nearby_riders") << i;
      riders[i].skipped().clear();
    }
  }
  riders.clear();
  server.stop();
  const std::string log = read_file_text(dir.path() / "server.log");
  EXPECT_NE(log.find("descriptor limit 512 is below"), std::string::npos) << "the split is logged";
  EXPECT_EQ(log.find("accept failed"), std::string::npos);
  EXPECT_EQ(log.find("Too many open files"), std::string::npos);
  EXPECT_EQ(log.find("ride log write failed"), std::string::npos);
}

}  // namespace
}  // namespace korvane::testing
