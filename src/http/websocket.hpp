// A server-side WebSocket connection as the handlers see it, free of Beast types.
// Outgoing messages go through a bounded queue drained by the connection's own writer
// coroutine, so a client that stops reading never stalls the coroutine that sends to it:
// when the queued bytes exceed the bound, the connection is closed instead. One message
// larger than the bound (a long route) is always taken when no other such message is
// pending; the bound applies to the other messages, waiting before or behind it.
// Incoming messages are single text frames of at most kMaxIncomingMessage bytes; a larger
// one closes the connection (1009), and the read buffer is given back after a large one.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::http {

// The peer closed the connection (code 1005 when it sent none, 1006 when the transport
// failed without a close frame).
class WebSocketDisconnect : public std::runtime_error {
 public:
  WebSocketDisconnect(int code, std::string reason)
      : std::runtime_error("websocket disconnected (" + std::to_string(code) + ")"),
        code_(code), reason_(std::move(reason)) {}
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

class WebSocket {
 public:
  static constexpr std::size_t kDefaultQueueLimit = 1 << 20;  // 1 MiB of queued messages
  // Every client message of the /ws protocol is a few KiB at most (a snapshot, a join, an
  // end request with its final snapshot).
  static constexpr std::size_t kMaxIncomingMessage = 64 * 1024;
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  const Request& request() const;  // the upgrade request (path, query, headers)
  std::string id_hint() const;     // remote address and port, for log lines

  // Completes the handshake and starts the writer.
  boost::asio::awaitable<void> accept();
  // The next text message; throws WebSocketDisconnect when the peer closed (or sent a
  // message above kMaxIncomingMessage), and std::runtime_error for a binary message, which
  // no client of the protocol sends. The text is not copied: it lives in the connection's
  // read buffer until the next receive.
  boost::asio::awaitable<std::string_view> receive();
  // Queues a text message; false when the connection is closed or the queue overflowed
  // (the connection is then being closed).
  bool send_text(std::string message);
  // Starts the close: the queued messages go out, then a close frame with the code and
  // reason, and the close handshake completes in the background. Does not wait for the
  // peer, so a client that stops reading cannot hold up the caller.
  boost::asio::awaitable<void> close(int code, std::string reason);
  // Returns once the writer has ended: the close frame is out (or the transport dropped).
  // The server waits for it before it forgets the connection, so that a close started
  // by the handler's last act is still delivered.
  boost::asio::awaitable<void> finished();
  // Drops the transport at once (no close handshake).
  void abort();
  bool is_open() const;
  // True once this server closed or dropped the connection (close(), abort(), overflow,
  // shut-down), as opposed to the peer or the network.
  bool closed_by_server() const;
  std::size_t queued_bytes() const;
  // Called once when the queue overflows (before the transport is dropped).
  void on_overflow(std::function<void()> callback);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::http
