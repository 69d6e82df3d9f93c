// The (method, pattern) table. A pattern is a path whose segments may be "{name}" (one
// non-empty segment) or, as the last segment, "{name:path}" (the rest of the path).
// Of the routes whose pattern and method match, the most specific wins: literal segments
// rank above {name} segments, which rank above {name:path}, compared from the left, so
// "/api/rides/history" is never taken for "/api/rides/{ride_id}" whatever the order of
// registration; equally specific routes go by registration order. A path that matches
// some pattern but no method answers 405, no pattern 404.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

namespace korvane {
struct AppState;
}

namespace korvane::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&, AppState&)>;

class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler);
  void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h) { add("POST", std::move(pattern), std::move(h)); }
  void put(std::string pattern, Handler h) { add("PUT", std::move(pattern), std::move(h)); }
  void patch(std::string pattern, Handler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void del(std::string pattern, Handler h) { add("DELETE", std::move(pattern), std::move(h)); }

  struct Match {
    const Handler* handler = nullptr;  // null: see status
    int status = 404;                  // 404 or 405 when handler is null
  };
  // Fills request.path_params on a match.
  Match match(Request& request) const;

 private:
  struct Segment {
    std::string text;
    bool param = false;
    bool rest = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  static bool more_specific(const Route& a, const Route& b);
  static bool matches(const Route& route, const std::vector<std::string_view>& parts,
                      std::map<std::string, std::string>* params);
  std::vector<Route> routes_;
};

}  // namespace korvane::http
