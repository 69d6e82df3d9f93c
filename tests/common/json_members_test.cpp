// The one reader of JSON members: each rule for absence, and the typed readers.
#include "common/json_members.hpp"

#include "common/json_read.hpp"

#include <gtest/gtest.h>

namespace korvane::json_member {
namespace {

// Shared by both tests: one member for each case the readers must tell apart, including "big" at
// 18446744073709551615, "huge" at 1e19 and a bare NaN token, which json_read accepts.
const Json kDocument = json_read::parse(
    R"({"text": "x", "empty": "", "null": null, "int": 42, "big": 18446744073709551615, "float": -7.9,
        "huge": 1e19, "nan": NaN, "yes": true, "list": [1]})");

TEST(JsonMembers, EachRuleSaysWhatIsAbsent) {
  // Each row gives a member, a rule and whether find returns it. "null" is found only under
  // Missing, "empty" is lost only under Blank, and Blank still finds the non-string "int".
  const struct {
    std::string name;
    Absent rule;
    bool found;
  } cases[] = {
      {"text", Absent::Missing, true},       {"missing", Absent::Missing, false},
      {"null", Absent::Missing, true},       {"null", Absent::MissingOrNull, false},
      {"empty", Absent::MissingOrNull, true}, {"empty", Absent::Blank, false},
      {"null", Absent::Blank, false},        {"int", Absent::Blank, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find(kDocument, c.name, c.rule) != nullptr, c.found) << c.name << " " << static_cast<int>(c.rule);
  }
  // A list gives no member even for a name that reads as an index.
  EXPECT_EQ(find(Json::array({1}), "0", Absent::Missing), nullptr) << "a list has no members";
  EXPECT_EQ(value_or_null(kDocument, "int"), 42);
  EXPECT_EQ(value_or_null(kDocument, "missing"), nullptr);
  // A document that is not an object gives null too, not a failure.
  EXPECT_EQ(value_or_null(Json("text"), "int"), nullptr);
}

// text refuses other types, and as_text writes numbers and booleans but refuses lists. integer
// truncates a float, and gives none for values as large as 1e19, for NaN and for booleans.
TEST(JsonMembers, TypedReadersGiveNoneForAnotherType) {
  EXPECT_EQ(text(kDocument, "text", Absent::Blank), "x");
  EXPECT_EQ(text(kDocument, "empty", Absent::Missing), "");
  EXPECT_EQ(text(kDocument, "empty", Absent::Blank), std::nullopt);
  EXPECT_EQ(text(kDocument, "int", Absent::Missing), std::nullopt);

  EXPECT_EQ(as_text(kDocument, "int", Absent::Missing), "42");
  EXPECT_EQ(as_text(kDocument, "big", Absent::Missing), "18446744073709551615") << "every digit kept";
  EXPECT_EQ(as_text(kDocument, "yes", Absent::Missing), "true");
  EXPECT_EQ(as_text(kDocument, "list", Absent::Missing), std::nullopt);

  EXPECT_EQ(number(kDocument, "int", Absent::Missing), 42.0);
  EXPECT_EQ(number(kDocument, "text", Absent::Missing), std::nullopt);

  EXPECT_EQ(integer(kDocument, "int", Absent::Missing), 42);
  EXPECT_EQ(integer(kDocument, "float", Absent::Missing), -7) << "truncated toward zero";
  EXPECT_EQ(integer(kDocument, "big", Absent::Missing), std::nullopt) << "beyond 64 bits";
  EXPECT_EQ(integer(kDocument, "huge", Absent::Missing), std::nullopt);
  EXPECT_EQ(integer(kDocument, "nan", Absent::Missing), std::nullopt);
  EXPECT_EQ(integer(kDocument, "yes", Absent::Missing), std::nullopt);
}

}  // namespace
}  // namespace korvane::json_member
