#include "support/fake_strava.hpp"

#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <mutex>
#include <thread>

namespace korvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  std::string_view name, bool ignore_case) {
  for (const auto& [key, value] : pairs) {
    if (ignore_case ? text::iequals_ascii(key, name) : key == name) return value;
  }
  return std::nullopt;
}

// The value of `name=` in a header such as `form-data; name="file"; filename="x"`.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name) {
  const std::string key = "; " + std::string(name) + "=";
  const auto at = header.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = header.substr(at + key.size());
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find('"')));
  }
  return std::string(rest.substr(0, rest.find(';')));
}

std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body) {
  std::vector<MultipartPart> parts;
  const auto boundary = header_parameter(content_type, "boundary");
  if (!boundary) return parts;
  const std::string delimiter = "--" + *boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    at += delimiter.size();
    if (body.substr(at, 2) == "--") break;  // the closing delimiter
    at += 2;                                 // CRLF after the delimiter
    const auto head_end = body.find("\r\n\r\n", at);
    const auto next = body.find("\r\n" + delimiter, at);
    if (head_end == std::string_view::npos || next == std::string_view::npos) break;
    MultipartPart part;
    const std::string_view head = body.substr(at, head_end - at);
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      const auto line_end = std::min(head.find("\r\n", line_start), head.size());
      const std::string_view line = head.substr(line_start, line_end - line_start);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view field = line.substr(0, colon);
        const std::string_view value = text::strip(line.substr(colon + 1));
        if (text::iequals_ascii(field, "Content-Disposition")) {
          part.name = header_parameter(value, "name").value_or("");
          part.file_name = header_parameter(value, "filename");
        } else if (text::iequals_ascii(field, "Content-Type")) {
          part.content_type = std::string(value);
        }
      }
      line_start = line_end + 2;
    }
    part.content = std::string(body.substr(head_end + 4, next - head_end - 4));
    parts.push_back(std::move(part));
    at = next + 2;
  }
  return parts;
}

RecordedRequest record(const bhttp::request<bhttp::string_body>& raw) {
  RecordedRequest request;
  request.method = std::string(raw.method_string());
  const std::string_view target = raw.target();
  const auto question = target.find('?');
  request.path = url::unquote(target.substr(0, question), false);
  if (question != std::string_view::npos) request.query = url::parse_query(target.substr(question + 1));
  for (const auto& field : raw) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = raw.body();
  const std::string content_type = request.header("Content-Type").value_or("");
  if (content_type.starts_with("application/x-www-form-urlencoded")) {
    request.form = url::parse_query(request.body);
  } else if (content_type.starts_with("multipart/form-data")) {
    request.parts = parse_multipart(content_type, request.body);
  }
  return request;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return lookup(headers, name, true);
}
std::optional<std::string> RecordedRequest::query_value(std::string_view name) const {
  return lookup(query, name, false);
}
std::optional<std::string> RecordedRequest::form_value(std::string_view name) const {
  return lookup(form, name, false);
}

struct FakeStrava::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Script> scripts;
  std::vector<RecordedRequest> requests;

  FakeAnswer answer(const RecordedRequest& request) {
    Script script;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      const auto it = scripts.find({request.method, request.path});
      if (it != scripts.end()) script = it->second;
    }
    if (!script) return FakeAnswer::json(Json{{"message", "Record Not Found"}, {"errors", Json::array()}}, 404);
    return script(request);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    const FakeAnswer result = answer(record(parser.get()));
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(result.status), 11};
    response.set(bhttp::field::content_type, result.content_type);
    response.set(bhttp::field::connection, "close");
    response.body() = result.body;
    response.prepare_payload();
    co_await bhttp::async_write(stream, response, kTuple);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeStrava::FakeStrava() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeStrava::~FakeStrava() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t FakeStrava::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeStrava::web_base() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string FakeStrava::api_base() const { return web_base() + std::string(kApiPath); }
std::string FakeStrava::oauth_base() const { return web_base() + std::string(kOauthPath); }

void FakeStrava::on(std::string method, std::string path, Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{std::move(method), std::move(path)}] = std::move(script);
}

void FakeStrava::on(std::string method, std::string path, const Json& body, int status) {
  on(std::move(method), std::move(path), [answer = FakeAnswer::json(body, status)](const RecordedRequest&) {
    return answer;
  });
}

void FakeStrava::on_api(std::string method, std::string_view path, const Json& body, int status) {
  on(std::move(method), std::string(kApiPath) + std::string(path), body, status);
}

void FakeStrava::on_api(std::string method, std::string_view path, Script script) {
  on(std::move(method), std::string(kApiPath) + std::string(path), std::move(script));
}

void FakeStrava::on_oauth(std::string method, std::string_view path, const Json& body, int status) {
  on(std::move(method), std::string(kOauthPath) + std::string(path), body, status);
}

std::vector<RecordedRequest> FakeStrava::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeStrava::requests(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : requests()) {
    if (request.method == method && request.path == path) out.push_back(std::move(request));
  }
  return out;
}

void FakeStrava::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace korvane::testing
