/*
 * Checks the JSON writer: append_double writes one number and append_string escapes text. Beside
 * them stand the named layouts http, ws, log_line, pretty_ascii, file_store and analytics, along
 * with dump driven by Options. The layouts differ in spacing, indentation, key order and ASCII
 * escaping, and in whether NaN and infinities come out as null or as bare tokens. Invalid UTF-8 is
 * refused with std::invalid_argument in values and keys alike, and analytics cuts its text at
 * kAnalyticsMetadataLimit.
 */
#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

using json_text::NonFinite;
using json_text::Options;

std::string double_text(double value) {
  std::string out;
  json_text::append_double(out, value);
  return out;
}

// Each double gets the fewest digits that read back to the same value, and whole values keep ".0".
// Point form runs from 0.0001 up to 9999999999999998.0, while 1e-05 and 1e16 switch to an exponent
// with a sign and at least two digits.
TEST(JsonTextDouble, LayoutMatchesShortestRoundTripRepr) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {45.0, "45.0"},
      {-45.5, "-45.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {-2.5e-07, "-2.5e-07"},
      {123456.789, "123456.789"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {100.0, "100.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(double_text(c.value), c.text) << c.text;
  }
}

TEST(JsonTextDouble, NonFiniteIsRefusedByAppendDouble) {
  std::string out;
  // append_double throws on non-finite values, so each document layout must choose its own text
  // for them.
  EXPECT_THROW(json_text::append_double(out, std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
  EXPECT_THROW(json_text::append_double(out, std::numeric_limits<double>::infinity()), std::invalid_argument);
}

// uint64 max and int64 min are written exactly, and the integer 45 stays distinct from the float
// 45.0.
TEST(JsonTextNumbers, IntegersAreExactAtTheLimits) {
  const Json doc = Json::array({std::numeric_limits<std::uint64_t>::max(),
                                std::numeric_limits<std::int64_t>::min(), 0, -1, 45, 45.0});
  EXPECT_EQ(json_text::http(doc), "[18446744073709551615,-9223372036854775808,0,-1,45,45.0]");
}

TEST(JsonTextNumbers, NonFiniteAsNullOrTokens) {
  const Json doc = Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), 1.5});
  // http turns non-finite values into null, while ws and log_line write tokens; dump chooses by
  // Options::non_finite.
  EXPECT_EQ(json_text::http(doc), "[null,null,null,1.5]");
  EXPECT_EQ(json_text::ws(doc), "[NaN,Infinity,-Infinity,1.5]");
  EXPECT_EQ(json_text::log_line(doc), "[NaN, Infinity, -Infinity, 1.5]");
  EXPECT_EQ(json_text::dump(doc, Options{.non_finite = NonFinite::Null}), "[null,null,null,1.5]");
  EXPECT_EQ(json_text::dump(doc, Options{.non_finite = NonFinite::Tokens}), "[NaN,Infinity,-Infinity,1.5]");
}

