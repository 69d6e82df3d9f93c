// /ws message validation under libFuzzer: the input is read as a client message (JSON
// object) and validated as each of the five message types, as the session handler does.
// Beyond "no crash, no sanitizer report":
//  - a refusal is a ProtocolError, nothing else;
//  - an accepted message keeps the length bounds of the texts the server stores or shows
//    to others, the finite totals, and end_ride's all-or-none rule;
//  - every server message built from what was accepted (or refused) is written without
//    throwing, as the handler writes them;
//  - the fast ride_snapshot reader takes a text only when the general way (document, type,
//    parse_ride_snapshot) takes it too, with the same values bit for bit, and takes every
//    such text whose members are each given once.
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "live/protocol.hpp"
#include "live/snapshot_reader.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::live;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_ws_message: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}
#define FUZZ_CHECK(condition, detail)                              \
  do {                                                              \
    if (!(condition)) broken("check failed: " #condition, detail); \
  } while (0)

bool within(const std::optional<std::string>& value, std::size_t max_length) {
  return !value || (text::is_valid_utf8(*value) && text::length(*value) <= max_length);
}

template <class Parse>
auto attempt(Parse parse) -> std::optional<decltype(parse())> {
  try {
    return parse();
  } catch (const ProtocolError&) {
    return std::nullopt;
  }
}

void check_snapshot(const RideSnapshotData& s) {
  FUZZ_CHECK(within(s.route_id, kMaxRouteIdLength), s.route_id);
  FUZZ_CHECK(within(s.state, kMaxStateLength), s.state);
  for (const auto& total : {s.distance_ridden_m, s.elevation_gain_m}) {
    FUZZ_CHECK(!total || (std::isfinite(*total) && *total >= 0.0), "");
  }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

bool same_snapshot(const RideSnapshotData& a, const RideSnapshotData& b) {
  return a.route_id == b.route_id && a.seq == b.seq && a.client_ts == b.client_ts && a.state == b.state &&
         same_bits(a.distance_m, b.distance_m) && same_bits(a.lat, b.lat) && same_bits(a.lng, b.lng) &&
         same_bits(a.bearing, b.bearing) && same_bits(a.elevation_m, b.elevation_m) && same_bits(a.v_mps, b.v_mps) &&
         same_bits(a.power, b.power) && same_bits(a.power_smoothed, b.power_smoothed) &&
         same_bits(a.grade_pct, b.grade_pct) && same_bits(a.distance_delta_m, b.distance_delta_m) &&
         same_bits(a.elevation_gain_delta_m, b.elevation_gain_delta_m) && same_bits(a.cadence, b.cadence) &&
         same_bits(a.heart_rate, b.heart_rate) && same_bits(a.distance_ridden_m, b.distance_ridden_m) &&
         same_bits(a.elevation_gain_m, b.elevation_gain_m);
}

// Whether any member of the top-level object is given twice (the fast reader leaves those
// to the general way).
bool has_repeated_member(std::string_view text) {
  struct Keys final : json_read::Events {
    int depth = 0;
    std::vector<std::string> seen;
    bool repeated = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool integer(std::int64_t) override { return true; }
    bool unsigned_integer(std::uint64_t) override { return true; }
    bool number(double) override { return true; }
    bool text(std::string_view) override { return true; }
    bool key(std::string_view name) override {
      if (depth != 1) return true;
      for (const auto& s : seen) repeated = repeated || s == name;
      seen.emplace_back(name);
      return true;
    }
    bool start_object() override { return ++depth, true; }
    bool end_object() override { return --depth, true; }
    bool start_array() override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
  } keys;
  try {
    json_read::read(text, keys);
  } catch (const json_read::ParseError&) {
  }
  return keys.repeated;
}

void check_fast_snapshot_reader(std::string_view text, const std::optional<Json>& message) {
  std::optional<RideSnapshotData> general;
  if (message && message->is_object() && type_text(*message) == "ride_snapshot") {
    general = attempt([&] { return parse_ride_snapshot(*message); });
  }
  RideSnapshotData fast;
  if (read_ride_snapshot(text, fast)) {
    FUZZ_CHECK(general.has_value(), "fast reader took what the general way refuses");
    FUZZ_CHECK(same_snapshot(fast, *general), "fast reader read other values");
  } else if (general) {
    FUZZ_CHECK(has_repeated_member(text), "fast reader declined a valid snapshot");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = json_read::try_parse(text);
  check_fast_snapshot_reader(text, message);
  if (!message || !message->is_object()) return 0;
  const std::string type = type_text(*message);
  json_text::ws(plain_error_message("Unknown message type: " + type));

  if (const auto auth = attempt([&] { return parse_auth(*message); })) {
    FUZZ_CHECK(within(auth->client_session_id, kMaxClientSessionIdLength), "");
  }
  if (const auto join = attempt([&] { return parse_join_route(*message); })) {
    FUZZ_CHECK(within(join->route_id, kMaxRouteIdLength), join->route_id);
    FUZZ_CHECK(within(join->client_session_id, kMaxClientSessionIdLength), "");
    FUZZ_CHECK(!join->device_context || join->device_context->is_object(), "");
    json_text::ws(ride_joined_message("ride", join->route_id, false));
    json_text::ws(empty_route_message(join->route_id));
  }
  if (const auto leave = attempt([&] { return parse_leave_route(*message); })) {
    FUZZ_CHECK(within(leave->client_session_id, kMaxClientSessionIdLength), "");
  }
  if (const auto snapshot = attempt([&] { return parse_ride_snapshot(*message); })) check_snapshot(*snapshot);
  if (const auto end = attempt([&] { return parse_end_ride(*message); })) {
    FUZZ_CHECK(within(end->reason, kMaxReasonLength), end->reason);
    FUZZ_CHECK(within(end->ride_id, 36) && within(end->operation_id, 64), "");
    const int given = int(end->ride_id.has_value()) + int(end->operation_id.has_value()) +
                      int(end->final_snapshot.has_value());
    FUZZ_CHECK(given == 0 || given == 3, "end_ride members not all or none");
    if (end->final_snapshot) check_snapshot(*end->final_snapshot);
    json_text::ws(ride_ended_message(end->ride_id, end->operation_id, end->reason));
  } else {
    // The refusal repeats the raw message's ride_id and operation_id when they are texts.
    const auto member = [&](const char* name) -> std::optional<std::string> {
      const auto it = message->find(name);
      if (it == message->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    json_text::ws(coded_error_message(kInvalidFinalizationCode, kInvalidFinalizationText, member("ride_id"),
                                      member("operation_id")));
  }
  return 0;
}
