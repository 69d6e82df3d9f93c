// What the /api/riders queries show of the live view, free of HTTP: the rider object of a
// presence, the rider directory (shared names, whole-number figures, join links) and the
// resolution of a join link into the route to ride.
//
// - Shared name: the trimmed name ("Rider" when empty), then its first word, or with
//   several words "First L." (the first character of the last word and a full stop).
//   Words are split at runs of Unicode white space (and the information separators
//   U+001C..U+001F, the same set text::strip trims), never only at ASCII blanks.
// - Figures: rounded to the nearest whole number, a tie to the even neighbour; absent,
//   non-numeric or non-finite values give 0. A value beyond the 64-bit range stays the
//   rounded double (still a whole number in JSON).
// - Join link: "/api/riders/join?route_id=" with the route id form-encoded (upper-case hex
//   escapes of the UTF-8 bytes, "+" for a blank); relative to the server's address.
// - Live riders are listed by route name, then rider name, each compared after Unicode
//   lower-casing (by code point); equal keys keep the riders map's order.
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"
#include "live/rider_presence.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::live {

class LiveRideService;

class RiderNotActiveError : public std::runtime_error {
 public:
  RiderNotActiveError() : std::runtime_error("Rider not found or not active") {}
};
// A join link that names a ride id with no `rides` row.
class JoinRideNotFoundError : public std::runtime_error {
 public:
  JoinRideNotFoundError() : std::runtime_error("Ride not found") {}
};
// A join link that names neither a route nor a ride.
class JoinRouteMissingError : public std::runtime_error {
 public:
  JoinRouteMissingError() : std::runtime_error("route_id is required") {}
};
class JoinRouteNotFoundError : public std::runtime_error {
 public:
  JoinRouteNotFoundError() : std::runtime_error("Route not found") {}
};

// {rider_id, name, route_id, ride_id, distance_m, lat, lng, bearing, speed_mps, power,
// grade_pct, state}: the answer of /active, /nearby and /{rider_id}/position.
Json rider_object(const RiderPresence& presence);

// The first live presence of the user in the riders map's order; RiderNotActiveError
// when there is none.
PresencePtr active_rider(const LiveRideService& live, const std::string& user_id);

std::string shared_name(std::string_view name);
Json directory_figure(const Json& value);
std::string join_link(std::string_view route_id);

// Stable sort of live riders by route name, then name.
void sort_live_riders(std::vector<LiveRiderEntry>& entries);

// One directory entry of a live rider: name (shared), route_id, ride_id, route_name, the
// six figures rounded (route_total_distance_m, route_total_elevation_m, distance_m,
// elevation_gain_m, progress_distance_m, progress_percent), state, join_link. The user id
// is left out.
Json directory_entry(const LiveRiderEntry& live_rider);
// {active_riders, connected_users, riders} over live riders, in their order.
Json rider_directory(const std::vector<LiveRiderEntry>& live_riders, std::int64_t connected_users);

// The route a join link leads to: `route_id` when given, else the route of the `rides` row
// `ride_id` (whoever owns it). Throws JoinRideNotFoundError, JoinRouteMissingError or
// JoinRouteNotFoundError (when route_exists says no).
std::string resolve_join_route(db::Session& session, LiveRideService& live, const std::optional<std::string>& route_id,
                               const std::optional<std::string>& ride_id);
// {"route_id", "join_route_message": {"type": "join_route", "route_id"}}.
Json join_answer(const std::string& route_id);

}  // namespace korvane::live
