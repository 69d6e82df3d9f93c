/*
 * Caches, per route id, the built route message with its websocket text, and the route summaries
 * read from the routes table. A message is checked on every call against a stamp read from its row
 * and rebuilt when the stamp differs, while summaries stay until invalidate drops them. Missing
 * summaries are fetched together in one IN query.
 */
#include "live/route_cache.hpp"

#include "live/protocol.hpp"

#include <set>

namespace korvane::live {

namespace {

// What changes whenever a route's geometry is rewritten; none when the row is missing.
std::optional<std::string> stored_stamp(db::Session& session, const std::string& route_id) {
  // Joins updated_at, the length of detail_json (-1 when null) and both file paths, so a change to
  // any of them gives a new stamp; coalesce keeps one null column from making the whole stamp
  // null.
  auto rows = session.query(
      "SELECT coalesce(updated_at, '') || '|' || coalesce(length(detail_json), -1) || '|' ||"
      " coalesce(detail_file_path, '') || '|' || coalesce(streams_file_path, '') FROM routes WHERE id = ?",
      route_id);
  auto row = rows.next();
  if (!row) return std::nullopt;
  return row->get<std::string>(0);
}

}  // namespace

std::shared_ptr<const RouteMessage> RouteCache::route_message(const std::string& route_id) {
  auto session = database_.session();
  const auto stamp = stored_stamp(session, route_id);
  // A cached message is reused only while the stamp matches; a stale entry, or one whose row is
  // gone, is erased before rebuilding.
  if (auto it = messages_.find(route_id); it != messages_.end()) {
    if (stamp && it->second.stamp == *stamp) return it->second.message;
    messages_.erase(it);
  }
  // No stamp means no row, so the route lookup is skipped.
  auto route = stamp ? db::find<db::Route>(session, route_id) : std::nullopt;
  if (!route) {
    // The empty message is not stored, so a route added later is built on the next call.
    auto message = empty_route_message(route_id);
    auto text = json_text::ws(message);
    return std::make_shared<const RouteMessage>(RouteMessage{std::move(message), std::move(text)});
  }
  auto message = build_message_(session, *route);
  auto text = json_text::ws(message);
  auto cached = std::make_shared<const RouteMessage>(RouteMessage{std::move(message), std::move(text)});
  messages_[route_id] = CachedMessage{*stamp, cached};
  return cached;
}

void RouteCache::invalidate(const std::string& route_id) {
  messages_.erase(route_id);
  summaries_.erase(route_id);
}

std::map<std::string, RouteSummary> RouteCache::summaries(const std::vector<std::string>& route_ids) {
  std::set<std::string> missing;
  for (const auto& id : route_ids) {
    if (!summaries_.contains(id)) missing.insert(id);
  }
  if (!missing.empty()) {
    auto session = database_.session();
    std::string sql = "SELECT id, name, total_distance_m, total_elevation_m FROM routes WHERE id IN (";
    std::vector<db::Value> params;
    for (const auto& id : missing) {
      // One placeholder per id; the set has already removed duplicates.
      sql += params.empty() ? "?" : ", ?";
      params.emplace_back(id);
    }
    sql += ")";
    for (const auto& row : session.query(sql, std::span<const db::Value>(params))) {
      RouteSummary summary{row.get<std::string>(0), row.get<std::string>(1),
                           row.get<std::optional<double>>(2).value_or(0.0),
                           row.get<std::optional<double>>(3).value_or(0.0)};
      missing.erase(summary.route_id);
      summaries_[summary.route_id] = std::move(summary);
    }
    // Ids the query did not return are cached with zero totals, so they are not queried again
    // until invalidated.
    for (const auto& id : missing) summaries_[id] = RouteSummary{id, "Unknown Route", 0.0, 0.0};
  }
  std::map<std::string, RouteSummary> result;
  // at() finds every id, since each one was either cached already or filled in above.
  for (const auto& id : route_ids) result[id] = summaries_.at(id);
  return result;
}

bool RouteCache::route_exists(const std::string& route_id) {
  if (summaries_.contains(route_id)) return true;
  auto session = database_.session();
  return session.scalar<std::int64_t>("SELECT 1 FROM routes WHERE id = ?", route_id).has_value();
}

}  // namespace korvane::live
