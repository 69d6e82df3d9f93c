// The one translation unit that holds Beast's server side: HTTP connections and the
// WebSocket connection wrapper.
#include "http/server.hpp"

#include "http/operation_memory.hpp"
#include "http/wire.hpp"

#include "common/async.hpp"
#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>

namespace korvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// WebSocket reads and writes, one of each per message, keep their operation state in
// pooled memory (see OperationAllocator).
auto pooled_tuple() { return asio::bind_allocator(OperationAllocator<void>(), asio::as_tuple(asio::use_awaitable)); }
// Read buffers larger than this are given back after the message that grew them.
constexpr std::size_t kSmallMessage = 16 * 1024;

const log::Logger kErrorLog("cloud.http.error");
const log::Logger kAccessLog("cloud.http.access");

std::string endpoint_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// WebSocket

struct WebSocket::Impl {
  Impl(beast::tcp_stream&& stream, bhttp::request<bhttp::string_body> upgrade_request, Request req,
       std::size_t queue_limit)
      : ws(std::move(stream)),
        upgrade(std::move(upgrade_request)),
        request(std::move(req)),
        limit(queue_limit),
        wake(ws.get_executor()),
        writer_done(ws.get_executor(), true) {}

  struct Outgoing {
    std::string text;
    bool oversize = false;  // larger than the bound: the one message it does not count
  };

  websocket::stream<beast::tcp_stream> ws;
  bhttp::request<bhttp::string_body> upgrade;
  Request request;
  std::string remote;
  beast::flat_buffer buffer;

  std::deque<Outgoing> queue;
  // Bytes from queuing until written, of the messages within the bound; and of the one
  // larger message, when one is pending.
  std::size_t queued = 0;
  std::size_t oversize_pending = 0;
  std::size_t limit;
  bool open = false;
  bool close_requested = false;
  bool closed_by_server = false;
  websocket::close_reason close_reason;
  std::function<void()> overflow_callback;
  AsyncEvent wake;
  AsyncEvent writer_done;

  void drop() {
    open = false;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    wake.set();
  }

  static asio::awaitable<void> run_writer(std::shared_ptr<Impl> self) {
    while (true) {
      while (!self->queue.empty() && self->open) {
        Outgoing message = std::move(self->queue.front());
        self->queue.pop_front();
        self->ws.text(true);
        auto [ec, n] = co_await self->ws.async_write(asio::buffer(message.text), pooled_tuple());
        (message.oversize ? self->oversize_pending : self->queued) -= message.text.size();
        if (ec) {
          self->drop();
          break;
        }
      }
      if (!self->open) break;
      if (self->close_requested) {
        self->open = false;
        co_await self->ws.async_close(self->close_reason, kTuple);
        break;
      }
      self->wake.clear();
      co_await self->wake.wait();
    }
    self->queue.clear();
    self->queued = 0;
    self->oversize_pending = 0;
    self->writer_done.set();
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  // A close in progress is left to the writer, which owns the connection until it is out.
  if (impl_ && impl_->open && !impl_->close_requested) impl_->drop();
}

const Request& WebSocket::request() const { return impl_->request; }

std::string WebSocket::id_hint() const { return impl_->remote; }

asio::awaitable<void> WebSocket::accept() {
  auto& ws = impl_->ws;
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMaxIncomingMessage);
  // One frame per message: Beast's default cuts messages into 4 KiB frames, a send call
  // each, and a nearby_riders answer for a crowded start runs to tens of kilobytes.
  ws.auto_fragment(false);
  co_await ws.async_accept(impl_->upgrade, asio::use_awaitable);
  impl_->open = true;
  impl_->writer_done.clear();
  asio::co_spawn(ws.get_executor(), Impl::run_writer(impl_), asio::detached);
}

asio::awaitable<void> WebSocket::finished() {
  auto self = impl_;
  co_await self->writer_done.wait();
}

