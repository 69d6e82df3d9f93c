// The outbound HTTP client: one request per call, as a coroutine on the caller's event loop.
//  - Each call opens its own connection and closes it afterwards ("Connection: close").
//  - https:// verifies the peer's certificate against the system CA store and its host
//    name (SNI is sent for host names); a certificate that fails either check ends the
//    call. http:// is allowed so that tests can point the server at a local fake.
//  - The time-out bounds name resolution and connecting, the TLS handshake, writing the
//    request and every single read of the answer (a slow but steady answer is fine); the
//    deadline bounds the whole request, redirects included, so that a peer dripping its
//    answer a byte at a time cannot hold it forever.
//  - An answer body above max_response_bytes fails the request: JSON answers are small,
//    and callers that download more say how much.
//  - Redirects are followed only when the caller asks; an answer outside 2xx (a redirect
//    that is not followed included) fails with HttpStatusError carrying status and body.
//    Credentials (Authorization, Cookie) never follow a redirect to another origin, a
//    307/308 to another origin that would re-send the body fails instead (a body may carry
//    secrets such as a client secret), and a redirect from https to http fails.
//  - Error texts name the method, scheme, host and path only: never the query, headers or
//    body, which may carry credentials.
// Form-encoded and multipart bodies are built here so that every caller encodes alike.
#pragma once

#include "common/url_encoding.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

// A failure before an answer arrived: bad URL, name resolution, connection, TLS
// (certificate refused), time-out, malformed answer.
class HttpClientError : public std::runtime_error {
 public:
  explicit HttpClientError(const std::string& message, bool timed_out = false)
      : std::runtime_error(message), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

// An answer outside 2xx.
class HttpStatusError : public HttpClientError {
 public:
  HttpStatusError(const std::string& message, int status, std::string body, Headers headers)
      : HttpClientError(message), status_(status), body_(std::move(body)), headers_(std::move(headers)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const Headers& headers() const { return headers_; }

 private:
  int status_;
  std::string body_;
  Headers headers_;
};

// A multipart/form-data body: text fields and file parts, in the order added.
class MultipartForm {
 public:
  void add_field(std::string name, std::string value);
  void add_file(std::string name, std::string file_name, std::string content_type, std::string content);

  // Builds the body with a fresh random boundary that occurs in no part; sets both
  // results together.
  void encode(std::string& content_type, std::string& body) const;

 private:
  struct Part {
    std::string name;
    std::optional<std::string> file_name;
    std::string content_type;
    std::string content;
  };
  std::vector<Part> parts_;
};

// The largest answer body a request accepts unless it says otherwise.
inline constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{16} << 20;  // 16 MiB

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://, with any query already in it
  Headers headers;  // sent in addition to Host, Connection and Content-Length
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);   // each stage
  std::chrono::milliseconds deadline = std::chrono::seconds(120); // the whole request
  std::size_t max_response_bytes = kDefaultMaxAnswerBytes;
  bool follow_redirects = false;
  int max_redirects = 10;
  // PEM certificates trusted besides the system store (tests trust their own CA).
  std::string extra_ca_pem;

  // A body of application/x-www-form-urlencoded pairs.
  void set_form(const url::Params& fields);
  void set_multipart(const MultipartForm& form);
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const;  // case-insensitive
};

// `url` followed by "?" (or "&" when it already has a query) and the encoded pairs.
std::string with_query(std::string_view url, const url::Params& params);

// Sends the request; the answer when its status is 2xx. Throws HttpStatusError for other
// statuses and HttpClientError for every other failure.
boost::asio::awaitable<ClientResponse> request(ClientRequest request);

}  // namespace korvane::http
