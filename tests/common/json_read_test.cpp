/*
 * Checks the JSON reader. parse builds a Json document, try_parse gives an empty optional where
 * parse throws ParseError, and read streams typed events into a json_read::Events consumer that
 * may stop early. The cases cover the tokens NaN, Infinity, Inf and -Infinity, and their refusal
 * when a fraction or exponent follows. Numbers are checked for correct rounding against
 * std::strtod and for the choice between signed, unsigned and float storage. Repeated keys keep
 * the last value at the first key's position, malformed text is refused, and nesting stops at
 * kMaxDepth. Writing back through json_text shows what text each number and each member order
 * keeps.
 */
#include "common/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace korvane {
namespace {

using json_read::ParseError;

// Non-finite tokens are stored as floats, also inside arrays, and the ws writer gives them back as
// the same tokens.
TEST(JsonRead, NonFiniteNumbers) {
  const Json doc = json_read::parse(R"({"a": NaN, "b": Infinity, "c": -Infinity, "d": [NaN]})");
  ASSERT_TRUE(doc["a"].is_number_float());
  EXPECT_TRUE(std::isnan(doc["a"].get<double>()));
  EXPECT_EQ(doc["b"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(doc["c"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(doc["d"][0].get<double>()));
  EXPECT_EQ(json_text::ws(doc), R"({"a":NaN,"b":Infinity,"c":-Infinity,"d":[NaN]})");
}

// RapidJSON goes on to read a fraction or an exponent after NaN and Infinity, giving a wrong
// number or reading before its digit buffer ("Infe38", found by fuzzing): such a token is
// refused whatever follows it.
TEST(JsonRead, NonFiniteTokensTakeNoFractionOrExponent) {
  // Each text puts a fraction or exponent right after a non-finite token, at the root, in an array
  // or as a member value; every one must throw.
  for (const std::string text : {"Infe38", "Inf.5", "-Infinity.0", "NaNe1", "[1,NaNE-2]", R"({"a":Infinitye308})",
                                 "Inf.5e3", "-NaN.0"}) {
    EXPECT_THROW(json_read::parse(text), ParseError) << text;
  }
  // Letters inside strings are not tokens.
  EXPECT_EQ(json_read::parse(R"(["Infe38","NaN.5"])"), Json::array({"Infe38", "NaN.5"}));
  // Both spellings are read, and index 1 holds -Inf, so it must come out infinite.
  EXPECT_TRUE(std::isinf(json_read::parse("[Infinity,-Inf]")[1].get<double>()));
}

// Long and extreme numbers are converted correctly rounded (RapidJSON's own conversion read
// out of bounds on "7.75777757777333332e-332", found by fuzzing); values beyond double's
// range become zero or infinity with their sign.
TEST(JsonRead, LongAndExtremeNumbersAreConvertedCorrectlyRounded) {
  // strtod serves as the rounding reference and each result must match it bit for bit.
  // 9007199254740993 lies exactly halfway between the doubles 9007199254740992 and
  // 9007199254740994, so the lone 1 far after the point must tip the result up to ...994. The
  // 30-digit integer exceeds 64 bits, so it must become a float.
  for (const char* text : {"7.75777757777333332e-332", "4e-322", "2.2250738585072011e-308", "0.1000000000000000055511151231257827",
                           "123456789012345678901234567890", "1.7976931348623157e308", "-5e-324",
                           "0.000000000000000000000000000000000000000000000000000000000000000000000000000000001e-3",
                           "9007199254740993.000000000000000000000000000000000000000001"}) {
    const Json value = json_read::parse(text);
    ASSERT_TRUE(value.is_number_float()) << text;
    EXPECT_EQ(value.get<double>(), std::strtod(text, nullptr)) << text;
  }
  // 1e-400 is below the smallest subnormal, about 4.9e-324, so it rounds to zero and keeps its
  // sign. 1.9e308 is above the largest double, about 1.8e308, so it becomes infinity.
  EXPECT_EQ(json_read::parse("1e-400").get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(json_read::parse("-1e-400").get<double>()));
  EXPECT_EQ(json_read::parse("1.9e308").get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(json_read::parse("-0.5e309").get<double>(), -std::numeric_limits<double>::infinity());
  // The int64 minimum still reads as an integer while one below it becomes a float. Likewise the
  // uint64 maximum stays unsigned and one above it becomes a float.
  EXPECT_EQ(json_read::parse("[-9223372036854775808]")[0].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(json_read::parse("-9223372036854775809").is_number_float());
  EXPECT_EQ(json_read::parse("18446744073709551615").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(json_read::parse("18446744073709551616").is_number_float());
  // -0 without a point stays an integer, while -0.0 is a float that keeps its negative sign.
  EXPECT_TRUE(json_read::parse("-0").is_number_integer());
  EXPECT_TRUE(std::signbit(json_read::parse("-0.0").get<double>()));
}

// A double cannot hold 9007199254740993 (2^53 + 1), so an exact read shows integers keep every
// digit. Values that fit int64 are stored signed even when positive; only those above int64's
// maximum, like 9223372036854775808, are unsigned. The largest double is written back with an
// explicit + in its exponent.
TEST(JsonRead, NumberTypesAndExactIntegers) {
  const Json doc = json_read::parse(
      "[9007199254740993, 18446744073709551615, 9223372036854775807, 9223372036854775808,"
      " -9223372036854775808, 0, -1, 4294967295, 45.0, 1e-05, 0.1, 1.7976931348623157e308]");
  EXPECT_TRUE(doc[0].is_number_integer() && !doc[0].is_number_unsigned());
  EXPECT_EQ(doc[0].get<std::int64_t>(), 9007199254740993);
  EXPECT_TRUE(doc[1].is_number_unsigned());
  EXPECT_EQ(doc[1].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(doc[2].is_number_unsigned());
  EXPECT_EQ(doc[2].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(doc[3].is_number_unsigned());
  EXPECT_EQ(doc[3].get<std::uint64_t>(), 9223372036854775808ULL);
  EXPECT_EQ(doc[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(doc[5].is_number_unsigned());
  EXPECT_EQ(doc[6].get<std::int64_t>(), -1);
  EXPECT_FALSE(doc[7].is_number_unsigned());
  EXPECT_EQ(doc[7].get<std::int64_t>(), 4294967295);
  // From index 8 on, each entry has a point or an exponent, so each is a float even when whole,
  // like 45.0.
  for (std::size_t i = 8; i < doc.size(); ++i) EXPECT_TRUE(doc[i].is_number_float()) << i;
  // Written back, every number keeps its text.
  EXPECT_EQ(json_text::http(doc),
            "[9007199254740993,18446744073709551615,9223372036854775807,9223372036854775808,"
            "-9223372036854775808,0,-1,4294967295,45.0,1e-05,0.1,1.7976931348623157e+308]");
}

TEST(JsonRead, StringsAndScalarsAtTheRoot) {
  EXPECT_EQ(json_read::parse(R"("caf\u00e9 \ud83d\ude00")").get<std::string>(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(json_read::parse("\"caf\xc3\xa9\"").get<std::string>(), "caf\xc3\xa9");
  EXPECT_EQ(json_read::parse(R"("a\u0000b")").get<std::string>(), std::string("a\0b", 3));
  // Any value may stand at the root, with whitespace around it.
  EXPECT_TRUE(json_read::parse(" null ").is_null());
  EXPECT_EQ(json_read::parse("true"), Json(true));
  EXPECT_EQ(json_read::parse("12"), Json(12));
}

TEST(JsonRead, MemberOrderAndRepeatedKeys) {
  // The second "m" replaces the first whole object rather than merging into it, so only "k"
  // survives.
  const Json doc = json_read::parse(R"({"z": 1, "a": 2, "m": {"y": 1, "x": 2}, "a": 3, "m": {"k": 0}})");
  EXPECT_EQ(json_text::http(doc), R"({"z":1,"a":3,"m":{"k":0}})");

  // Large objects take another path to find repeated keys; the result is the same.
  std::string text = "{";
  // Each repeated key below takes a value of another type than its first. The result must hold 101
  // members: k0 to k99 plus "new".
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("k5": "last", "k70": [1], "k0": {"n": null}, "new": true})";
  const Json big = json_read::parse(text);
  ASSERT_EQ(big.size(), 101u);
  // Iteration shows k0 still first but holding its replaced value, and "new", the only fresh key,
  // last.
  auto it = big.begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(it.value(), Json({{"n", nullptr}}));
  EXPECT_EQ((++it).key(), "k1");
  EXPECT_EQ(big["k5"], Json("last"));
  EXPECT_EQ(big["k70"], Json::array({1}));
  EXPECT_EQ(big["k99"], Json(99));
  EXPECT_EQ((--big.end()).key(), "new");
}

TEST(JsonRead, MalformedTextIsRefused) {
  // Refused are trailing text or a zero byte after a value, single quotes, trailing commas,
  // leading zeros and lowercase nan. So are a raw tab in a string, invalid UTF-8 in values and
  // keys, and unpaired surrogate escapes. The explicit lengths keep the zero bytes inside the
  // text.
  const std::string bad[] = {
      "",
      "   ",
      "{\"a\": 1} x",
      "[1] [2]",
      "{\"a\": 1}}",
      std::string("[1]\0", 4),
      std::string("[1]\0garbage", 11),
      "{'a': 1}",
      "[1,]",
      "{\"a\" 1}",
      "[01]",
      "[nan]",
      "\"unterminated",
      "\"tab\there\"",
      "\"\xc3\"",             // truncated sequence
      "\"\xc0\xaf\"",         // overlong
      "\"\xed\xa0\x80\"",     // surrogate encoded directly
      "\"\xff\"",
      "{\"\xe9\": 1}",        // Latin-1 in a key
      R"("\ud800")",         // unpaired surrogate escapes
      R"("\udc00")",
      R"({"\udfff": 1})",
      R"("\ud800\u0041")",
  };
  // Both entry points must refuse each text, so try_parse reports the same faults as parse.
  for (const auto& text : bad) {
    EXPECT_THROW(json_read::parse(text), ParseError) << text;
    EXPECT_FALSE(json_read::try_parse(text).has_value()) << text;
  }
}

TEST(JsonRead, NestingDepthIsBounded) {
  // Builds depth opening brackets followed by as many closing ones; depth 2 gives "[[]]".
  const auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  // Exactly kMaxDepth levels are accepted and one more is refused; a far deeper text is refused
  // the same way.
  EXPECT_NO_THROW(json_read::parse(nested(json_read::kMaxDepth, '[', ']')));
  EXPECT_THROW(json_read::parse(nested(json_read::kMaxDepth + 1, '[', ']')), ParseError);
  EXPECT_THROW(json_read::parse(nested(100000, '[', ']')), ParseError);

  std::string objects;
  // The loop runs kMaxDepth + 1 times, so the objects nest one level past the bound.
  for (int i = 0; i <= json_read::kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(static_cast<std::size_t>(json_read::kMaxDepth) + 1, '}');
  EXPECT_THROW(json_read::parse(objects), ParseError);
}

TEST(JsonRead, TryParseGivesTheDocument) {
  const auto doc = json_read::try_parse(R"({"a": [1, 2.5, "x"]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(json_text::http(*doc), R"({"a":[1,2.5,"x"]})");
}

// Writes each event as a short token, and stops at the key named `stop_at` when given.
class EventLog final : public json_read::Events {
 public:
  explicit EventLog(std::string stop_at = "") : stop_at_(std::move(stop_at)) {}
  std::string log;

  bool null() override { return put("null"); }
  bool boolean(bool b) override { return put(b ? "true" : "false"); }
  bool integer(std::int64_t i) override { return put("i:" + std::to_string(i)); }
  bool unsigned_integer(std::uint64_t u) override { return put("u:" + std::to_string(u)); }
  // to_string writes six decimals, so 1.5 logs as d:1.500000.
  bool number(double d) override { return put(std::isnan(d) ? "d:nan" : "d:" + std::to_string(d)); }
  bool text(std::string_view s) override { return put("s:" + std::string(s)); }
  // A false return tells read to stop; put runs first, so the stopping key is still logged.
  bool key(std::string_view k) override { return put("k:" + std::string(k)) && k != stop_at_; }
  bool start_object() override { return put("{"); }
  bool end_object() override { return put("}"); }
  bool start_array() override { return put("["); }
  bool end_array() override { return put("]"); }

 private:
  bool put(const std::string& token) {
    // Tokens are joined by single spaces, with none before the first.
    log += log.empty() ? token : " " + token;
    return true;
  }
  std::string stop_at_;
};

TEST(JsonRead, EventsComeTypedInTextOrder) {
  EventLog events;
  // Events follow the text as written: the repeated key a is reported twice, integers arrive as i
  // or u by range, and the escaped string arrives decoded.
  const auto outcome = json_read::read(
      R"({"a":[1,-2,18446744073709551615,1.5,NaN,null,true],"b":{"c":"\u00e9"},"a":false})", events);
  EXPECT_EQ(outcome, json_read::ReadOutcome::Complete);
  EXPECT_EQ(events.log,
            "{ k:a [ i:1 i:-2 u:18446744073709551615 d:1.500000 d:nan null true ] k:b { k:c s:\xc3\xa9 } k:a false }");
}

TEST(JsonRead, AConsumerCanStopAndErrorsStayTheSame) {
  EventLog stopping("b");
  // The consumer refuses at key b, so b's value and everything after it go unreported.
  EXPECT_EQ(json_read::read(R"({"a":1,"b":2,"c":3})", stopping), json_read::ReadOutcome::Stopped);
  EXPECT_EQ(stopping.log, "{ k:a i:1 k:b");
  // Stopping before a fault hides it; the same faults as parse are thrown otherwise.
  EventLog early("a");
  // Stopping at the first key ends reading before the trailing comma and the missing close are
  // met, so no ParseError comes.
  EXPECT_EQ(json_read::read(R"({"a":1,)", early), json_read::ReadOutcome::Stopped);
  for (const char* broken : {R"({"a":1,)", R"({"a":Inf.5})", R"({"a":"\udc00"})", "[1] 2"}) {
    EventLog events;
    EXPECT_THROW(json_read::read(broken, events), ParseError) << broken;
    EXPECT_THROW(json_read::parse(broken), ParseError) << broken;
  }
  EventLog deep;
  // read keeps the same depth bound as parse.
  EXPECT_THROW(json_read::read(std::string(json_read::kMaxDepth + 1, '[') + std::string(json_read::kMaxDepth + 1, ']'),
                               deep),
               ParseError);
}

}  // namespace
}  // namespace korvane
