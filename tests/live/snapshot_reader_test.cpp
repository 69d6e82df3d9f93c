// The fast ride_snapshot reader against the general way (document, type check,
// parse_ride_snapshot): over a table of valid, boundary and broken messages it must take
// exactly the messages the general way takes, with the same values bit for bit, and
// decline everything the general way refuses.
#include "live/snapshot_reader.hpp"

#include "common/json_read.hpp"
#include "live/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace korvane::live {
namespace {

// The members of a valid snapshot, as text, in the order clients send them.
const std::vector<std::pair<std::string, std::string>> kBase = {
    {"type", R"("ride_snapshot")"}, {"route_id", R"("route-7")"}, {"seq", "41"}, {"client_ts", "1700000000123"},
    {"distance_m", "1234.5"},        {"lat", "47.3769"},          {"lng", "8.5417"}, {"bearing", "271.25"},
    {"elevation_m", "408.1"},        {"v_mps", "8.25"},           {"power", "231"},  {"power_smoothed", "228.5"},
    {"cadence", "88"},               {"hr", "142"},               {"grade_pct", "-1.5"},
    {"state", R"("riding")"},        {"distance_delta_m", "4.1"}, {"elevation_gain_delta_m", "0.2"},
    {"distance_ridden_m", "1200"},   {"elevation_gain_m", "12.5"},
};

// The "size > 1" check puts a comma before every member except the first, since the text holds
// only "{" until a member is added.
std::string object_text(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text += ',';
    text += '"' + key + "\":" + value;
  }
  return text + "}";
}

// The base message with one member replaced (or left out when `value` is empty).
std::string with_member(const std::string& key, const std::string& value) {
  // Members keep their kBase positions, so a replaced value appears where clients send it. An
  // empty value drops the member.
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& member : kBase) {
    if (member.first != key) members.push_back(member);
    else if (!value.empty()) members.emplace_back(key, value);
  }
  return object_text(members);
}

// Reference answer: parse the text, require an object whose type is ride_snapshot, then call
// parse_ride_snapshot. Parse and protocol errors both become nullopt. Any other exception escapes
// and fails the test.
std::optional<RideSnapshotData> general_way(const std::string& text) {
  try {
    const Json message = json_read::parse(text);
    if (!message.is_object() || type_text(message) != "ride_snapshot") return std::nullopt;
    return parse_ride_snapshot(message);
  } catch (const json_read::ParseError&) {
    return std::nullopt;
  } catch (const ProtocolError&) {
    return std::nullopt;
  }
}

// Compares the bytes of the representation, so -0.0 and 0.0 differ and a NaN matches a NaN with
// the same bits. EXPECT_EQ would accept the first pair and reject the second.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Both values must be absent, or both present with the same bits.
bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

void expect_same(const RideSnapshotData& a, const RideSnapshotData& b, const std::string& text) {
  SCOPED_TRACE(text);
  EXPECT_EQ(a.route_id, b.route_id);
  EXPECT_EQ(a.seq, b.seq);
  EXPECT_EQ(a.client_ts, b.client_ts);
  EXPECT_EQ(a.state, b.state);
  // Lists the non-optional doubles. The index in a failure message names the field in this order,
  // from 0 (distance_m) to 10 (elevation_gain_delta_m).
  const std::pair<double, double> numbers[] = {
      {a.distance_m, b.distance_m},   {a.lat, b.lat},     {a.lng, b.lng},
      {a.bearing, b.bearing},         {a.elevation_m, b.elevation_m},
      {a.v_mps, b.v_mps},             {a.power, b.power}, {a.power_smoothed, b.power_smoothed},
      {a.grade_pct, b.grade_pct},     {a.distance_delta_m, b.distance_delta_m},
      {a.elevation_gain_delta_m, b.elevation_gain_delta_m},
  };
  // Compares each pair bit for bit, so a failure points at one field.
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    EXPECT_TRUE(same_bits(numbers[i].first, numbers[i].second)) << "number " << i;
  }
  EXPECT_TRUE(same_bits(a.cadence, b.cadence));
  EXPECT_TRUE(same_bits(a.heart_rate, b.heart_rate));
  EXPECT_TRUE(same_bits(a.distance_ridden_m, b.distance_ridden_m));
  EXPECT_TRUE(same_bits(a.elevation_gain_m, b.elevation_gain_m));
}

