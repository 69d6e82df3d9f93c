// The one translation unit that holds Beast's server side: HTTP connections and the
// WebSocket connection wrapper.
#include "http/server.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/url_encoding.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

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

const log::Logger kErrorLog("cloud.http.error");
const log::Logger kAccessLog("cloud.http.access");

std::string endpoint_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

Request make_request(const bhttp::request<bhttp::string_body>& raw, std::string remote) {
  Request request;
  request.method = std::string(raw.method_string());
  request.target = std::string(raw.target());
  std::string_view target = raw.target();
  const auto question = target.find('?');
  request.path = url::unquote(target.substr(0, question), false);
  if (question != std::string_view::npos) request.query = url::parse_query(target.substr(question + 1));
  for (const auto& field : raw) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = raw.body();
  request.remote_address = std::move(remote);
  return request;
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
        wake(ws.get_executor()) {}

  websocket::stream<beast::tcp_stream> ws;
  bhttp::request<bhttp::string_body> upgrade;
  Request request;
  std::string remote;
  beast::flat_buffer buffer;

  std::deque<std::string> queue;
  std::size_t queued = 0;
  std::size_t limit;
  bool open = false;
  bool close_requested = false;
  bool closed_by_server = false;
  websocket::close_reason close_reason;
  std::function<void()> overflow_callback;
  AsyncEvent wake;

  void drop() {
    open = false;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    wake.set();
  }

  static asio::awaitable<void> run_writer(std::shared_ptr<Impl> self) {
    while (true) {
      while (!self->queue.empty() && self->open) {
        std::string message = std::move(self->queue.front());
        self->queue.pop_front();
        self->queued -= message.size();
        self->ws.text(true);
        auto [ec, n] = co_await self->ws.async_write(asio::buffer(message), kTuple);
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
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_ && impl_->open) impl_->drop();
}

const Request& WebSocket::request() const { return impl_->request; }

std::string WebSocket::id_hint() const { return impl_->remote; }

asio::awaitable<void> WebSocket::accept() {
  auto& ws = impl_->ws;
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(16 * 1024 * 1024);
  // One frame per message: Beast's default cuts messages into 4 KiB frames, a send call
  // each, and a nearby_riders answer for a crowded start runs to tens of kilobytes.
  ws.auto_fragment(false);
  co_await ws.async_accept(impl_->upgrade, asio::use_awaitable);
  impl_->open = true;
  asio::co_spawn(ws.get_executor(), Impl::run_writer(impl_), asio::detached);
}

asio::awaitable<std::string> WebSocket::receive_text() {
  auto& self = *impl_;
  self.buffer.clear();
  auto [ec, n] = co_await self.ws.async_read(self.buffer, kTuple);
  if (ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = self.ws.reason();
      const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      self.open = false;
      self.wake.set();
      throw WebSocketDisconnect(code, std::string(reason.reason.data(), reason.reason.size()));
    }
    self.drop();
    throw WebSocketDisconnect(1006, "");
  }
  co_return beast::buffers_to_string(self.buffer.data());
}

bool WebSocket::send_text(std::string message) {
  auto& self = *impl_;
  if (!self.open || self.close_requested) return false;
  if (self.queued + message.size() > self.limit) {
    kErrorLog.warning("closing WebSocket %s: %d bytes waiting to be sent", self.remote,
                      self.queued + message.size());
    if (self.overflow_callback) std::exchange(self.overflow_callback, nullptr)();
    self.closed_by_server = true;
    self.drop();
    return false;
  }
  self.queued += message.size();
  self.queue.push_back(std::move(message));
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

std::size_t WebSocket::queued_bytes() const { return impl_->queued; }

void WebSocket::on_overflow(std::function<void()> callback) { impl_->overflow_callback = std::move(callback); }

// ---------------------------------------------------------------------------------------
// HTTP server

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& io_context, const Router& r, AppState& s, WebSocketHandler h, std::string path,
        ServerLimits l)
      : io(io_context), router(r), app_state(s), ws_handler(std::move(h)), ws_path(std::move(path)),
        limits(l), acceptor(io_context) {}

  asio::io_context& io;
  const Router& router;
  AppState& app_state;
  WebSocketHandler ws_handler;
  std::string ws_path;
  ServerLimits limits;
  tcp::acceptor acceptor;
  bool accepting = false;
  std::uint64_t next_connection = 0;
  std::map<std::uint64_t, std::function<void()>> closers;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<Response> dispatch(Request& request);
};

