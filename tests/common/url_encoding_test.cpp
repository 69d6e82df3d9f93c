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

}  // namespace
}  // namespace korvane
