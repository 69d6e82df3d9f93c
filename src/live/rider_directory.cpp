/*
 * Turns live presences and directory entries into the JSON the rider queries answer with, and
 * turns a join request into a route id. shared_name trims the name, splits it with split_words
 * into byte ranges of that trimmed text, and keeps the first word plus the initial of the last
 * one. directory_entry sends every figure through directory_figure and adds a join link.
 * rider_directory keeps the order it is given, which sort_live_riders can set beforehand.
 * resolve_join_route reads the session only when no route id is given.
 */
#include "live/rider_directory.hpp"

#include "common/rounding.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/url_encoding.hpp"
#include "db/record_mapping.hpp"
#include "db/records.hpp"
#include "live/live_ride_service.hpp"
#include "live/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace korvane::live {
namespace {

// The separators of a name: the set text::strip trims, so trimming and splitting agree.
bool is_name_separator(char32_t c) { return unicode::is_white_space(c) || (c >= 0x1c && c <= 0x1f); }

// Byte offsets [begin, end) of one word within the text split_words was given.
struct Word {
  std::size_t begin;
  std::size_t end;
};

// Opens a word at the first non-separator and closes it at the offset of the next separator, so
// "Ann  Lee" gives {0,3} and {5,8}, and the run of two blanks yields no empty word.
std::vector<Word> split_words(std::string_view name) {
  std::vector<Word> words;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < name.size()) {
    // next_code_point moves pos past a whole code point, so saving its start here keeps every word
    // bound on a code point boundary.
    const std::size_t here = pos;
    const char32_t c = unicode::next_code_point(name, &pos);
    if (is_name_separator(c)) {
      if (start) words.push_back({*start, here});
      start.reset();
    } else if (!start) {
      start = here;
    }
  }
  // A word that runs to the end of the text has no separator after it to close it.
  if (start) words.push_back({*start, name.size()});
  return words;
}

}  // namespace

Json rider_object(const RiderPresence& presence) {
  using M = RiderMember;
  return rider_json(presence, {M::RiderId, M::Name, M::RouteId, M::RideId, M::DistanceM, M::Lat, M::Lng, M::Bearing,
                               M::SpeedMps, M::Power, M::GradePct, M::State});
}

PresencePtr active_rider(const LiveRideService& live, const std::string& user_id) {
  auto presence = live.get_rider_by_user_id(user_id);
  if (!presence) throw RiderNotActiveError();
  return presence;
}

// For example "  Ann Marie Lee " trims to "Ann Marie Lee" and gives "Ann L.", with the middle
// words dropped; a name of only separators gives "Rider".
std::string shared_name(std::string_view name) {
  const std::string_view trimmed = text::strip(name);
  const auto words = split_words(trimmed);
  if (words.empty()) return "Rider";
  // The offsets index `trimmed`, not `name`, because split_words was given the trimmed text.
  const auto first = trimmed.substr(words.front().begin, words.front().end - words.front().begin);
  if (words.size() == 1) return std::string(first);
  std::string out(first);
  out += ' ';
  std::size_t pos = words.back().begin;
  // Appends the whole first code point of the last word, so a multi-byte initial is never cut
  // mid-sequence.
  unicode::append_utf8(out, unicode::next_code_point(trimmed, &pos));
  out += '.';
  return out;
}

Json directory_figure(const Json& value) {
  if (!value.is_number()) return 0;
  const double number = value.get<double>();
  if (!std::isfinite(number)) return 0;
  // When rounding::to_int64 yields a value, that integer is the figure; otherwise the double is
  // rounded half to even.
  if (const auto whole = rounding::to_int64(number)) return *whole;
  return rounding::half_even(number);
}

std::string join_link(std::string_view route_id) {
  return "/api/riders/join?route_id=" + url::quote_plus(route_id);
}

// Lower-cases each route and rider name once into keys and sorts indices over them, instead of
// lower-casing inside every comparison; stable_sort leaves equal keys in their input order.
void sort_live_riders(std::vector<LiveRiderEntry>& entries) {
  struct Key {
    std::string route;
    std::string name;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) {
    keys.push_back({unicode::to_lower(entry.route_name), unicode::to_lower(entry.name)});
  }
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares bytes as unsigned char, and UTF-8 byte order is code point order.
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) {
    if (keys[a].route != keys[b].route) return keys[a].route < keys[b].route;
    return keys[a].name < keys[b].name;
  });
  std::vector<LiveRiderEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once in order, so each entry is moved from exactly once before entries is
  // replaced.
  for (const auto index : order) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

Json directory_entry(const LiveRiderEntry& live_rider) {
  Json entry = Json::object();
  entry["name"] = shared_name(live_rider.name);
  entry["route_id"] = live_rider.route_id;
  entry["ride_id"] = live_rider.ride_id;
  entry["route_name"] = live_rider.route_name;
  entry["route_total_distance_m"] = directory_figure(live_rider.route_total_distance_m);
  entry["route_total_elevation_m"] = directory_figure(live_rider.route_total_elevation_m);
  entry["distance_m"] = directory_figure(live_rider.distance_m);
  entry["elevation_gain_m"] = directory_figure(live_rider.elevation_gain_m);
  // Repeats distance_m, since a rider's distance is also its progress along the route.
  entry["progress_distance_m"] = directory_figure(live_rider.distance_m);
  entry["progress_percent"] = directory_figure(live_rider.progress_percent);
  entry["state"] = live_rider.state;
  entry["join_link"] = join_link(live_rider.route_id);
  return entry;
}

Json rider_directory(const std::vector<LiveRiderEntry>& live_riders, std::int64_t connected_users) {
  Json riders = Json::array();
  for (const auto& live_rider : live_riders) riders.push_back(directory_entry(live_rider));
  Json answer = Json::object();
  // Counted before riders is moved into the answer below.
  answer["active_riders"] = riders.size();
  answer["connected_users"] = connected_users;
  answer["riders"] = std::move(riders);
  return answer;
}

// route_id takes precedence when both are given; an empty route_id, or a ride row whose route_id
// is empty, ends in JoinRouteMissingError.
std::string resolve_join_route(db::Session& session, LiveRideService& live, const std::optional<std::string>& route_id,
                               const std::optional<std::string>& ride_id) {
  std::string route;
  if (route_id) {
    route = *route_id;
  } else if (ride_id) {
    const auto ride = db::find<db::Ride>(session, *ride_id);
    if (!ride) throw JoinRideNotFoundError();
    route = ride->route_id;
  }
  if (route.empty()) throw JoinRouteMissingError();
  if (!live.route_exists(route)) throw JoinRouteNotFoundError();
  return route;
}

Json join_answer(const std::string& route_id) {
  Json answer = Json::object();
  answer["route_id"] = route_id;
  answer["join_route_message"] = join_route_message(route_id);
  return answer;
}

}  // namespace korvane::live
