// The server application: its services, routes and server, its start-up and shut-down
// sequences, and the runner that serves until SIGINT/SIGTERM (or stop()).
//
// Construction builds, in this order, the services (the Strava storage and classic static
// directories, the database, the live-riding objects), the router with every area bound to
// them, and the server. Start-up then prepares the schema and starts the live ride
// service; serving begins after it. Shut-down: stop accepting, end every live ride, close
// the remaining connections.
#pragma once

#include "api/services.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>

namespace korvane {

class App {
 public:
  // Throws when a service cannot be built (a database that cannot be opened).
  App(Settings settings, boost::asio::io_context& io, ServiceOptions options = {});
  ~App();

  boost::asio::awaitable<void> startup();  // throws when the server must not start
  std::uint16_t listen();                  // binds settings.host:settings.port
  void start_serving();
  boost::asio::awaitable<void> shutdown();

  Services& services() { return services_; }
  const http::Router& router() const { return router_; }

 private:
  boost::asio::io_context& io_;
  Services services_;
  http::Router router_;
  http::HttpServer server_;
};

// Runs an App on its own io_context in the calling thread until stop() or a signal.
class ServerRunner {
 public:
  explicit ServerRunner(Settings settings, ServiceOptions options = {});
  ~ServerRunner();

  // Blocks until the server has shut down. Returns the exit status (0, or 1 when start-up
  // failed). `on_listening` runs on the loop once the port is bound.
  int run(std::function<void(std::uint16_t port)> on_listening = {});
  // Thread-safe: asks a running server to shut down.
  void stop();
  // Thread-safe: runs `task` on the server's loop (tests use it to reach the services);
  // `done` is called on the loop with the task's failure, if any.
  void spawn(std::function<boost::asio::awaitable<void>(Services&)> task,
             std::function<void(std::exception_ptr)> done);

 private:
  Settings settings_;
  ServiceOptions options_;
  // Run by one thread (other threads only post to it): Asio then skips the wake-ups and
  // shared queue that several running threads would need.
  boost::asio::io_context io_{1};
  App* app_ = nullptr;
  std::atomic<bool> stop_requested_{false};
  std::function<void()> wake_;
};

// The server entry: settings, log, serve until a signal. Returns the exit status.
int run_cloud_server();

}  // namespace korvane
