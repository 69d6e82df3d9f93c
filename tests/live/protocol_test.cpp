/*
 * Tests the live protocol's parsers and server message builders. Snapshot tests start from the
 * valid kSnapshot and change one member at a time through snapshot_with, and every broken variant
 * must throw ProtocolError. end_ride tests check that ride_id, operation_id and final_snapshot
 * come all together or not at all, and check their length bounds. Server message tests compare
 * exact text from json_text::ws, so member order and the writing of null and booleans are part of
 * what is checked.
 */
#include "live/protocol.hpp"

#include "common/json_read.hpp"

#include <gtest/gtest.h>

namespace korvane::live {
namespace {

// Every test builds its messages from text through json_read::parse, so integer and floating
// values keep the kinds that reader gives them.
Json parse(const std::string& text) { return json_read::parse(text); }

// Only seq and the required members are present, so the defaults test sees elevation_m, cadence,
// hr and distance_ridden_m as missing. lng is written as the integer 2.
const char* kSnapshot =
    R"({"type":"ride_snapshot","route_id":"r1","seq":3,"distance_m":10,"lat":1.5,"lng":2,"bearing":90,)"
    R"("v_mps":5,"power":200,"power_smoothed":190,"grade_pct":1,"state":"riding"})";

// Changes one member of kSnapshot. A discarded Json marks the member to leave out, because null is
// itself a value under test: null elevation_m is refused while null cadence is accepted.
Json snapshot_with(const std::string& key, const Json& value) {
  auto m = parse(kSnapshot);
  if (value.is_discarded()) {
    m.erase(key);
  } else {
    m[key] = value;
  }
  return m;
}

// Absent optional members come back as nullopt, and absent required-with-default numbers come back
// as 0.0. The integer lng 2 reads as the double 2.0.
TEST(Protocol, SnapshotDefaultsAndNumberTypes) {
  const auto s = parse_ride_snapshot(parse(kSnapshot));
  EXPECT_EQ(s.seq, 3);
  EXPECT_EQ(s.elevation_m, 0.0);
  EXPECT_EQ(s.distance_delta_m, 0.0);
  EXPECT_FALSE(s.cadence.has_value());
  EXPECT_FALSE(s.distance_ridden_m.has_value());
  EXPECT_EQ(s.lng, 2.0);
  // NaN power is taken and kept as NaN, although the shape test refuses null power and an infinite
  // elevation_gain_m.
  const auto nan = parse_ride_snapshot(snapshot_with("power", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(std::isnan(nan.power));
  // A floating seq with no fraction (4.0) is taken as 4, while 1.5 is refused in the next test.
  EXPECT_EQ(parse_ride_snapshot(snapshot_with("seq", 4.0)).seq, 4);
  // The wire key "hr" fills heart_rate, and the integer 150 reads as 150.0.
  EXPECT_EQ(parse_ride_snapshot(snapshot_with("hr", 150)).heart_rate, 150.0);
}

TEST(Protocol, SnapshotShapeErrors) {
  // A discarded value tells snapshot_with to erase the key, which tests a missing member.
  const Json missing = Json(nlohmann::detail::value_t::discarded);
  // Each pair breaks exactly one member. The breaks are a missing required member, a wrong JSON
  // kind, a fractional or non-number seq, null where no null is allowed, a negative or non-finite
  // total, and integers that do not fit int64.
  const std::vector<std::pair<std::string, Json>> bad = {
      {"route_id", missing},       {"lat", missing},          {"lat", "1"},
      {"seq", 1.5},                {"seq", "1"},              {"seq", true},
      {"elevation_m", nullptr},    {"state", 3},              {"distance_ridden_m", -1},
      {"elevation_gain_m", std::numeric_limits<double>::infinity()},
      {"distance_ridden_m", std::numeric_limits<double>::quiet_NaN()},
      {"power", nullptr},
      // Above int64: refused, never wrapped around to a negative sequence number.
      {"seq", Json(std::uint64_t{9223372036854775808ull})}, {"client_ts", Json(~std::uint64_t{0})},
  };
  // On failure the message names the key and the offending value.
  for (const auto& [key, value] : bad) {
    EXPECT_THROW(parse_ride_snapshot(snapshot_with(key, value)), ProtocolError) << key << " " << value.dump();
  }
  // null is accepted for the optional distance_ridden_m and cadence, in contrast to elevation_m
  // and power above.
  EXPECT_NO_THROW(parse_ride_snapshot(snapshot_with("distance_ridden_m", nullptr)));
  EXPECT_NO_THROW(parse_ride_snapshot(snapshot_with("cadence", nullptr)));
}

TEST(Protocol, EndRideAllOrNoneAndLengths) {
  const auto snapshot = parse(kSnapshot);
  // Stamps type end_ride on any object so the cases below differ only in their fields.
  const auto with = [&](Json m) {
    m["type"] = "end_ride";
    return m;
  };
  // An end_ride with no fields is valid, and its reason defaults to "user_button".
  EXPECT_EQ(parse_end_ride(with(Json::object())).reason, "user_button");
  EXPECT_NO_THROW(parse_end_ride(with(Json{{"ride_id", "r"}, {"operation_id", "o"}, {"final_snapshot", snapshot}})));
  // The failing cases are a partial set of the three finalization fields, ride_id over 36
  // characters, operation_id over 64, an empty ride_id, a final_snapshot missing required members,
  // a null reason, and a device_context that is a string.
  const std::vector<Json> invalid = {
      with(Json{{"ride_id", "r"}, {"operation_id", "o"}}),
      with(Json{{"ride_id", "r"}}),
      with(Json{{"final_snapshot", snapshot}}),
      with(Json{{"ride_id", std::string(37, 'r')}, {"operation_id", "o"}, {"final_snapshot", snapshot}}),
      with(Json{{"ride_id", "r"}, {"operation_id", std::string(65, 'o')}, {"final_snapshot", snapshot}}),
      with(Json{{"ride_id", ""}, {"operation_id", "o"}, {"final_snapshot", snapshot}}),
      with(Json{{"ride_id", "r"}, {"operation_id", "o"}, {"final_snapshot", Json{{"type", "ride_snapshot"}}}}),
      with(Json{{"reason", nullptr}}),
      with(Json{{"device_context", "x"}}),
  };
  for (const auto& m : invalid) EXPECT_THROW(parse_end_ride(m), ProtocolError) << m.dump();
  // Exactly 36 and 64 characters pass, so both length bounds are inclusive.
  EXPECT_NO_THROW(
      parse_end_ride(with(Json{{"ride_id", std::string(36, 'r')}, {"operation_id", std::string(64, 'o')},
                               {"final_snapshot", snapshot}})));
}

TEST(Protocol, TypeTextAndServerMessages) {
  EXPECT_EQ(type_text(parse(R"({"type":"ping"})")), "ping");
  // A missing type and a null type both read as the text "None".
  EXPECT_EQ(type_text(parse(R"({})")), "None");
  EXPECT_EQ(type_text(parse(R"({"type":null})")), "None");
  // rider_left writes the id twice, as id and as rider_id, and an absent ride_id becomes null.
  EXPECT_EQ(json_text::ws(rider_left_message("rider_left", "u1", std::nullopt)),
            R"({"type":"rider_left","id":"u1","rider_id":"u1","ride_id":null})");
  EXPECT_EQ(json_text::ws(ride_joined_message("a", "b", true)),
            R"({"type":"ride_joined","ride_id":"a","route_id":"b","resumed":true})");
  // An absent operation_id becomes null, and this finalization error is marked not retryable.
  EXPECT_EQ(json_text::ws(coded_error_message(kInvalidFinalizationCode, kInvalidFinalizationText, "r", std::nullopt)),
            R"({"type":"error","code":"invalid_ride_finalization","message":"ride_id, operation_id, and )"
            R"(final_snapshot must be provided together and contain valid values","ride_id":"r",)"
            R"("operation_id":null,"retryable":false})");
}

}  // namespace
}  // namespace korvane::live
