#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

TEST(Text, Utf8Validity) {
  const std::string valid[] = {"", "ascii", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
                               std::string("\x00", 1)};
  for (const auto& s : valid) EXPECT_TRUE(text::is_valid_utf8(s)) << s;
  const std::string invalid[] = {"\xc3", "\xc3\x28", "\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                                 "\xf4\x90\x80\x80", "\xff", "ok\xf0\x9f\x98"};
  for (const auto& s : invalid) EXPECT_FALSE(text::is_valid_utf8(s)) << s;
}

TEST(Text, LengthAndTruncateCountCodePoints) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(text::length(s), 5u);
  EXPECT_EQ(text::length(""), 0u);
  struct Case {
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a\xc3\xa9"},
      {3, "a\xc3\xa9\xe2\x82\xac"},
      {4, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {5, s},
      {64, s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::truncate(s, c.max), c.expected) << c.max;
  }
}

TEST(Text, StripLikePythonStrStrip) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \x1c\x1d\x1e\x1f", "x"},
      {"\xc2\x85\xc2\xa0name\xe3\x80\x80", "name"},
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9fx", "x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                          // nor is the BOM
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},
      {"\xc2 a", "\xc2 a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::strip(c.input), c.expected) << c.input;
  }
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(text::to_lower_ascii("MiXeD 123 \xc3\x89"), "mixed 123 \xc3\x89");
  EXPECT_EQ(text::to_upper_ascii("warn \xc3\xa9"), "WARN \xc3\xa9");
  EXPECT_TRUE(text::iequals_ascii("Bearer", "bEARER"));
  EXPECT_FALSE(text::iequals_ascii("Bearer", "Bearer "));
  EXPECT_FALSE(text::iequals_ascii("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
}  // namespace korvane
