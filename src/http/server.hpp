// The HTTP/1.1 server on the one io_context: an accept loop and one coroutine per
// connection (keep-alive). Requests are routed through a Router; WebSocket upgrades of
// `websocket_path` go to the WebSocket handler. Limits: header and body size caps and
// read time-outs, answered with 431 / 413 / 408 (or the connection dropped).
#pragma once

#include "http/router.hpp"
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
  std::size_t body_limit = 64 * 1024 * 1024;  // GPX uploads arrive as Base64 in JSON
  std::chrono::seconds read_timeout{30};      // a request's header and body
  std::chrono::seconds keep_alive_timeout{75};
};

using WebSocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, const Router& router, AppState& state,
             WebSocketHandler ws_handler, std::string websocket_path = "/ws",
             ServerLimits limits = {});
  ~HttpServer();

  // Binds and listens; returns the bound port (useful with port 0).
  std::uint16_t listen(const std::string& host, std::uint16_t port);
  void start();               // spawns the accept loop
  void stop_accepting();
  void close_connections();   // drops every open connection (HTTP and WebSocket)
  std::size_t open_connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvane::http
