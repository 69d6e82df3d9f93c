/*
 * Blocking test clients built on Beast, each call with a deadline. Every operation starts an
 * asynchronous write or read, then run_until drives that client's io_context until a done flag is
 * set or the deadline passes. http_request and raw_exchange open a fresh connection for each call.
 * WsClient keeps one connection and its state in Impl, and a read that timed out stays pending for
 * the next receive_text. receive(), receive_type() and receive_until_round_trip() are all built on
 * receive_text().
 */
#include "support/wire_clients.hpp"

#include "common/json_read.hpp"
#include "common/text.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace korvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Runs `io` until `done` or the deadline; returns false on timeout.
bool run_until(asio::io_context& io, const bool& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // An earlier run on the same io_context (a WsClient's) may have left it stopped, and run_one_for
  // would then return at once.
  io.restart();
  while (!done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // run_one_for returns 0 when no handler ran in the slice; a context that stopped because it
    // ran out of work is restarted, and the loop ends only on `done` or the deadline.
    if (io.run_one_for(deadline - now) == 0 && io.stopped()) io.restart();
  }
  return true;
}

}  // namespace

Json HttpResult::json() const { return json_read::parse(body); }

std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body, const HeaderList& headers, std::chrono::milliseconds timeout) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // 11 is HTTP/1.1.
  bhttp::request<bhttp::string_body> request{bhttp::string_to_verb(method), target, 11};
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  bool has_type = false;
  for (const auto& [name, value] : headers) {
    request.insert(name, value);
    if (text::iequals_ascii(name, "content-type")) has_type = true;
  }
  // A body without a Content-Type header is sent as JSON; a caller's own Content-Type, in any
  // letter case, is kept instead.
  if (!body.empty() && !has_type) request.set(bhttp::field::content_type, "application/json");
  request.body() = body;
  // With keep-alive off, the server closes after its answer; prepare_payload then sets
  // Content-Length from the body.
  request.keep_alive(false);
  request.prepare_payload();

  HttpResult result;
  bool done = false;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // 256 MiB, so large downloads are not cut off by the parser's smaller default limit.
  parser.body_limit(256 * 1024 * 1024);
  // A HEAD answer may carry a Content-Length without any body; skip stops the parser from waiting
  // for one.
  if (method == "HEAD") parser.skip(true);
  boost::system::error_code failure;
  // The read starts inside the write's handler, so only after the whole request was sent; a
  // failure in either step sets `done`.
  bhttp::async_write(stream, request, [&](boost::system::error_code ec, std::size_t) {
    if (ec) {
      failure = ec;
      done = true;
      return;
    }
    bhttp::async_read(stream, buffer, parser, [&](boost::system::error_code ec2, std::size_t) {
      failure = ec2;
      done = true;
    });
  });
  if (!run_until(io, done, timeout)) throw std::runtime_error("HTTP request timed out: " + method + " " + target);
  if (failure) throw std::runtime_error("HTTP request failed: " + failure.message());
  auto response = parser.release();
  result.status = static_cast<int>(response.result_int());
  result.body = response.body();
  // Header names keep the server's spelling and repeated fields are each kept; header() returns
  // the first case-insensitive match.
  for (const auto& field : response) {
    result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return result;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A server may answer and close before it has read everything (413 from the headers):
  // the write then fails, and its answer is still read below.
  boost::system::error_code write_error;
  asio::write(socket, asio::buffer(bytes), write_error);
  std::string received;
  bool done = false;
  std::array<char, 4096> chunk{};
  // read_more re-arms itself from its own handler until the first error, which is end of stream
  // once the server closes. Bytes are appended before the error check, so data that arrives
  // together with an error is kept.
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      received.append(chunk.data(), n);
      if (ec) {
        done = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  // The result is ignored: on timeout, whatever arrived so far is returned.
  run_until(io, done, timeout);
  return received;
}

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  bool is_closed = false;
  std::optional<int> code;
  std::string reason;
  std::vector<Json> skipped;
  bool reading = false;
  bool read_done = false;
  boost::system::error_code read_error;
};

