#include "common/url_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

TEST(UrlEncoding, QuoteAndQuotePlus) {
  const std::string text = "a b/c?d=e&f+g~h_i.j-k\xc3\xa9%";
  EXPECT_EQ(url::quote(text), "a%20b/c%3Fd%3De%26f%2Bg~h_i.j-k%C3%A9%25");
  EXPECT_EQ(url::quote("a b/c", ""), "a%20b%2Fc");
  EXPECT_EQ(url::quote("a/b:c", "/:"), "a/b:c");
  // Only ASCII characters can be made safe.
  EXPECT_EQ(url::quote("\xc3\xa9", "\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(url::quote(std::string("\x00\x7f", 2)), "%00%7F");
  EXPECT_EQ(url::quote_plus("a b/c?d=e&f+g~\xc3\xa9"), "a+b%2Fc%3Fd%3De%26f%2Bg~%C3%A9");
}

TEST(UrlEncoding, EncodeForm) {
  EXPECT_EQ(url::encode_form({{"a b", "c&d"}, {"e", "f=g/h"}, {"\xc3\xa9", ""}}), "a+b=c%26d&e=f%3Dg%2Fh&%C3%A9=");
  EXPECT_EQ(url::encode_form({}), "");
}

TEST(UrlEncoding, Unquote) {
  struct Case {
    const char* text;
    bool plus_as_space;
    std::string decoded;
  };
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
      {"%C3%a9", false, "\xc3\xa9"},
      {"%zz%4%", false, "%zz%4%"},
      {"%4g", false, "%4g"},
      {"%ff%00", false, std::string("\xff\x00", 2)},
      {"100%", true, "100%"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::unquote(c.text, c.plus_as_space), c.decoded) << c.text;
  }
}

TEST(UrlEncoding, ParseQuery) {
  const url::Params expected = {{"a", "1"}, {"b", ""},  {"c", ""},    {"d", "x=y"},
                                {"e f", "g h i"}, {"%zz", "%4"}, {"p", "+"}, {"a", "2"}};
  EXPECT_EQ(url::parse_query("a=1&b=&c&&d=x=y&e+f=g%20h+i&%zz=%4&p=%2B&a=2&"), expected);
  EXPECT_TRUE(url::parse_query("").empty());
  EXPECT_TRUE(url::parse_query("&&").empty());
  EXPECT_EQ(url::parse_query("=v"), (url::Params{{"", "v"}}));
  // Round trip through the form encoding.
  const url::Params form = {{"k y", "v&=+/\xc3\xa9"}, {"empty", ""}};
  EXPECT_EQ(url::parse_query(url::encode_form(form)), form);
}

TEST(UrlEncoding, ParseFormReadsWhatBrowsersWrite) {
  // A browser's encoding of the consent form: unreserved letters and "*" as they are, a
  // blank as "+", everything else as %XX.
  EXPECT_EQ(url::parse_form("state=eyJh.b-c_d&confirmation=Ab9*~&decision=connect"),
            (url::Params{{"state", "eyJh.b-c_d"}, {"confirmation", "Ab9*~"}, {"decision", "connect"}}));
  EXPECT_EQ(url::parse_form("n%C3%A9=a+b%2B%26%3D%00&empty="),
            (url::Params{{"n\xc3\xa9", std::string("a b+&=\0", 7)}, {"empty", ""}}));
  EXPECT_TRUE(url::parse_form("").empty());
  const url::Params form = {{"k y", "v&=+/\xc3\xa9"}, {"x", ""}};
  EXPECT_EQ(url::parse_form(url::encode_form(form)), form);
}

TEST(UrlEncoding, ParseFormRefusesAnythingLoose) {
  const url::FormLimits tight{.max_bytes = 32, .max_fields = 3};
  struct Case {
    std::string body;
    const char* problem;
  };
  const Case cases[] = {
      {"a=1&&b=2", "the form has an empty field"},
      {"a=1&", "the form has an empty field"},
      {"&a=1", "the form has an empty field"},
      {"a", "a field has no \"=\""},
      {"a=1&b", "a field has no \"=\""},
      {"=1", "a field has no name"},
      {"a=1=2", "a value holds a character that must be %-escaped"},
      {"a=x y", "a value holds a character that must be %-escaped"},
      {"a=<b>", "a value holds a character that must be %-escaped"},
      {"a/b=1", "a name holds a character that must be %-escaped"},
      {"a=%4", "a value holds a malformed %-escape"},
      {"a=%", "a value holds a malformed %-escape"},
      {"a=%zz", "a value holds a malformed %-escape"},
      {"%C3=1", "a name is not UTF-8"},
      {"a=%ff", "a value is not UTF-8"},
      {"a=%ED%A0%80", "a value is not UTF-8"},  // a surrogate
      {std::string("a=\xc3\xa9"), "a value holds a character that must be %-escaped"},
      {std::string("a=1\0", 4), "a value holds a character that must be %-escaped"},
      {"a=1&b=2&a=3", "the field \"a\" is given twice"},
      {"a%3D=1&a==2", "a value holds a character that must be %-escaped"},
      {"a=1&b=2&c=3&d=4", "the form has more than 3 fields"},
      {std::string(33, 'a'), "the form is longer than 32 bytes"},
  };
  for (const auto& c : cases) {
    try {
      const auto params = url::parse_form(c.body, tight);
      ADD_FAILURE() << c.body << " was read as " << params.size() << " fields";
    } catch (const url::FormError& error) {
      EXPECT_STREQ(error.what(), c.problem) << c.body;
    }
  }
  // Exactly at the limits passes.
  EXPECT_EQ(url::parse_form("a=1&b=2&c=" + std::string(22, 'x'), tight).size(), 3u);
  // The default limits: 8 KiB, 16 fields.
  EXPECT_NO_THROW(url::parse_form("a=" + std::string(8190, 'x')));
  EXPECT_THROW(url::parse_form("a=" + std::string(8191, 'x')), url::FormError);
}

}  // namespace
}  // namespace korvane