// One reader buffer for the whole table, as a connection keeps it: values of an earlier
// message must never leak into a later one.
RideSnapshotData reused;

// Runs both ways. `fast_may_decline` marks valid messages the fast way leaves to the general
// way by design (a member given twice).
void check(const std::string& text, bool fast_may_decline = false) {
  // A fast accept needs a general accept with equal values. A fast decline fails only when the
  // general way accepts and the message is not marked as left to it. A fast decline of what the
  // general way refuses passes.
  const auto general = general_way(text);
  // Writes into the shared buffer, so any value left over from an earlier table row would show up
  // as a mismatch.
  const bool fast = read_ride_snapshot(text, reused);
  if (fast) {
    ASSERT_TRUE(general.has_value()) << "fast way took what the general way refuses: " << text;
    expect_same(reused, *general, text);
  } else if (general && !fast_may_decline) {
    ADD_FAILURE() << "fast way declined a valid snapshot: " << text;
  }
}

// Checks a few values directly before comparing against the general way.
TEST(SnapshotReader, TakesTheBaseMessageWithEveryValue) {
  RideSnapshotData out;
  ASSERT_TRUE(read_ride_snapshot(object_text(kBase), out));
  EXPECT_EQ(out.route_id, "route-7");
  EXPECT_EQ(out.seq, 41);
  // client_ts is larger than a 32-bit integer can hold.
  EXPECT_EQ(out.client_ts, 1700000000123);
  EXPECT_EQ(out.lat, 47.3769);
  EXPECT_EQ(out.heart_rate, 142.0);
  EXPECT_EQ(out.distance_ridden_m, 1200.0);
  EXPECT_EQ(out.state, "riding");
  check(object_text(kBase));
}

// Every member of kBase is crossed with every value. The values include out-of-range numbers
// (1e400), non-JSON tokens such as NaN and Infinity, integers on both sides of the int64 limits,
// strings at and one past the 64 and 32 character bounds, and escaped strings.
TEST(SnapshotReader, EveryMemberWithEveryKindOfValueAgreesWithTheGeneralWay) {
  const std::string long_route(64, 'r');
  std::string long_route_multibyte;
  // 64 two-byte characters make 128 bytes, so counting bytes instead of characters would change
  // which side of the 64 bound this string falls on.
  for (int i = 0; i < 64; ++i) long_route_multibyte += "\xc3\xa9";  // 64 characters, 128 bytes
  const std::vector<std::string> values = {
      "",  // left out
      "null", "true", "false", "0", "-0", "1", "-1", "41.0", "1.5", "-2.5", "1e3", "1E-3", "-0.0", "1e400", "-1e400",
      "1e-400", "NaN", "-NaN", "Infinity", "-Infinity", "Inf", "-Inf", "9223372036854775807", "-9223372036854775808",
      "9223372036854775808", "18446744073709551615", "18446744073709551616", "9.2e18", "-9.2e18", "9.1e18",
      "123456789012345678901234567890", "[]", "[1]", "{}", R"({"a":1})", R"("")", R"("ride_snapshot")",
      R"("riding")", R"("12")", "\"" + long_route + "\"", "\"" + long_route + "r\"",
      "\"" + long_route_multibyte + "\"", "\"" + long_route_multibyte + "\xc3\xa9\"", "\"" + std::string(32, 's') + "\"",
      "\"" + std::string(33, 's') + "\"", R"("\u00e9t\u00e9")", R"("a\"b")", R"("line\nbreak")",
  };
  // The loop covers "type" too, so a missing or wrong type is also checked.
  for (const auto& [key, unused] : kBase) {
    for (const auto& value : values) check(with_member(key, value));
  }
}

