/*
 * Implements the request lookups, the response constructors and HttpError. An HttpError keeps its
 * detail and headers in a block shared by all of its copies, holding either parsed Json or the
 * detail's JSON text. body() splices that text in without parsing it, while detail() parses it
 * only when asked and keeps the result for every copy. reason_phrase gives the phrase for the
 * statuses it lists.
 */
#include "http/message.hpp"

#include "common/json_read.hpp"
#include "common/text.hpp"

namespace korvane::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
  // The first header in order whose name matches, ignoring ASCII case, wins. A repeated header's
  // later values are never seen here.
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::query_value(std::string_view name) const {
  std::optional<std::string_view> found;
  // The scan runs to the end so that the last repeat wins: ?a=1&a=2 gives "2".
  for (const auto& [key, value] : query) {
    if (key == name) found = value;
  }
  return found;
}

std::vector<std::string_view> Request::query_values(std::string_view name) const {
  // The views point into the request's query strings and stay valid only while those strings are
  // unchanged.
  std::vector<std::string_view> values;
  for (const auto& [key, value] : query) {
    if (key == name) values.emplace_back(value);
  }
  return values;
}

Response Response::json(const Json& value, int status) {
  return Response{status, "application/json", json_text::http(value), {}};
}

Response Response::streamed(std::string content_type, BodyStream stream, int status) {
  Response response{status, std::move(content_type), {}, {}};
  response.stream = std::move(stream);
  return response;
}

Response Response::html(std::string body, int status) {
  return Response{status, "text/html; charset=utf-8", std::move(body), {}};
}

Response Response::text(std::string body, int status, std::string content_type) {
  return Response{status, std::move(content_type), std::move(body), {}};
}

Response Response::empty(int status) { return Response{status, "", "", {}}; }

Response Response::redirect(std::string location, int status) {
  Response r{status, "", "", {}};
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

namespace {
std::string error_what(int status, const Json& detail) {
  std::string what = std::to_string(status) + " ";
  // The what() text carries the detail only when it is a string. A structured detail gives the
  // reason phrase instead, so a 422 with a list reads "422 Unprocessable Entity". A status with no
  // phrase leaves "599 " with a trailing space.
  what += detail.is_string() ? detail.get<std::string>() : std::string(reason_phrase(status));
  return what;
}
}  // namespace

HttpError::HttpError(int status, Json detail, Headers headers)
    : std::runtime_error(error_what(status, detail)), status_(status), shared_(std::make_shared<Shared>()) {
  shared_->detail = std::move(detail);
  shared_->headers = std::move(headers);
}

HttpError::HttpError(int status, std::shared_ptr<Shared> shared, const std::string& what)
    : std::runtime_error(what), status_(status), shared_(std::move(shared)) {}

HttpError HttpError::from_detail_text(int status, std::string detail_text) {
  auto shared = std::make_shared<Shared>();
  // The text is kept unparsed and detail stays empty until detail() is called. The what() text
  // never holds it.
  shared->detail_text = std::move(detail_text);
  return HttpError(status, std::move(shared), std::to_string(status) + " " + std::string(reason_phrase(status)));
}

const Json& HttpError::detail() const {
  // Each constructor sets either detail or detail_text, so the text is read here only for errors
  // made from text. The parsed value is cached through the mutable member and seen by every copy.
  if (!shared_->detail) shared_->detail = json_read::parse(*shared_->detail_text);
  return *shared_->detail;
}

std::string HttpError::body() const {
  if (!shared_->detail_text) return json_text::http(Json{{"detail", *shared_->detail}});
  // The text is inserted as it stands, so it must already be JSON. The reserve covers the eleven
  // characters wrapped around it.
  const auto& text = *shared_->detail_text;
  std::string out;
  out.reserve(text.size() + 12);
  out += "{\"detail\":";
  out += text;
  out += '}';
  return out;
}

Response error_response(int status, const Json& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  return Response::json(body, status);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Statuses outside the list get an empty phrase.
    default: return "";
  }
}

}  // namespace korvane::http
