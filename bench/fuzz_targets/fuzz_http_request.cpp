// The HTTP request path under libFuzzer: raw bytes go through what the server does with a
// request before its handler runs, in process and without a socket: Beast's parser with
// the server's header limit, the route's body limit checked against Content-Length before
// the body and enforced while it is read, the Request the handlers see, the access log's
// form of the target, the router, and the validation of the matched route's path, query
// and body (schemas shaped like the API's). Handlers are not run. Beyond "no crash, no
// sanitizer report":
//  - no body longer than its route's limit is ever read;
//  - the access log's target never shows a `token`, `code` or `state` value;
//  - a validation failure is an HttpError 422 whose answer is JSON with a `detail` list
//    equal to its detail(), and whose message stays short.
#include "api/routes_api.hpp"
#include "common/json_read.hpp"
#include "common/url_encoding.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "http/wire.hpp"

#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::http;
namespace bhttp = boost::beast::http;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_http_request: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}
#define FUZZ_CHECK(condition, detail)                              \
  do {                                                              \
    if (!(condition)) broken("check failed: " #condition, detail); \
  } while (0)

constexpr std::size_t kHeaderLimit = 32 * 1024;  // the server's
// Small limits let short inputs reach the refusals; one route keeps the import limit.
constexpr std::size_t kSmallBody = 256;

struct Endpoint {
  std::string method;
  std::string pattern;
  RouteOptions options;
  std::function<void(Request&)> validate;
  Router alone;  // the endpoint by itself, to tell which one the full router chose
};

std::vector<Endpoint> make_endpoints() {
  const Schema device = {Field::string("installation_id").require(), Field::string("installation_secret").require()};
  const Schema logout = {Field::string("client_session_id").allow_null()};
  const Schema page = {Field::integer("limit").or_default(20).at_least(1).at_most(200),
                       Field::integer("offset").or_default(0).at_least(0), Field::string("token").allow_null()};
  const Schema import = {Field::string("source").or_default("strava").choices({"strava", "gpx", "manual"}),
                         Field::string("source_id").require().min_len(1),
                         Field::string("name").allow_null(),
                         Field::string("polyline").allow_null(),
                         Field::array("points", FieldType::Object).allow_null(),
                         Field::number("total_distance_m").allow_null(),
                         Field::boolean("force_reload").or_default(false)};
  const Schema gpx = {Field::string("file_name").allow_null(), Field::string("content_base64").require().min_len(1),
                      Field::boolean("force_reload").or_default(false)};
  const Schema profile = {Field::string("nickname").allow_null().max_len(32),
                          Field::number("weight_kg").allow_null().at_least(20).at_most(300),
                          Field::integer("ftp").allow_null()};
  const Schema point = {Field::number("lat").require(), Field::number("lng").require(),
                        Field::number("elevation_m").allow_null()};
  std::vector<Endpoint> endpoints;
  const auto add = [&](std::string method, std::string pattern, std::size_t limit, std::function<void(Request&)> f) {
    endpoints.push_back(Endpoint{std::move(method), std::move(pattern), RouteOptions{.body_limit = limit}, std::move(f), {}});
  };
  add("POST", "/auth/device", kSmallBody, [device](Request& r) { optional_body(r, device); });
  add("POST", "/auth/logout", kSmallBody, [logout](Request& r) { optional_body(r, logout); });
  add("GET", "/api/rides", kSmallBody, [page](Request& r) { validate_query(r, page); });
  add("GET", "/api/rides/{ride_id}/page", kSmallBody, [page](Request& r) {
    validate_path(r, Field::string("ride_id").min_len(1).max_len(36));
    validate_query(r, page);
  });
  add("DELETE", "/api/rides/{ride_id}", kSmallBody, [](Request& r) { validate_path(r, Field::integer("ride_id")); });
  add("POST", "/api/routes/import", kRouteImportBodyLimit, [import, point](Request& r) {
    const auto fields = validate_body(r, import);
    if (fields.is_null("points")) return;
    Problems problems;
    std::size_t i = 0;
    for (const auto& item : fields["points"]) {
      validate_object(item, point, Json::array({"body", "points", i++}), problems);
    }
    problems.throw_if_any();
  });
  add("POST", "/api/routes/import-gpx", kSmallBody, [gpx](Request& r) { validate_body(r, gpx); });
  add("PATCH", "/api/account/profile", kSmallBody, [profile](Request& r) { validate_body(r, profile); });
  add("GET", "/static/classic/{path:path}", kSmallBody, [](Request&) {});
  for (auto& e : endpoints) e.alone.add(e.method, e.pattern, Handler{}, e.options);
  return endpoints;
}

const std::vector<Endpoint>& endpoints() {
  static const auto table = make_endpoints();
  return table;
}

const Router& router() {
  static const Router all = [] {
    Router r;
    for (const auto& e : endpoints()) r.add(e.method, e.pattern, Handler{}, e.options);
    return r;
  }();
  return all;
}

void check_log_target(const Request& request) {
  const std::string logged = wire::loggable_target(request.target);
  const auto question = logged.find('?');
  if (question == std::string::npos) return;
  for (const auto& [name, value] : url::parse_query(std::string_view(logged).substr(question + 1))) {
    // A bare `token` (no '=') has no value to hide and is logged as it came.
    const bool hidden = name == "token" || name == "code" || name == "state";
    FUZZ_CHECK(!hidden || value == "***" || value.empty(), logged);
  }
}

void validate(Request& request) {
  const auto match = router().match(request);
  if (match.handler == nullptr) {
    FUZZ_CHECK(match.status == 404 || match.status == 405, "");
    return;
  }
  for (const auto& endpoint : endpoints()) {
    Request probe;
    probe.method = request.method;
    probe.path = request.path;
    if (endpoint.alone.match(probe).handler == nullptr) continue;
    try {
      endpoint.validate(request);
    } catch (const HttpError& e) {
      FUZZ_CHECK(e.status() == 422, e.what());
      FUZZ_CHECK(std::strlen(e.what()) < 256, e.what());
      const auto answer = json_read::parse(e.body());
      FUZZ_CHECK(answer.is_object() && answer.at("detail").is_array() && !answer["detail"].empty(), e.body());
      FUZZ_CHECK(answer["detail"] == e.detail(), e.body());
    }
    return;
  }
  broken("the router chose a route no endpoint has", request.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  // Beast reads the header from one contiguous buffer; a partial one asks for more.
  std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !parser.is_header_done()) return 0;  // 400 / 431, or waiting for more
  input.remove_prefix(used);

  const auto& header = parser.get();
  const std::string path = wire::target_path(header.target());
  const std::size_t limit = router().body_limit(header.method_string(), path);
  if (const auto length = parser.content_length(); length && *length > limit) return 0;  // 413 before the body
  parser.body_limit(limit);
  while (!parser.is_done() && !input.empty()) {
    used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (ec == bhttp::error::need_more) break;
    if (ec) return 0;  // 413 for bodies above the limit, 400 otherwise
    input.remove_prefix(used);
    if (used == 0) break;
  }
  FUZZ_CHECK(parser.get().body().size() <= limit, path);
  if (!parser.is_done()) return 0;  // the server would wait for the rest

  auto raw = parser.release();
  Request request = wire::to_request(raw, "fuzz");
  FUZZ_CHECK(request.body.size() <= limit, path);
  check_log_target(request);
  validate(request);
  return 0;
}
