#include "db/postgres/statement_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace korvane::db::postgres {
namespace {

TEST(PostgresStatementTextTest, NumbersParametersInOrderOfFirstAppearance) {
  struct Case {
    std::string sql;
    std::string text;
    int parameters;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1", 0},
      {"SELECT * FROM t WHERE a = ? AND b = ?", "SELECT * FROM t WHERE a = $1 AND b = $2", 2},
      // A name used twice is one parameter; "?" and names share the numbering.
      {"UPDATE t SET a = :a, b = ? WHERE c = :c OR d = :a", "UPDATE t SET a = $1, b = $2 WHERE c = $3 OR d = $1", 3},
      // Casts, literals, quoted names and comments are left alone.
      {"SELECT ?::text, 'a?:b', \"c?:d\" -- ? :x\nFROM t /* ? /* :y */ ? */ WHERE x = :x",
       "SELECT $1::text, 'a?:b', \"c?:d\" -- ? :x\nFROM t /* ? /* :y */ ? */ WHERE x = $2", 2},
      {"SELECT 'it''s ?', E'\\'?', ?", "SELECT 'it''s ?', E'\\'?', $1", 1},
      {"SELECT $$ ? :a $$, $tag$ ? $tag$, ?", "SELECT $$ ? :a $$, $tag$ ? $tag$, $1", 1},
      {"SELECT a[1:2], :b", "SELECT a[1:2], $1", 1},
      // Text already written for PostgreSQL passes through.
      {"SELECT $2, $1, $2", "SELECT $2, $1, $2", 2},
      {"SELECT col$1 FROM t WHERE x = ?", "SELECT col$1 FROM t WHERE x = $1", 1},
  };
  for (const auto& c : cases) {
    const TranslatedStatement translated = translate_placeholders(c.sql);
    EXPECT_EQ(translated.text, c.text) << c.sql;
    EXPECT_EQ(translated.parameters, c.parameters) << c.sql;
  }
  for (const char* bad : {"SELECT $1, ?", "SELECT :a, $1", "SELECT ?1"}) {
    EXPECT_THROW(translate_placeholders(bad), std::logic_error) << bad;
  }
}

TEST(PostgresStatementTextTest, DoublesInTheirShortestExactText) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {-0.0, "-0"},
      {45.0, "45"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(double_text(c.value), c.text);
}

TEST(PostgresStatementTextTest, TextParametersAndTheirRefusal) {
  const Value values[] = {Value(), Value(std::int64_t{-9}), Value(2.5), Value("a'b")};
  const TextParameters text(values);
  ASSERT_EQ(text.size(), 4);
  EXPECT_EQ(text.values()[0], nullptr);
  EXPECT_STREQ(text.values()[1], "-9");
  EXPECT_STREQ(text.values()[2], "2.5");
  EXPECT_STREQ(text.values()[3], "a'b");

  const Value with_nul[] = {Value(1), Value(std::string("a\0b", 3))};
  try {
    TextParameters refused(with_nul);
    ADD_FAILURE() << "a NUL character was accepted";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.sqlstate(), "22021");
    EXPECT_NE(std::string(error.what()).find("parameter 2 holds a NUL character"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane::db::postgres
