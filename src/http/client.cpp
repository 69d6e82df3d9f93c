// The one translation unit that holds Beast's client side.
#include "http/client.hpp"

#include "common/crypto.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

namespace korvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Completion token that hands back the error code with the results instead of throwing, so each
// stage can turn its own error into an HttpClientError that names the stage through `fail`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Cap of 64 KiB on the answer's status line and header fields; a larger header block makes the
// read fail.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// Parsed URL as the exchange needs it: `authority` stays as written for the Host header and origin
// comparisons, while `host` has no brackets and feeds name resolution, SNI and the certificate
// name check.
struct Url {
  bool tls = false;
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port] as written
  std::string host;       // without brackets
  std::string port;
  std::string target;     // path and query
  std::string path;       // without the query, for error texts

  std::string origin() const { return scheme + "://" + authority; }
};

Url parse_url(std::string_view url) {
  Url out;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) throw HttpClientError("unsupported URL: no scheme");
  out.scheme = text::to_lower_ascii(url.substr(0, scheme_end));
  if (out.scheme == "https") {
    out.tls = true;
  } else if (out.scheme != "http") {
    throw HttpClientError("unsupported URL scheme: " + out.scheme);
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const auto fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const auto authority_end = rest.find_first_of("/?");
  out.authority = std::string(rest.substr(0, authority_end));
  // An empty authority or any '@' is refused, so user information can never reach the Host header.
  if (out.authority.empty() || out.authority.find('@') != std::string::npos) {
    throw HttpClientError("unsupported URL authority");  // user information is never sent
  }
  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The request target must start with a slash: no path gives "/", and a query right after the
  // authority, such as "?a=1", becomes "/?a=1".
  out.target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  out.path = out.target.substr(0, out.target.find('?'));

  std::string_view authority = out.authority;
  std::string_view port;
  // In the bracketed form the host is the text inside the brackets, and anything after ']' must be
  // ':' followed by the port.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw HttpClientError("unsupported URL authority");
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw HttpClientError("unsupported URL authority");
      port = authority.substr(close + 2);
    }
  } else {
    // The last colon splits off the port, so "example.org:8080" gives host "example.org" and port
    // "8080"; without a colon, substr(0, npos) keeps the whole authority as host.
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) throw HttpClientError("unsupported URL authority");
  // An empty port, also from a trailing colon as in "host:", falls back to the scheme's default.
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  return out;
}

// The target of a Location header, seen from `base`.
std::string resolve_location(const Url& base, std::string_view location) {
  // An absolute URL is taken as is, "//h/p" keeps the current scheme, "/p" keeps the current
  // origin, and anything else is relative to the directory of the current path: path "/a/b" with
  // "c" gives origin + "/a/c". The base path always starts with '/', so the rfind always finds a
  // slash.
  if (location.find("://") != std::string_view::npos) return std::string(location);
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return base.origin() + std::string(location);
  const auto slash = base.path.rfind('/');
  return base.origin() + base.path.substr(0, slash + 1) + std::string(location);
}

// True when the host parses as an IPv4 or IPv6 literal; used to decide whether SNI is sent.
bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Uses `path`, which excludes the query, so error texts never carry query parameters.
std::string describe(std::string_view method, const Url& url) {
  return std::string(method) + " " + url.origin() + url.path;
}

[[noreturn]] void fail(std::string_view method, const Url& url, std::string_view stage,
                       const boost::system::error_code& ec) {
  // A time-out sets the exception's timed_out flag, so callers can tell it from other failures.
  const bool timed_out = ec == beast::error::timeout;
  throw HttpClientError(describe(method, url) + ": " + std::string(stage) + " failed: " +
                            (timed_out ? std::string("timed out") : ec.message()),
                        timed_out);
}

// What is actually sent on the current hop; a redirect may replace it with a bodyless GET, while
// the caller's headers stay in ClientRequest.
struct Exchange {
  std::string method;
  std::string content_type;
  std::string body;
};

using Clock = std::chrono::steady_clock;

// The time a stage may take: the per-stage time-out, cut to what is left of the deadline.
std::chrono::milliseconds stage_time(const ClientRequest& options, Clock::time_point deadline, std::string_view method,
                                     const Url& url, std::string_view stage) {
  // Example: a 30 s time-out with 12 s left before the deadline gives 12 s; a deadline already
  // past fails at once as a time-out, before the stage starts.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) fail(method, url, stage, beast::error::timeout);
  return std::min(options.timeout, left);
}

