// /ws message validation under libFuzzer: the input is read as a client message (JSON
// object) and validated as each of the five message types, as the session handler does.
// Beyond "no crash, no sanitizer report":
//  - a refusal is a ProtocolError, nothing else;
//  - an accepted message keeps the length bounds of the texts the server stores or shows
//    to others, the finite totals, and end_ride's all-or-none rule;
//  - every server message built from what was accepted (or refused) is written without
//    throwing, as the handler writes them.
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "live/protocol.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = json_read::try_parse(std::string_view(reinterpret_cast<const char*>(data), size));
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