TEST(SnapshotReader, TheRestOfTheMessageAgreesWithTheGeneralWay) {
  const std::string base = object_text(kBase);
  // The base members without their braces, so extra members can go before or after them.
  const std::string inner = base.substr(1, base.size() - 2);
  // 600 nested arrays under an unknown member. The fast way must agree with whatever the general
  // way does with that depth.
  const std::string deep_unknown = std::string(600, '[') + std::string(600, ']');
  // The texts are unknown members, surrounding white space, broken syntax, a bad root, bad bytes
  // or lone surrogates, malformed numbers, and types that are wrong or only look alike.
  const std::vector<std::string> texts = {
      // The smallest valid message and members it does not define.
      R"({"type":"ride_snapshot","route_id":"r","distance_m":0,"lat":0,"lng":0,"bearing":0,"v_mps":0,"power":0,)"
      R"("power_smoothed":0,"grade_pct":0,"state":"s"})",
      "{" + inner + R"(,"extra":{"seq":"x","lat":[1,{"b":null}],"c":[[]]},"more":[true,null,"t"],"n":null})",
      R"({"note":"first","zz":1.5,)" + inner + "}",
      "{" + inner + R"(,"unknown":"\ud83d\ude00"})",
      "{" + inner + R"(,"deep":[[[[[[[[[[1]]]]]]]]]]})",
      "{" + inner + R"(,"too_deep":)" + deep_unknown + "}",
      " \n\t" + base + " \r\n",
      // Broken texts and roots.
      "", "{", "}", "[]", "null", "\"ride_snapshot\"", "42", "[" + base + "]", base + base, base + " x",
      base.substr(0, base.size() - 1), "{" + inner + ",}", "{" + inner + ",\"lat\"}", "{'type':'ride_snapshot'}",
      std::string("{") + inner + ",\"x\":\"a\0b\"}", base + std::string("\0", 1), "{" + inner + ",\"x\":\"\xff\"}",
      "{" + inner + R"(,"x":"\udc00"})", "{" + inner + R"(,"\udc00":1})", "{" + inner + R"(,"x":Inf.5})",
      "{" + inner + R"(,"x":NaNe1})", "{" + inner + R"(,"x":01})", "{" + inner + R"(,"x":1.})",
      "{" + inner + R"(,"x":+1})", "{" + inner + R"(,"x":.5})", "{" + inner + R"(,"x":tru})",
      // Other types, and the type in other forms.
      with_member("type", R"("auth")"), with_member("type", R"("Ride_snapshot")"),
      with_member("type", R"("ride_snapshot ")"), with_member("type", R"("ride\u005fsnapshot")"),
  };
  // Each text runs through both ways and the outcomes are compared.
  for (const auto& text : texts) check(text);
}

// The fast reader declines any message with a member given twice, even one the general way
// accepts. These messages are therefore marked as left to the general way.
TEST(SnapshotReader, LeavesRepeatedMembersToTheGeneralWay) {
  const std::string inner = object_text(kBase).substr(1, object_text(kBase).size() - 2);
  const std::vector<std::string> repeated = {
      "{" + inner + R"(,"lat":1})",
      "{" + inner + R"(,"lat":"x"})",
      R"({"lat":"x",)" + inner + "}",
      R"({"type":"auth",)" + inner + "}",
      "{" + inner + R"(,"type":"auth"})",
      "{" + inner + R"(,"hr":null})",
  };
  RideSnapshotData out;
  for (const auto& text : repeated) {
    // The decline is asserted directly, because check alone would also pass if the fast way
    // declined for some other reason.
    EXPECT_FALSE(read_ride_snapshot(text, out)) << text;
    check(text, true);
  }
}

// After the full base message, a bare one must leave no trace of it in the buffer. Optional
// members go back to absent and defaulted members go back to 0.
TEST(SnapshotReader, AReusedBufferHoldsOnlyTheLatestMessage) {
  RideSnapshotData out;
  ASSERT_TRUE(read_ride_snapshot(object_text(kBase), out));
  const std::string bare =
      R"({"type":"ride_snapshot","route_id":"r","distance_m":0,"lat":0,"lng":0,"bearing":0,"v_mps":0,"power":0,)"
      R"("power_smoothed":0,"grade_pct":0,"state":"s"})";
  ASSERT_TRUE(read_ride_snapshot(bare, out));
  // bare is a valid message, so the general way returns a value and the dereference holds.
  expect_same(out, *general_way(bare), bare);
  EXPECT_EQ(out.seq, 0);
  EXPECT_FALSE(out.cadence.has_value());
  EXPECT_FALSE(out.elevation_gain_m.has_value());
  EXPECT_EQ(out.elevation_m, 0.0);
}

}  // namespace
}  // namespace korvane::live
