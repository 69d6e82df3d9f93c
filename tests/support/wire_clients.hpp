// Blocking HTTP and WebSocket clients for tests (each call has a deadline).
#pragma once

#include "common/json_text.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  int status = 0;
  std::string body;
  HeaderList headers;

  Json json() const;  // parses the body (throws when it is not JSON)
  std::optional<std::string> header(std::string_view name) const;
};

// One request on a fresh connection to 127.0.0.1:port.
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "", const HeaderList& headers = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Sends raw bytes and returns everything the server answers until it closes (or timeout).
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

class WsClient {
 public:
  // `receive_buffer` > 0 sets the socket's receive buffer (to make a client that does not
  // read fill up quickly).
  WsClient(std::uint16_t port, const std::string& target = "/ws", int receive_buffer = 0);
  ~WsClient();
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void send(const Json& message);
  // The next text message; std::nullopt when the deadline passes first. Throws when the
  // server closed the connection (close_code() then tells the code).
  std::optional<std::string> receive_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Json receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));  // throws on timeout
  // Receives until a message of `type` arrives (others are kept in skipped()).
  Json receive_type(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A round trip: sends a message the server answers at once (an unknown type, answered
  // "Unknown message type") and returns every message that arrived before that answer.
  // Messages of one connection are handled and answered in order, so these are all the
  // server had queued for the connection when it read the probe: the way to show that
  // nothing arrived, without waiting for silence.
  std::vector<Json> receive_until_round_trip();
  void close(int code = 1000);
  bool closed() const;
  std::optional<int> close_code() const;
  std::string close_reason() const;
  std::vector<Json>& skipped();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::testing