WsClient::WsClient(std::uint16_t port, const std::string& target, int receive_buffer)
    : impl_(std::make_unique<Impl>()) {
  auto& stream = beast::get_lowest_layer(impl_->ws);
  // The socket is opened and configured before connecting, so the smaller buffer is already set
  // when the connection is made.
  if (receive_buffer > 0) {
    stream.socket().open(tcp::v4());
    stream.socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  }
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The 10 s deadline covers only the connect. Later reads get their deadlines from run_until, and
  // the handshake below has no deadline of its own.
  stream.expires_never();
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

WsClient::~WsClient() {
  // A moved-from client has no impl_. An open connection is dropped without a close handshake.
  if (impl_ && !impl_->is_closed) {
    boost::system::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
  }
}

WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
  // The frame type persists on the stream, so it goes back to text after a binary write.
  impl_->ws.text(true);
}

void WsClient::send(const Json& message) { send_text(json_text::ws(message)); }

std::optional<std::string> WsClient::receive_text(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  if (s.is_closed) throw std::runtime_error("WebSocket closed");
  // Only one read is outstanding at a time. A read left pending by an earlier timeout is reused
  // here, and its message is returned by this call; the buffer is cleared only when a new read
  // starts.
  if (!s.reading) {
    s.reading = true;
    s.read_done = false;
    s.buffer.clear();
    s.ws.async_read(s.buffer, [&s](boost::system::error_code ec, std::size_t) {
      s.read_error = ec;
      s.read_done = true;
    });
  }
  if (!run_until(s.io, s.read_done, timeout)) return std::nullopt;  // the read stays pending
  s.reading = false;
  if (s.read_error) {
    s.is_closed = true;
    // A close frame was read, also when the server closed the transport before the
    // client's reply to it could be written.
    if (s.read_error == websocket::error::closed || s.ws.reason().code != websocket::close_code::none) {
      s.code = static_cast<int>(s.ws.reason().code);
      const auto& why = s.ws.reason().reason;
      s.reason = std::string(why.data(), why.size());
    }
    throw std::runtime_error("WebSocket closed: " + s.read_error.message());
  }
  // The buffer holds one whole message; a binary message is returned the same way.
  return beast::buffers_to_string(s.buffer.data());
}

Json WsClient::receive(std::chrono::milliseconds timeout) {
  auto text = receive_text(timeout);
  if (!text) throw std::runtime_error("no WebSocket message within the deadline");
  return json_read::parse(*text);
}

Json WsClient::receive_type(const std::string& type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The remaining time is worked out again on each pass, so every message received shares the
    // one deadline. With 10 s and a skipped message after 3 s, the next receive gets about 7 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no '" + type + "' message within the deadline");
    auto message = receive(left);
    // Messages that are not objects, or that have another type, are kept in skipped().
    if (message.is_object() && message.value("type", "") == type) return message;
    impl_->skipped.push_back(std::move(message));
  }
}

std::vector<Json> WsClient::receive_until_round_trip() {
  static constexpr const char* kProbe = "round_trip_probe";
  send(Json{{"type", kProbe}});
  const Json answer = Json{{"type", "error"}, {"message", std::string("Unknown message type: ") + kProbe}};
  std::vector<Json> before;
  while (true) {
    auto message = receive();
    // The whole answer must equal `answer` exactly. Each receive() has the default 10 s deadline
    // and throws when it passes.
    if (message == answer) return before;
    before.push_back(std::move(message));
  }
}

void WsClient::close(int code) {
  auto& s = *impl_;
  if (s.is_closed) return;
  boost::system::error_code ec;
  // Errors from the close handshake are ignored, and the client counts as closed either way, so
  // later receives throw and the destructor skips its socket close.
  s.ws.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
  s.is_closed = true;
}

bool WsClient::closed() const { return impl_->is_closed; }
std::optional<int> WsClient::close_code() const { return impl_->code; }
std::string WsClient::close_reason() const { return impl_->reason; }
std::vector<Json>& WsClient::skipped() { return impl_->skipped; }

}  // namespace korvane::testing