TEST(JsonTextStrings, Escapes) {
  struct Case {
    std::string input;
    bool ascii;
    const char* text;
  };
  const Case cases[] = {
      {"plain", false, R"("plain")"},
      {"q\"b\\s/", false, R"("q\"b\\s/")"},
      {"\n\r\t\b\f", false, R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), false, R"("\u0000\u0001\u001f")"},
      {"\x7f", false, "\"\x7f\""},
      {"\x7f", true, "\"\x7f\""},
      {"caf\xc3\xa9", false, "\"caf\xc3\xa9\""},
      {"caf\xc3\xa9", true, R"("caf\u00e9")"},
      {"\xe2\x82\xac", true, R"("\u20ac")"},
      {"\xef\xbf\xbf", true, R"("\uffff")"},
      {"\xf0\x9f\x98\x80", true, R"("\ud83d\ude00")"},
      {"\xf0\x9f\x98\x80", false, "\"\xf0\x9f\x98\x80\""},
      {"\xf4\x8f\xbf\xbf", true, R"("\udbff\udfff")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json_text::append_string(out, c.input, c.ascii);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(JsonTextStrings, InvalidUtf8IsRefused) {
  const std::string invalid[] = {
      "\xc3",              // truncated
      "\xc3\x28",          // bad continuation
      "\x80",              // stray continuation
      "\xc0\xaf",          // overlong
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\xff",
  };
  // Each sequence is refused with and without ascii, and also when it sits in a member value or a
  // key.
  for (const auto& s : invalid) {
    for (bool ascii : {false, true}) {
      std::string out;
      EXPECT_THROW(json_text::append_string(out, s, ascii), std::invalid_argument);
    }
    EXPECT_THROW(json_text::http(Json{{"k", s}}), std::invalid_argument);
    EXPECT_THROW(json_text::http(Json{{s, 1}}), std::invalid_argument);
  }
}

TEST(JsonTextLayout, OneLineForms) {
  // Member order from the text is kept, so only sort_keys reorders, nested objects included.
  // log_line adds one space after each colon and comma.
  const Json doc = Json::parse(R"({"b":[1,{"y":true,"x":null}],"a":"t","e":{},"f":[]})");
  EXPECT_EQ(json_text::http(doc), R"({"b":[1,{"y":true,"x":null}],"a":"t","e":{},"f":[]})");
  EXPECT_EQ(json_text::log_line(doc), R"({"b": [1, {"y": true, "x": null}], "a": "t", "e": {}, "f": []})");
  EXPECT_EQ(json_text::dump(doc, Options{.sort_keys = true}),
            R"({"a":"t","b":[1,{"x":null,"y":true}],"e":{},"f":[]})");
}

TEST(JsonTextLayout, IndentedForms) {
  const Json doc = Json::parse(R"({"b":[1,{"y":true,"x":{}}],"a":[],"c":{"z":[[]]}})");
  // Nesting indents by two spaces per level, and empty containers stay on one line.
  EXPECT_EQ(json_text::pretty_ascii(doc),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"y\": true,\n"
            "      \"x\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"a\": [],\n"
            "  \"c\": {\n"
            "    \"z\": [\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
  // Indent 0 still breaks lines but adds no leading spaces.
  EXPECT_EQ(json_text::dump(doc, Options{.indent = 0}),
            "{\n\"b\": [\n1,\n{\n\"y\": true,\n\"x\": {}\n}\n],\n\"a\": [],\n\"c\": {\n\"z\": [\n[]\n]\n}\n}");
  // A bare empty container or scalar gives no line break at all.
  EXPECT_EQ(json_text::pretty_ascii(Json::object()), "{}");
  EXPECT_EQ(json_text::pretty_ascii(Json::array()), "[]");
  EXPECT_EQ(json_text::pretty_ascii(Json("x")), "\"x\"");
}

TEST(JsonTextLayout, FileStoreSortsEveryLevelAndEscapes) {
  // file_store sorts keys, indents by two and escapes to ASCII.
  EXPECT_EQ(json_text::file_store(Json{{"b", 1}, {"a", "\xc3\xa9"}}), "{\n  \"a\": \"\\u00e9\",\n  \"b\": 1\n}");

  // The sort also reaches an object inside an array and the object nested inside that.
  const Json doc = Json::parse(R"({"z":[{"d":1,"c":{"n":2,"m":1}}],"\u00e9":0,"Z":1,"a":2})");
  // Byte order: "Z" < "a" < "z" < "\u00e9" (0xc3 after every ASCII byte).
  EXPECT_EQ(json_text::file_store(doc),
            "{\n"
            "  \"Z\": 1,\n"
            "  \"a\": 2,\n"
            "  \"z\": [\n"
            "    {\n"
            "      \"c\": {\n"
            "        \"m\": 1,\n"
            "        \"n\": 2\n"
            "      },\n"
            "      \"d\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"\\u00e9\": 0\n"
            "}");
}

TEST(JsonTextLayout, AnalyticsIsSortedCompactAsciiAndCut) {
  const Json small = {{"b", std::numeric_limits<double>::quiet_NaN()}, {"a", {{"y", "\xc3\xa9"}, {"x", 1.0}}}};
  // analytics sorts keys, leaves out spaces, escapes to ASCII and writes NaN as a token.
  EXPECT_EQ(json_text::analytics(small), R"({"a":{"x":1.0,"y":"\u00e9"},"b":NaN})");

  // The framing {"k":" and "} takes 8 characters, so this output is exactly the limit and nothing
  // is cut.
  const Json exact = {{"k", std::string(json_text::kAnalyticsMetadataLimit - 8, 'x')}};
  EXPECT_EQ(json_text::analytics(exact).size(), json_text::kAnalyticsMetadataLimit);
  EXPECT_EQ(json_text::analytics(exact).back(), '}');

  // The cut counts characters of the escaped text and may split an escape.
  std::string letters;
  // Each two-byte character escapes to six characters in the output.
  for (int i = 0; i < 5000; ++i) letters += "\xc3\xa9";
  const auto cut = json_text::analytics(Json{{"k", letters}});
  ASSERT_EQ(cut.size(), json_text::kAnalyticsMetadataLimit);
  EXPECT_EQ(cut.substr(0, 12), R"({"k":"\u00e9)");
  EXPECT_EQ(cut.substr(cut.size() - 8), R"(\u00e9\u)");
}

}  // namespace
}  // namespace korvane