namespace {

// Keeps a connection's closer registered for as long as the connection lives.
class ConnectionRegistration {
 public:
  ConnectionRegistration(std::map<std::uint64_t, std::function<void()>>& closers, std::uint64_t id,
                         std::function<void()> closer)
      : closers_(closers), id_(id) {
    closers_[id_] = std::move(closer);
  }
  ~ConnectionRegistration() { closers_.erase(id_); }
  void replace(std::function<void()> closer) { closers_[id_] = std::move(closer); }

 private:
  std::map<std::uint64_t, std::function<void()>>& closers_;
  std::uint64_t id_;
};

bhttp::response<bhttp::string_body> to_beast(const Response& response, unsigned version, bool keep_alive,
                                              bool head) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
  if (!response.content_type.empty()) out.set(bhttp::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) out.insert(name, value);
  out.body() = response.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if (head) out.body().clear();
  return out;
}

}  // namespace

asio::awaitable<void> HttpServer::State::accept_loop() {
  auto self = shared_from_this();
  while (accepting) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !accepting) break;
      kErrorLog.error("accept failed: %s", ec.message());
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<Response> HttpServer::State::dispatch(Request& request) {
  try {
    const auto match = router.match(request);
    if (match.handler == nullptr) {
      co_return error_response(match.status, match.status == 405 ? "Method Not Allowed" : "Not Found");
    }
    co_return co_await (*match.handler)(request, app_state);
  } catch (const HttpError& e) {
    auto response = error_response(e.status(), e.detail());
    response.headers.insert(response.headers.end(), e.headers().begin(), e.headers().end());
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
  ConnectionRegistration registration(closers, next_connection++, [&stream] {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  });
  beast::flat_buffer buffer;
  bool first = true;
  try {
    while (true) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
      parser.body_limit(limits.body_limit);
      stream.expires_after(first ? limits.read_timeout : limits.keep_alive_timeout);
      first = false;
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          auto res = to_beast(error_response(431, "Request header fields too large"), 11, false, false);
          stream.expires_after(limits.read_timeout);
          co_await bhttp::async_write(stream, res, kTuple);
        } else if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
                   ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                   ec != asio::error::eof && ec != asio::error::bad_descriptor) {
          auto res = to_beast(error_response(400, "Invalid HTTP request"), 11, false, false);
          stream.expires_after(limits.read_timeout);
          co_await bhttp::async_write(stream, res, kTuple);
        }
        break;
      }

      const auto& header = parser.get();
      if (ws_handler && websocket::is_upgrade(header) && url::unquote(header.target().substr(0, header.target().find('?')), false) == ws_path) {
        stream.expires_never();
        auto upgrade = parser.release();
        auto request = make_request(upgrade, remote);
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
        co_return;
      }

      if (header[bhttp::field::expect] == "100-continue") {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, header.version()};
        co_await bhttp::async_write(stream, cont, kTuple);
      }
      stream.expires_after(limits.read_timeout);
      auto [body_ec, body_n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      if (body_ec) {
        if (body_ec == bhttp::error::body_limit) {
          auto res = to_beast(error_response(413, "Request body too large"), 11, false, false);
          co_await bhttp::async_write(stream, res, kTuple);
        } else if (body_ec == beast::error::timeout) {
          auto res = to_beast(error_response(408, "Request timed out"), 11, false, false);
          co_await bhttp::async_write(stream, res, kTuple);
        }
        break;
      }
      stream.expires_never();
      auto raw = parser.release();
      auto request = make_request(raw, remote);
      auto response = co_await dispatch(request);
      const bool keep_alive = raw.keep_alive() && accepting;
      kAccessLog.info("%s - \"%s %s HTTP/%d.%d\" %d", remote, request.method, request.target,
                      raw.version() / 10, raw.version() % 10, response.status);
      auto out = to_beast(response, raw.version(), keep_alive, raw.method() == bhttp::verb::head);
      stream.expires_after(limits.read_timeout);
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

HttpServer::HttpServer(asio::io_context& io, const Router& router, AppState& state, WebSocketHandler ws_handler,
                       std::string websocket_path, ServerLimits limits)
    : state_(std::make_shared<State>(io, router, state, std::move(ws_handler), std::move(websocket_path), limits)) {}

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
}

void HttpServer::close_connections() {
  auto closers = state_->closers;  // closers deregister themselves as connections end
  for (auto& [id, close] : closers) close();
}

std::size_t HttpServer::open_connections() const { return state_->closers.size(); }

}  // namespace korvane::http
