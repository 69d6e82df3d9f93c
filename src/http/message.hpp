// HTTP request and response values as handlers see them, free of Beast types so that
// endpoint modules build without the heavy headers.
#pragma once

#include "common/json_text.hpp"

#include <map>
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

struct Response {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  Headers headers;           // extra headers (Location, Content-Disposition, ...)

  static Response json(const Json& value, int status = 200);
  static Response html(std::string body, int status = 200);
  static Response text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  static Response empty(int status = 204);
  static Response redirect(std::string location, int status = 307);
};

// A failure with a status and a `detail` (text or any JSON) answered as {"detail": ...}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail, Headers headers = {});
  int status() const { return status_; }
  const Json& detail() const { return detail_; }
  const Headers& headers() const { return headers_; }

 private:
  int status_;
  Json detail_;
  Headers headers_;
};

Response error_response(int status, const Json& detail);
std::string_view reason_phrase(int status);

}  // namespace korvane::http