asio::awaitable<std::string_view> WebSocket::receive() {
  auto& self = *impl_;
  self.buffer.clear();
  // A large message leaves the buffer at its size: give it back before the next one, so
  // that idle connections hold no more than a small message's worth.
  if (self.buffer.capacity() > kSmallMessage) self.buffer.shrink_to_fit();
  auto [ec, n] = co_await self.ws.async_read(self.buffer, pooled_tuple());
  if (ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = self.ws.reason();
      const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      self.open = false;
      self.wake.set();
      throw WebSocketDisconnect(code, std::string(reason.reason.data(), reason.reason.size()));
    }
    // A message above the limit: Beast has sent the close frame (1009) already.
    if (ec == websocket::error::message_too_big) self.closed_by_server = true;
    self.drop();
    throw WebSocketDisconnect(1006, "");
  }
  if (!self.ws.got_text()) throw std::runtime_error("binary WebSocket message: every message is one JSON text frame");
  const auto data = self.buffer.cdata();
  co_return std::string_view(static_cast<const char*>(data.data()), data.size());
}

bool WebSocket::send_text(std::string message) {
  auto& self = *impl_;
  if (!self.open || self.close_requested) return false;
  // One message above the bound passes when no other one is pending; everything else
  // counts against the bound.
  const bool oversize = message.size() > self.limit && self.oversize_pending == 0;
  if (!oversize && self.queued + message.size() > self.limit) {
    kErrorLog.warning("closing WebSocket %s: %d bytes waiting to be sent", self.remote,
                      self.queued + self.oversize_pending + message.size());
    if (self.overflow_callback) std::exchange(self.overflow_callback, nullptr)();
    self.closed_by_server = true;
    self.drop();
    return false;
  }
  (oversize ? self.oversize_pending : self.queued) += message.size();
  self.queue.push_back(Impl::Outgoing{std::move(message), oversize});
  self.wake.set();
  return true;
}

asio::awaitable<void> WebSocket::close(int code, std::string reason) {
  auto self = impl_;
  if (self->open && !self->close_requested) {
    self->close_requested = true;
    self->closed_by_server = true;
    self->close_reason.code = static_cast<std::uint16_t>(code);
    self->close_reason.reason = reason.substr(0, 123);  // a close frame holds at most 123 bytes of reason
    self->wake.set();
  }
  co_return;
}

void WebSocket::abort() {
  impl_->closed_by_server = true;
  if (impl_->open) impl_->drop();
}

bool WebSocket::closed_by_server() const { return impl_->closed_by_server; }

bool WebSocket::is_open() const { return impl_->open && !impl_->close_requested; }

std::size_t WebSocket::queued_bytes() const { return impl_->queued + impl_->oversize_pending; }

void WebSocket::on_overflow(std::function<void()> callback) { impl_->overflow_callback = std::move(callback); }

// ---------------------------------------------------------------------------------------
// HTTP server

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& io_context, const Router& r, WebSocketHandler h, std::string path, ServerLimits l)
      : io(io_context), router(r), ws_handler(std::move(h)), ws_path(std::move(path)),
        limits(l), acceptor(io_context), accept_pause(io_context) {}

  using Closers = std::map<std::uint64_t, std::function<void()>>;

  asio::io_context& io;
  const Router& router;
  WebSocketHandler ws_handler;
  std::string ws_path;
  ServerLimits limits;
  tcp::acceptor acceptor;
  asio::steady_timer accept_pause;  // the back-off after a failed accept
  bool accepting = false;
  std::uint64_t next_connection = 0;
  std::uint64_t failed_accepts = 0;
  Closers closers;  // the open connections
  Closers refusing;  // connections being answered 503 beyond the cap
  ServerMetrics metrics;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> refuse(tcp::socket socket);
  // `pattern` is set to the matched route's pattern (null: none matched).
  asio::awaitable<Response> dispatch(Request& request, const std::string*& pattern);
};

namespace {

// Keeps a connection's closer registered for as long as the connection lives.
class ConnectionRegistration {
 public:
  using Closers = std::map<std::uint64_t, std::function<void()>>;
  ConnectionRegistration(Closers& closers, std::uint64_t id, std::function<void()> closer)
      : closers_(closers), id_(id) {
    closers_[id_] = std::move(closer);
  }
  ~ConnectionRegistration() { closers_.erase(id_); }
  void replace(std::function<void()> closer) { closers_[id_] = std::move(closer); }

