// The real application, in-process, on 127.0.0.1 with a port of its own, a temporary
// storage directory and database. The server runs on its own thread; tests talk to it
// over the wire with the blocking clients.
#pragma once

#include "api/services.hpp"
#include "config/settings.hpp"
#include "support/wire_clients.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace korvane::testing {

// A fresh directory below the system temp directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// How a TestServer runs beyond its settings.
struct TestServerOptions {
  // Live riding on a clock that stands still until advance_clock() moves it: grace periods
  // and idle time-outs pass at once, never by waiting.
  bool manual_clock = false;
};

class TestServer {
 public:
  // `configure` may change the settings (grace, time-outs, Strava bases, ...) before start.
  // device_rate_per_minute and snapshot_rate_per_s start at 0 (no limit).
  explicit TestServer(std::function<void(Settings&)> configure = {}, TestServerOptions options = {});
  ~TestServer();

  void start();  // starts (again) with the same directory and settings
  void stop();   // graceful shut-down; returns once the server thread has ended

  std::uint16_t port() const { return port_; }
  const Settings& settings() const { return settings_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path database_path() const { return dir_.path() / "cloud.db"; }

  HttpResult get(const std::string& target, const HeaderList& headers = {}) const;
  HttpResult post(const std::string& target, const Json& body, const HeaderList& headers = {}) const;
  HttpResult request(const std::string& method, const std::string& target, const std::string& body = "",
                     const HeaderList& headers = {}) const;
  WsClient ws(const std::string& target = "/ws", int receive_buffer = 0) const {
    return WsClient(port_, target, receive_buffer);
  }

  static HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // Runs `task` on the server's loop with the services and waits for it;
  // rethrows its failure.
  void on_loop(std::function<boost::asio::awaitable<void>(Services&)> task);
  // A manual clock (TestServerOptions) moves forward: the live service's waits that are
  // then due end on the server's loop; what they do follows there (wait for its effect: a
  // message, a row).
  void advance_clock(double seconds);

 private:
  TempDir dir_;
  Settings settings_;
  std::shared_ptr<live::LiveClock> clock_;  // the manual clock, when there is one
  std::uint16_t port_ = 0;
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace korvane::testing
