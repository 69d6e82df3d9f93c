// The real cloud_server as a child process, with its settings in its environment (the
// database and storage directory below one folder), and the maintenance command run with
// the same settings. Only for tests built with KORVANE_CLOUD_SERVER_BINARY and
// KORVANE_CLOUD_ADMIN_BINARY (tests/app).
#pragma once

#include "support/processes.hpp"
#include "support/wire_clients.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::testing {

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The settings of a server whose state lies below `dir`.
inline std::vector<std::string> state_environment(const std::filesystem::path& dir) {
  return {"KORVANE_CLOUD_STORAGE_DIR=" + (dir / "cloud_data").string(),
          "KORVANE_CLOUD_DATABASE_URL=sqlite:///" + (dir / "cloud.db").string()};
}

class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& dir, std::uint16_t port) : dir_(dir), port_(port) { start(); }
  ~ServerProcess() {
    if (pid_ > 0) kill(SIGKILL);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }

  void start() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string item(*entry);
      const auto eq = item.find('=');
      if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
    }
    for (const auto& item : state_environment(dir_)) {
      const auto eq = item.find('=');
      env[item.substr(0, eq)] = item.substr(eq + 1);
    }
    env["KORVANE_CLOUD_HOST"] = "127.0.0.1";
    env["KORVANE_CLOUD_PORT"] = std::to_string(port_);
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

// cloud_server_admin with the settings of the server whose state lies below `dir`.
inline Outcome run_admin(const std::filesystem::path& dir, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), KORVANE_CLOUD_ADMIN_BINARY);
  auto env = clean_environment();
  for (auto& item : state_environment(dir)) env.push_back(std::move(item));
  SpawnOptions options;
  options.working_dir = dir;
  return run_to_end(arguments, env, options);
}

}  // namespace korvane::testing