 private:
  Closers& closers_;
  std::uint64_t id_;
};

std::function<void()> socket_closer(beast::tcp_stream& stream) {
  return [&stream] {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  };
}

bhttp::response<bhttp::string_body> to_beast(Response response, unsigned version, bool keep_alive, bool head) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
  if (!response.content_type.empty()) out.set(bhttp::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) out.insert(name, value);
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if (head) out.body().clear();
  return out;
}

// Sends a streamed body with chunked transfer coding, one piece at a time; each write has
// its own deadline. False when the connection cannot go on (a write failed, or the body's
// maker failed after the header was sent).
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, Response response, unsigned version,
                                     bool keep_alive, bool head, std::chrono::seconds write_timeout) {
  bhttp::response<bhttp::empty_body> header{static_cast<bhttp::status>(response.status), version};
  if (!response.content_type.empty()) header.set(bhttp::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) header.insert(name, value);
  header.keep_alive(keep_alive);
  header.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer{header};
  auto [header_ec, header_bytes] = co_await bhttp::async_write_header(stream, serializer, kTuple);
  if (header_ec) co_return false;
  if (head) co_return true;
  std::string piece;
  for (bool more = true; more;) {
    piece.clear();
    try {
      more = response.stream(piece);
    } catch (...) {
      kErrorLog.exception("streamed answer failed");
      co_return false;
    }
    if (!piece.empty()) {
      stream.expires_after(write_timeout);
      auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(piece)), kTuple);
      if (ec) co_return false;
    }
  }
  stream.expires_after(write_timeout);
  auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kTuple);
  co_return !ec;
}

// Ends a connection after an answer that the peer may still be sending a body behind (413,
// 431, 400): stop sending, then read and discard for a short while before closing, so that
// the close does not reset the connection before the peer has read the answer.
asio::awaitable<void> close_after_answer(beast::tcp_stream& stream) {
  constexpr std::size_t kDrainBytes = 1 << 20;
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> sink{};
  for (std::size_t drained = 0; drained < kDrainBytes;) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (read_ec) break;
    drained += n;
  }
  stream.socket().close(ec);
}

// The answer to a request the server refuses before any handler sees it (a header or body
// too large, a malformed request, a body that did not arrive in time), and the end of its
// connection: the answer is written within `timeout`, then the connection is drained
// (close_after_answer), as the peer may still be sending.
asio::awaitable<void> refuse_request(beast::tcp_stream& stream, int status, std::string detail,
                                     std::chrono::seconds timeout) {
  auto answer = to_beast(error_response(status, detail), 11, false, false);
  stream.expires_after(timeout);
  co_await bhttp::async_write(stream, answer, kTuple);
  co_await close_after_answer(stream);
}

// Pauses after failed accepts (descriptors exhausted, mostly): 10 ms, doubling up to 1 s.
std::chrono::milliseconds accept_back_off(int failures) {
  return std::chrono::milliseconds(std::min(1000, 10 << std::min(failures - 1, 7)));
}

bool limit_exceeded(const boost::optional<std::uint64_t>& length, std::size_t limit) {
  return length && *length > limit;
}

}  // namespace

