// What live riding keeps of the stored routes: each route's WebSocket route message (also
// in wire form) and its summary (name and totals) for the rider directory. Both are read
// from the database on first use and kept until invalidate() — whoever changes a route
// calls it, so riders who join later receive the new geometry. A cached message is also
// checked against the stored row's stamp (update time, detail size, file paths) before each
// use, so a route rewritten by another process (the catalogue import of the admin command)
// is served anew without a restart.
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"
#include "db/records.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane::live {

struct RouteSummary {
  std::string route_id;
  std::string name;
  double total_distance_m = 0.0;
  double total_elevation_m = 0.0;
};

// Builds the route message ({"type": "route", "route_id", "points"}) of a stored route.
using RouteMessageBuilder = std::function<Json(db::Session&, const db::Route&)>;

// The cached route message of one route, also in its wire form.
struct RouteMessage {
  Json message;
  std::string text;
};

class RouteCache {
 public:
  RouteCache(db::Database& database, RouteMessageBuilder build_message)
      : database_(database), build_message_(std::move(build_message)) {}

  // The route's message; a route that does not exist gets an empty one, not kept.
  std::shared_ptr<const RouteMessage> route_message(const std::string& route_id);
  // Summaries of the given routes; a route that does not exist is "Unknown Route" with
  // zero totals.
  std::map<std::string, RouteSummary> summaries(const std::vector<std::string>& route_ids);
  bool route_exists(const std::string& route_id);
  void invalidate(const std::string& route_id);

 private:
  db::Database& database_;
  RouteMessageBuilder build_message_;
  struct CachedMessage {
    std::string stamp;
    std::shared_ptr<const RouteMessage> message;
  };
  std::unordered_map<std::string, CachedMessage> messages_;
  std::unordered_map<std::string, RouteSummary> summaries_;
};

}  // namespace korvane::live
