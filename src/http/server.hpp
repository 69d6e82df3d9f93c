// The HTTP/1.1 server on the one io_context: an accept loop and one coroutine per
// connection (keep-alive). Requests are routed through a Router; WebSocket upgrades of
// `websocket_path` go to the WebSocket handler. Limits: header size cap, each route's
// body limit (checked against Content-Length before any of the body is read), read
// time-outs, answered with 431 / 413 / 408 (or the connection dropped); and a cap on open
// connections, beyond which requests and upgrades are answered 503. An accept that fails
// (descriptors exhausted) is retried with a growing pause, logged once per episode.
// The access log never shows the value of a `token` query member. Requests are counted by
// route pattern, method and status (ServerMetrics).
#pragma once

#include "http/router.hpp"
#include "http/server_metrics.hpp"
#include "http/websocket.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvane::http {

struct ServerLimits {
  std::size_t header_limit = 32 * 1024;
  std::chrono::seconds read_timeout{30};      // a request's header and body
  std::chrono::seconds keep_alive_timeout{75};
  std::size_t max_connections = 20000;        // open HTTP and WebSocket connections
};

// Descriptors kept free for everything that is neither a client connection nor a ride log
// kept open: the database (three per pooled SQLite connection in WAL mode), ride logs
// opened for one append, outbound HTTP, the log file, connections refused past the cap.
inline constexpr std::size_t kReservedDescriptors = 256;

// How the process's descriptors are split: client connections, ride logs kept open
// between appends, and the reserve. Together they fit the limit, so neither an accept nor
// a log open fails for lack of a descriptor.
struct DescriptorBudget {
  std::uint64_t limit = 0;      // the soft RLIMIT_NOFILE in force (0: unlimited)
  std::size_t connections = 0;
  std::size_t open_logs = 0;
  std::size_t reserved = kReservedDescriptors;
};

// Raises the soft limit towards the hard one when `connections` + `open_logs` + the
// reserve need it; when they still do not fit, both are lowered (the logs to at most half
// of what is left beyond the reserve: a ride's log works opened per append too, a
// connection refused is a rider refused). Logs the split (a warning when lowered). Called
// once at start-up.
DescriptorBudget fit_descriptor_budget(std::size_t connections, std::size_t open_logs);

using WebSocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, const Router& router, WebSocketHandler ws_handler,
             std::string websocket_path = "/ws", ServerLimits limits = {});
  ~HttpServer();

  // Binds and listens; returns the bound port (useful with port 0).
  std::uint16_t listen(const std::string& host, std::uint16_t port);
  void start();               // spawns the accept loop
  void stop_accepting();
  void close_connections();   // drops every open connection (HTTP and WebSocket)
  std::size_t open_connections() const;
  std::uint64_t failed_accepts() const;  // since start, for the operator's view (and tests)
  const ServerMetrics& metrics() const;  // requests served and refused since start

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvane::http