// `Stream` is either a plain tcp_stream or an ssl_stream over one; `lowest` is the tcp_stream
// underneath, which holds the expiry timer and the socket closed at the end.
template <class Stream>
asio::awaitable<ClientResponse> exchange(Stream& stream, beast::tcp_stream& lowest, const ClientRequest& options,
                                         const Url& url, const Exchange& what, Clock::time_point deadline) {
  bhttp::request<bhttp::string_body> req;
  // Method names Beast does not know are still sent, verbatim, through method_string.
  const auto verb = bhttp::string_to_verb(what.method);
  if (verb == bhttp::verb::unknown) {
    req.method_string(what.method);
  } else {
    req.method(verb);
  }
  req.target(url.target);
  req.version(11);
  req.set(bhttp::field::host, url.authority);
  req.set(bhttp::field::user_agent, "korvane-cloud");
  req.set(bhttp::field::connection, "close");
  // Caller headers are inserted, so duplicates survive; the `set` of Content-Type after them
  // replaces any Content-Type the caller added.
  for (const auto& [name, value] : options.headers) req.insert(name, value);
  if (!what.content_type.empty()) req.set(bhttp::field::content_type, what.content_type);
  req.body() = what.body;
  // Derives the length framing from the body, after every header is in place.
  req.prepare_payload();

  // When the expiry passes, the operation ends with beast::error::timeout, which `fail` reports as
  // timed out.
  lowest.expires_after(stage_time(options, deadline, what.method, url, "write"));
  if (auto [ec, n] = co_await bhttp::async_write(stream, req, kTuple); ec) fail(what.method, url, "write", ec);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(options.max_response_bytes);
  // HEAD answers carry no body, so the parser must not wait for the bytes their Content-Length
  // announces.
  if (verb == bhttp::verb::head) parser.skip(true);
  // Each read gets a fresh stage time, so the per-stage time-out bounds every single read while
  // the deadline bounds their sum.
  while (!parser.is_done()) {
    lowest.expires_after(stage_time(options, deadline, what.method, url, "read"));
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    // Exceeding max_response_bytes gets its own message naming the limit rather than a generic
    // read failure.
    if (ec == bhttp::error::body_limit) {
      throw HttpClientError(describe(what.method, url) + ": answer larger than " +
                            std::to_string(options.max_response_bytes) + " bytes");
    }
    if (ec) fail(what.method, url, "read", ec);
  }
  // Cleared before the socket is closed, so no expiry fires after the answer is complete.
  lowest.expires_never();

  auto raw = parser.release();
  ClientResponse response;
  response.status = static_cast<int>(raw.result_int());
  // Every header field is copied in order, duplicates included.
  for (const auto& field : raw) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(raw.body());
  // Shutdown and close errors are ignored because the answer is already complete.
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest.socket().close(ignored);
  co_return response;
}

// One connection and one exchange, with no redirect handling. The resolver has no expiry of its
// own, so it is raced against a timer: with awaitable operators `||` yields a variant whose index
// 1 means the timer finished first, and the other operation is cancelled.
asio::awaitable<ClientResponse> send_once(const ClientRequest& options, const Url& url, const Exchange& what,
                                          Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;

  tcp::resolver resolver(executor);
  asio::steady_timer resolve_timer(executor);
  resolve_timer.expires_after(stage_time(options, deadline, what.method, url, "name resolution"));
  auto resolved = co_await (resolver.async_resolve(url.host, url.port, kTuple) || resolve_timer.async_wait(kTuple));
  if (resolved.index() == 1) fail(what.method, url, "name resolution", beast::error::timeout);
  auto [resolve_ec, endpoints] = std::get<0>(std::move(resolved));
  if (resolve_ec) fail(what.method, url, "name resolution", resolve_ec);

  // Over plain http the tcp_stream is both the stream and its own lowest layer.
  if (!url.tls) {
    beast::tcp_stream stream(executor);
    stream.expires_after(stage_time(options, deadline, what.method, url, "connect"));
    if (auto [ec, ep] = co_await stream.async_connect(endpoints, kTuple); ec) fail(what.method, url, "connect", ec);
    co_return co_await exchange(stream, stream, options, url, what, deadline);
  }

  // A fresh TLS context per call trusts the system default paths plus any extra PEM; a failure to
  // load either is reported like a stage failure.
  ssl::context context(ssl::context::tls_client);
  try {
    context.set_default_verify_paths();
    if (!options.extra_ca_pem.empty()) context.add_certificate_authority(asio::buffer(options.extra_ca_pem));
  } catch (const boost::system::system_error& error) {
    fail(what.method, url, "loading trusted certificates", error.code());
  }
  // verify_peer makes the handshake fail on an unverified chain; the verify callback set below
  // additionally checks the certificate's name against url.host.
  context.set_verify_mode(ssl::verify_peer);

  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  auto& lowest = beast::get_lowest_layer(stream);
  // SNI carries host names only; an address literal is not sent (RFC 6066).
  if (!is_ip_address(url.host) && SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) != 1) {
    throw HttpClientError(describe(what.method, url) + ": cannot set the TLS server name");
  }
  stream.set_verify_callback(ssl::host_name_verification(url.host));

  // Connect and handshake each get their own stage time, both cut to the remaining deadline.
  lowest.expires_after(stage_time(options, deadline, what.method, url, "connect"));
  if (auto [ec, ep] = co_await lowest.async_connect(endpoints, kTuple); ec) fail(what.method, url, "connect", ec);
  lowest.expires_after(stage_time(options, deadline, what.method, url, "TLS handshake"));
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple); ec) {
    fail(what.method, url, "TLS handshake", ec);
  }
  co_return co_await exchange(stream, lowest, options, url, what, deadline);
}

