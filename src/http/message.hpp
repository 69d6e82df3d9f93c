// HTTP request and response values as handlers see them, free of Beast types so that
// endpoint modules build without the heavy headers.
#pragma once

#include "common/json_text.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;                    // "GET", "POST", ...
  std::string target;                    // as received: path plus "?" query
  std::string path;                      // percent-decoded path
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string> path_params;          // from {name} segments
  Headers headers;
  std::string body;
  std::string remote_address;

  // Header lookup without regard to case; the first value when repeated.
  std::optional<std::string_view> header(std::string_view name) const;
  // The last value of a query member (as frameworks bind a single-valued parameter).
  std::optional<std::string_view> query_value(std::string_view name) const;
  std::vector<std::string_view> query_values(std::string_view name) const;
};

// A body made piece by piece while it is sent (a ride's whole sample log), so that it is
// never held whole: each call appends the next piece to `out` and answers false after the
// last one. It runs on the event loop between the socket writes; a failure cuts the
// connection (the header is gone by then).
using BodyStream = std::function<bool(std::string& out)>;

struct Response {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  Headers headers;           // extra headers (Location, Content-Disposition, ...)
  BodyStream stream{};       // when set: the body, sent with chunked transfer coding

  static Response json(const Json& value, int status = 200);
  static Response streamed(std::string content_type, BodyStream stream, int status = 200);
  static Response html(std::string body, int status = 200);
  static Response text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  static Response empty(int status = 204);
  static Response redirect(std::string location, int status = 307);
};

// A failure with a status and a `detail` (text or any JSON) answered as {"detail": ...}.
// Copies share the detail (an exception is copied as it is thrown and rethrown), and the
// message of what() names the detail only when it is a text, so a large detail (a
// validation list repeating a whole body) is never copied or written twice.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail, Headers headers = {});
  // An error whose detail is given as its JSON text, as validation writes its entry list.
  static HttpError from_detail_text(int status, std::string detail_text);

  int status() const { return status_; }
  // The detail; read back from the text on first use when the error was made from text.
  const Json& detail() const;
  const Headers& headers() const { return shared_->headers; }
  // The answer's JSON body, {"detail": ...}.
  std::string body() const;

 private:
  struct Shared {
    mutable std::optional<Json> detail;
    std::optional<std::string> detail_text;
    Headers headers;
  };
  HttpError(int status, std::shared_ptr<Shared> shared, const std::string& what);
  int status_;
  std::shared_ptr<Shared> shared_;
};

Response error_response(int status, const Json& detail);
std::string_view reason_phrase(int status);

}  // namespace korvane::http