asio::awaitable<void> HttpServer::State::accept_loop() {
  auto self = shared_from_this();
  int failures = 0;
  while (accepting) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !accepting) break;
      // Retrying at once would spin: the cause (no descriptor left) lasts until some
      // connection closes, and the pending connection keeps the acceptor ready.
      ++failed_accepts;
      if (failures++ == 0) kErrorLog.error("accept failed: %s; retrying with back-off", ec.message());
      accept_pause.expires_after(accept_back_off(failures));
      co_await accept_pause.async_wait(kTuple);
      continue;
    }
    if (failures > 0) {
      kErrorLog.error("accept recovered after %d failed attempts", failures);
      failures = 0;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (closers.size() >= limits.max_connections) {
      metrics.refused_connections.inc();
      // Past the cap, answer 503 while the descriptors in reserve last; past that, close.
      if (refusing.size() < kReservedDescriptors / 4) {
        asio::co_spawn(io, refuse(std::move(socket)), asio::detached);
      } else {
        socket.close(ignored);
      }
      continue;
    }
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

// A connection beyond the cap: its request (a WebSocket upgrade included) is answered 503
// and the connection closed. The header gets a short deadline: these are not served.
asio::awaitable<void> HttpServer::State::refuse(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  ConnectionRegistration registration(refusing, next_connection++, socket_closer(stream));
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  stream.expires_after(std::chrono::seconds(2));
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  if (!ec) {
    auto answer = error_response(503, "Server is at its connection limit");
    answer.headers.emplace_back("Retry-After", "5");
    auto out = to_beast(std::move(answer), parser.get().version(), false, false);
    co_await bhttp::async_write(stream, out, kTuple);
    co_await close_after_answer(stream);
  }
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

asio::awaitable<Response> HttpServer::State::dispatch(Request& request, const std::string*& pattern) {
  try {
    const auto match = router.match(request);
    pattern = match.pattern;
    if (match.handler == nullptr) {
      co_return error_response(match.status, match.status == 405 ? "Method Not Allowed" : "Not Found");
    }
    co_return co_await (*match.handler)(request);
  } catch (const HttpError& e) {
    Response response{e.status(), "application/json", e.body(), e.headers()};
    co_return response;
  } catch (...) {
    kErrorLog.exception("Exception in request %s %s", request.method, request.path);
  }
  co_return Response::text("Internal Server Error", 500);
}

asio::awaitable<void> HttpServer::State::serve(tcp::socket socket) {
  auto self = shared_from_this();
  const auto remote = endpoint_text(socket);
  beast::tcp_stream stream(std::move(socket));
  ConnectionRegistration registration(closers, next_connection++, socket_closer(stream));
  beast::flat_buffer buffer;
  bool first = true;
  try {
    while (true) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
      // The body limit depends on the route, known once the header is read; it is set
      // (and a declared length checked against it) before any of the body is read.
      parser.body_limit(boost::none);
      stream.expires_after(first ? limits.read_timeout : limits.keep_alive_timeout);
      first = false;
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          metrics.refused_header_size.inc();
          co_await refuse_request(stream, 431, "Request header fields too large", limits.read_timeout);
        } else if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
                   ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                   ec != asio::error::eof && ec != asio::error::bad_descriptor) {
          co_await refuse_request(stream, 400, "Invalid HTTP request", limits.read_timeout);
        }
        break;
      }

      const auto& header = parser.get();
      const auto path = wire::target_path(header.target());
      if (ws_handler && websocket::is_upgrade(header) && path == ws_path) {
        stream.expires_never();
        auto upgrade = parser.release();
        auto request = wire::to_request(upgrade, remote);
        auto impl = std::make_shared<WebSocket::Impl>(std::move(stream), std::move(upgrade), std::move(request),
                                                      WebSocket::kDefaultQueueLimit);
        impl->remote = remote;
        auto connection = std::make_shared<WebSocket>(impl);
        registration.replace([weak = std::weak_ptr<WebSocket::Impl>(impl)] {
          if (auto live = weak.lock()) {
            live->closed_by_server = true;
            live->drop();
          }
        });
        co_await ws_handler(connection);
        // The connection stays registered until its writer has ended, so that a close the
        // handler started (its close frame) goes out, and a shut-down can still cut it.
        if (connection->is_open()) connection->abort();
        co_await connection->finished();
        co_return;
      }

      const std::size_t body_limit = router.body_limit(header.method_string(), path);
      if (limit_exceeded(parser.content_length(), body_limit)) {
        metrics.refused_body_size.inc();
        co_await refuse_request(stream, 413, "Request body too large", limits.read_timeout);
        break;
      }
      parser.body_limit(body_limit);
      if (header[bhttp::field::expect] == "100-continue") {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, header.version()};
        co_await bhttp::async_write(stream, cont, kTuple);
      }
      stream.expires_after(limits.read_timeout);
      auto [body_ec, body_n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      if (body_ec) {
        if (body_ec == bhttp::error::body_limit) {
          metrics.refused_body_size.inc();
          co_await refuse_request(stream, 413, "Request body too large", limits.read_timeout);
        } else if (body_ec == beast::error::timeout) {
          co_await refuse_request(stream, 408, "Request timed out", limits.read_timeout);
        }
        break;
      }
      stream.expires_never();
      auto raw = parser.release();
      const bool keep_alive = raw.keep_alive() && accepting;
      const auto version = raw.version();
      const bool head = raw.method() == bhttp::verb::head;
      auto request = wire::to_request(raw, remote);
      const auto started = std::chrono::steady_clock::now();
      const std::string* pattern = nullptr;
      auto response = co_await dispatch(request, pattern);
      metrics.record_request(pattern, request.method, response.status,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      if (kAccessLog.enabled(log::Level::Info)) {
        kAccessLog.info("%s - \"%s %s HTTP/%d.%d\" %d", remote, request.method, wire::loggable_target(request.target),
                        version / 10, version % 10, response.status);
      }
      stream.expires_after(limits.read_timeout);
      if (response.stream) {
        const bool written =
            co_await write_streamed(stream, std::move(response), version, keep_alive, head, limits.read_timeout);
        if (!written || !keep_alive) break;
        continue;
      }
      auto out = to_beast(std::move(response), version, keep_alive, head);
      auto [write_ec, written] = co_await bhttp::async_write(stream, out, kTuple);
      if (write_ec || !keep_alive) break;
    }
  } catch (...) {
    kErrorLog.exception("connection %s failed", remote);
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

HttpServer::HttpServer(asio::io_context& io, const Router& router, WebSocketHandler ws_handler,
                       std::string websocket_path, ServerLimits limits)
    : state_(std::make_shared<State>(io, router, std::move(ws_handler), std::move(websocket_path), limits)) {}

HttpServer::~HttpServer() {
  stop_accepting();
  close_connections();
}

std::uint16_t HttpServer::listen(const std::string& host, std::uint16_t port) {
  auto& acceptor = state_->acceptor;
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor.local_endpoint().port();
}

void HttpServer::start() {
  state_->accepting = true;
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
}

void HttpServer::stop_accepting() {
  state_->accepting = false;
  boost::system::error_code ec;
  state_->acceptor.close(ec);
  state_->accept_pause.cancel();
}

void HttpServer::close_connections() {
  // Closers deregister themselves as connections end, so each list is copied first.
  for (auto* list : {&state_->closers, &state_->refusing}) {
    auto closers = *list;
    for (auto& [id, close] : closers) close();
  }
}

std::size_t HttpServer::open_connections() const { return state_->closers.size(); }

std::uint64_t HttpServer::failed_accepts() const { return state_->failed_accepts; }

const ServerMetrics& HttpServer::metrics() const { return state_->metrics; }

DescriptorBudget fit_descriptor_budget(std::size_t connections, std::size_t open_logs) {
  DescriptorBudget budget{0, connections, open_logs, kReservedDescriptors};
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return budget;
  const rlim_t needed = static_cast<rlim_t>(connections + open_logs + kReservedDescriptors);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return budget;
  budget.limit = static_cast<std::uint64_t>(limit.rlim_cur);
  if (limit.rlim_cur >= needed) {
    kErrorLog.info("descriptor limit %d: %d connections, %d ride logs kept open, %d in reserve", budget.limit,
                   budget.connections, budget.open_logs, budget.reserved);
    return budget;
  }
  const std::size_t total = static_cast<std::size_t>(limit.rlim_cur);
  // A tiny limit keeps half for the reserve, so that the database still opens.
  budget.reserved = total > kReservedDescriptors * 2 ? kReservedDescriptors : total / 2;
  const std::size_t left = total - budget.reserved;
  budget.open_logs = std::min(open_logs, left / 2);
  budget.connections = std::min(connections, left - budget.open_logs);
  kErrorLog.warning("descriptor limit %d is below the %d wanted: %d connections (max_connections %d), %d ride logs "
                    "kept open (of %d), %d in reserve",
                    budget.limit, static_cast<std::uint64_t>(needed), budget.connections, connections,
                    budget.open_logs, open_logs, budget.reserved);
  return budget;
}

}  // namespace korvane::http