// Only these statuses are followed; 300, 304 and every other 3xx end as HttpStatusError.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// RFC 1341's safe replacements, as browsers send them: a quote or a line break in a name
// would end the header parameter.
std::string escape_parameter(std::string_view value) {
  // Example: the name `a"b` is written as `a%22b`; all other characters pass unchanged.
  std::string out;
  for (char c : value) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void MultipartForm::add_field(std::string name, std::string value) {
  // A field has no file name and no content type, so `encode` writes neither a filename parameter
  // nor a Content-Type line for it.
  parts_.push_back({std::move(name), std::nullopt, {}, std::move(value)});
}

void MultipartForm::add_file(std::string name, std::string file_name, std::string content_type, std::string content) {
  parts_.push_back({std::move(name), std::move(file_name), std::move(content_type), std::move(content)});
}

void MultipartForm::encode(std::string& content_type, std::string& body) const {
  std::string boundary;
  const auto clashes = [&] {
    for (const auto& part : parts_) {
      if (part.content.find(boundary) != std::string::npos) return true;
    }
    return false;
  };
  // Random hex boundaries are drawn until one occurs in no part's content; names and file names
  // are not checked, since they sit inside escaped, quoted parameters.
  do {
    boundary = crypto::uuid4_hex();
  } while (clashes());

  std::string out;
  for (const auto& part : parts_) {
    // Example for field a=1 with boundary B: "--B\r\nContent-Disposition: form-data;
    // name=\"a\"\r\n\r\n1\r\n--B--\r\n".
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + escape_parameter(part.name) + "\"";
    if (part.file_name) out += "; filename=\"" + escape_parameter(*part.file_name) + "\"";
    out += "\r\n";
    if (!part.content_type.empty()) out += "Content-Type: " + part.content_type + "\r\n";
    out += "\r\n";
    out += part.content;
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  content_type = "multipart/form-data; boundary=" + boundary;
  body = std::move(out);
}

void ClientRequest::set_form(const url::Params& fields) {
  // Overwrites any content type and body set before, as set_multipart does.
  content_type = "application/x-www-form-urlencoded";
  body = url::encode_form(fields);
}

void ClientRequest::set_multipart(const MultipartForm& form) { form.encode(content_type, body); }

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  // Returns the first match only; later fields with the same name are not seen.
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string with_query(std::string_view url, const url::Params& params) {
  std::string out(url);
  if (params.empty()) return out;
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += url::encode_form(params);
  return out;
}

asio::awaitable<ClientResponse> request(ClientRequest request) {
  // The deadline is fixed once, so all hops share it. With max_redirects 10, up to ten redirects
  // are followed, and an eleventh redirect answer is thrown as HttpStatusError.
  const auto deadline = Clock::now() + request.deadline;
  Url url = parse_url(request.url);
  Exchange what{request.method, request.content_type, request.body};
  for (int redirects = 0;; ++redirects) {
    ClientResponse response = co_await send_once(request, url, what, deadline);
    if (response.status >= 200 && response.status < 300) co_return response;
    const auto location = response.header("Location");
    if (request.follow_redirects && is_redirect(response.status) && location && redirects < request.max_redirects) {
      // As browsers do: 303, and 301/302 after a POST, continue as a GET without a body.
      if (response.status == 303 || ((response.status == 301 || response.status == 302) && what.method == "POST")) {
        // Body and content type are dropped; the caller's headers stay.
        what = Exchange{"GET", {}, {}};
      }
      Url next = parse_url(resolve_location(url, *location));
      // Compares the next hop with the current one, so a downgrade is refused at any point in the
      // chain.
      if (url.tls && !next.tls) {
        throw HttpClientError(describe(what.method, url) + ": redirect from https to http refused");
      }
      // Credentials meant for one origin are not handed to another.
      if (next.origin() != url.origin()) {
        // A body can still be present here only when it was kept, as for 307/308 or for 301/302
        // after a method other than POST.
        if (!what.body.empty()) {
          throw HttpClientError(describe(what.method, url) + ": redirect to another origin would send the body again");
        }
        // The headers are erased from the request itself, so they stay gone on every later hop,
        // even one back to the first origin.
        std::erase_if(request.headers, [](const auto& header) {
          return text::iequals_ascii(header.first, "Authorization") || text::iequals_ascii(header.first, "Cookie");
        });
      }
      url = std::move(next);
      continue;
    }
    // The message leaves out query, headers and body; body and headers travel in the exception
    // instead.
    const std::string message =
        describe(what.method, url) + ": answered with status " + std::to_string(response.status);
    throw HttpStatusError(message, response.status, std::move(response.body), std::move(response.headers));
  }
}

}  // namespace korvane::http
