// The (method, pattern) table. A pattern is a path whose segments may be "{name}" (one
// non-empty segment) or, as the last segment, "{name:path}" (the rest of the path).
// Of the routes whose pattern and method match, the most specific wins: literal segments
// rank above {name} segments, which rank above {name:path}, compared from the left, so
// "/api/rides/history" is never taken for "/api/rides/{ride_id}" whatever the order of
// registration; equally specific routes go by registration order. A path that matches
// some pattern but no method answers 405, no pattern 404.
//
// Each route has a body limit (RouteOptions): the server reads at most that many bytes of a
// request's body and answers 413 above it without reading the rest. The default fits every
// JSON body of the API; routes that take large uploads opt in:
//   routes.post("/api/routes/import-gpx", import_gpx_route, {.body_limit = kRouteImportBodyLimit});
// What a route declares about itself beyond its handler goes into RouteOptions: its body
// limit, and what the API description says of it (http/route_declaration.hpp). The table
// can be listed (routes()): the description is made from it.
#pragma once

#include "http/message.hpp"
#include "http/route_declaration.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

// A handler sees only the request: what else it works with (services, settings) is bound
// when its route is registered (RouteGroup in http/error_table.hpp binds an area's).
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// The body limit of every route that does not name its own (and of unknown paths).
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{1} << 20;  // 1 MiB

struct RouteOptions {
  std::string summary{};                // one line on what the route does
  Access access = Access::Public;
  const Schema* path = nullptr;         // its {name} segments' schema, when it validates them
  const Schema* query = nullptr;
  RequestBody body{};
  std::vector<Answer> answers{};        // beside the ones every route of its kind gives
  std::size_t body_limit = kDefaultBodyLimit;  // bytes of request body the route reads
};

class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  void get(std::string pattern, Handler h, RouteOptions o = {}) {
    add("GET", std::move(pattern), std::move(h), std::move(o));
  }
  void post(std::string pattern, Handler h, RouteOptions o = {}) {
    add("POST", std::move(pattern), std::move(h), std::move(o));
  }
  void put(std::string pattern, Handler h, RouteOptions o = {}) {
    add("PUT", std::move(pattern), std::move(h), std::move(o));
  }
  void patch(std::string pattern, Handler h, RouteOptions o = {}) {
    add("PATCH", std::move(pattern), std::move(h), std::move(o));
  }
  void del(std::string pattern, Handler h, RouteOptions o = {}) {
    add("DELETE", std::move(pattern), std::move(h), std::move(o));
  }

  // One registered route, as registered.
  struct Entry {
    const std::string& method;
    const std::string& pattern;
    const RouteOptions& options;
  };
  // Every route, in registration order (the references hold until the next add()).
  std::vector<Entry> routes() const;

  struct Match {
    const Handler* handler = nullptr;  // null: see status
    int status = 404;                  // 404 or 405 when handler is null
    // The matched route's pattern as registered ("/api/rides/{ride_id}"): what a request
    // is counted under, never its raw path. Lives as long as the router.
    const std::string* pattern = nullptr;
  };
  // Fills request.path_params on a match.
  Match match(Request& request) const;
  // The body limit of the route a request with this method and (decoded) path reaches;
  // kDefaultBodyLimit when it reaches none. Read before the body is.
  std::size_t body_limit(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;
    bool param = false;
    bool rest = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
  };
  static bool more_specific(const Route& a, const Route& b);
  static bool matches(const Route& route, const std::vector<std::string_view>& parts,
                      std::map<std::string, std::string>* params);
  // The most specific route for the method and path; null with `status` 404 or 405.
  const Route* find(std::string_view method, const std::vector<std::string_view>& parts, int& status) const;
  std::vector<Route> routes_;
};

}  // namespace korvane::http
