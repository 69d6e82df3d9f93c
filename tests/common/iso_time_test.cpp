/*
 * Checks conversion between UTC time points with microsecond resolution and text. One fixed set of
 * instants must format to an ISO form, with or without a "+00:00" suffix, and to a database form,
 * and each form must parse back to the same instant. `parse_db` is strict about its layout and
 * accepts no offset. `parse` also accepts the ISO basic form, dates without a time, comma
 * fractions and zone suffixes. It keeps the wall-clock time and the offset apart, and `utc()`
 * combines them into one instant.
 */
#include "common/iso_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace korvane {
namespace {

using namespace std::chrono;

// Builds the instant from calendar fields plus a microsecond count; each caller passes a valid
// date, so the calendar arithmetic here needs no check.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long micros = 0) {
  return UtcTime(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         Microseconds(micros);
}

TEST(IsoTimeFormat, IsoAndDatabaseForms) {
  struct Case {
    UtcTime t;
    const char* iso;
    const char* iso_offset;
    const char* db;
  };
  // The ISO forms drop the fraction when the microseconds are zero, but the database form always
  // has six digits. The 1969 case lies before the epoch, and year 5 must come out zero-padded to
  // four digits.
  const Case cases[] = {
      {at(2024, 5, 1, 7, 8, 9), "2024-05-01T07:08:09", "2024-05-01T07:08:09+00:00", "2024-05-01 07:08:09.000000"},
      {at(2024, 5, 1, 7, 8, 9, 123), "2024-05-01T07:08:09.000123", "2024-05-01T07:08:09.000123+00:00",
       "2024-05-01 07:08:09.000123"},
      {at(2024, 12, 31, 23, 59, 59, 999999), "2024-12-31T23:59:59.999999", "2024-12-31T23:59:59.999999+00:00",
       "2024-12-31 23:59:59.999999"},
      {at(1969, 12, 31, 23, 59, 59, 500000), "1969-12-31T23:59:59.500000", "1969-12-31T23:59:59.500000+00:00",
       "1969-12-31 23:59:59.500000"},
      {at(2024, 2, 29, 0, 0, 0), "2024-02-29T00:00:00", "2024-02-29T00:00:00+00:00", "2024-02-29 00:00:00.000000"},
      {at(5, 1, 2, 3, 4, 5), "0005-01-02T03:04:05", "0005-01-02T03:04:05+00:00", "0005-01-02 03:04:05.000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_time::format(c.t, false), c.iso);
    EXPECT_EQ(iso_time::format(c.t, true), c.iso_offset);
    EXPECT_EQ(iso_time::format_db(c.t), c.db);
    EXPECT_EQ(iso_time::parse_db(c.db), c.t) << c.db;
    const auto parsed = iso_time::parse(c.iso_offset);
    ASSERT_TRUE(parsed.has_value()) << c.iso_offset;
    EXPECT_EQ(parsed->utc(), c.t);
  }
}

TEST(IsoTimeFormat, NowHasMicrosecondsAndRoundTrips) {
  // Truncates to microseconds first, so the comparison with now() is made at the same resolution.
  const auto before = time_point_cast<Microseconds>(system_clock::now());
  const auto t = iso_time::now();
  EXPECT_GE(t, before);
  EXPECT_EQ(iso_time::parse_db(iso_time::format_db(t)), t);
}

TEST(IsoTimeParseDb, AcceptedAndRefusedForms) {
  struct Case {
    const char* text;
    std::optional<UtcTime> expected;
  };
  // A fraction of one to six digits is read as tenths downward, so ".1" is 100000 microseconds. A
  // seventh digit, a bare dot, an offset, a day or leap day that does not exist, year 0 and a
  // leading space are all refused.
  const Case cases[] = {
      {"2024-05-01 07:08:09", at(2024, 5, 1, 7, 8, 9)},
      {"2024-05-01 07:08:09.1", at(2024, 5, 1, 7, 8, 9, 100000)},
      {"2024-05-01 07:08:09.123456", at(2024, 5, 1, 7, 8, 9, 123456)},
      {"2024-05-01T07:08:09.000120", at(2024, 5, 1, 7, 8, 9, 120)},
      {"2024-05-01 07:08:09.1234567", std::nullopt},
      {"2024-05-01 07:08:09.", std::nullopt},
      {"2024-05-01 07:08", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01 07:08:09+00:00", std::nullopt},
      {"2024-02-30 07:08:09", std::nullopt},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt},
      {"2024-05-01 07:60:00", std::nullopt},
      {"2024-05-01 07:08:60", std::nullopt},
      {"0000-01-01 00:00:00", std::nullopt},
      {"2024-5-01 07:08:09", std::nullopt},
      {" 2024-05-01 07:08:09", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_time::parse_db(c.text), c.expected) << c.text;
  }
}

TEST(IsoTimeParse, ClientAndStravaForms) {
  struct Case {
    const char* text;
    UtcTime local;
    std::optional<int> offset_minutes;
  };
  // A missing suffix gives no offset, while "Z" gives 0. "+05:30" gives 330, "-0800" gives -480
  // and "-02" gives -120. Fraction digits past the sixth are cut off, not rounded: ".1234567"
  // keeps 123456.
  const Case cases[] = {
      {"2024-05-01", at(2024, 5, 1, 0, 0, 0), std::nullopt},
      {"20240501", at(2024, 5, 1, 0, 0, 0), std::nullopt},
      {"2024-05-01T07:08", at(2024, 5, 1, 7, 8, 0), std::nullopt},
      {"2024-05-01T07", at(2024, 5, 1, 7, 0, 0), std::nullopt},
      {"2024-05-01 07:08:09", at(2024, 5, 1, 7, 8, 9), std::nullopt},
      {"2024-05-01T07:08:09Z", at(2024, 5, 1, 7, 8, 9), 0},
      {"2024-05-01T07:08:09.5Z", at(2024, 5, 1, 7, 8, 9, 500000), 0},
      {"2024-05-01T07:08:09,25", at(2024, 5, 1, 7, 8, 9, 250000), std::nullopt},
      {"2024-05-01T07:08:09.1234567+05:30", at(2024, 5, 1, 7, 8, 9, 123456), 330},
      {"2024-05-01T07:08:09-0800", at(2024, 5, 1, 7, 8, 9), -480},
      {"2024-05-01T07:08-02", at(2024, 5, 1, 7, 8, 0), -120},
      {"2024-05-01T070809+00:00", at(2024, 5, 1, 7, 8, 9), 0},
  };
  for (const auto& c : cases) {
    const auto parsed = iso_time::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->local, c.local) << c.text;
    EXPECT_EQ(parsed->offset_minutes, c.offset_minutes) << c.text;
  }
}

TEST(IsoTimeParse, UtcAppliesTheOffset) {
  // utc() subtracts the offset: 07:08:09 minus 5:30 is 01:38:09. 20:00 at -05:00 becomes 01:00 the
  // next day, crossing into the next year. A time with no offset is taken as UTC already.
  EXPECT_EQ(iso_time::parse("2024-05-01T07:08:09+05:30")->utc(), at(2024, 5, 1, 1, 38, 9));
  EXPECT_EQ(iso_time::parse("2024-12-31T20:00:00-05:00")->utc(), at(2025, 1, 1, 1, 0, 0));
  EXPECT_EQ(iso_time::parse("2024-05-01T07:08:09")->utc(), at(2024, 5, 1, 7, 8, 9));
}

TEST(IsoTimeParse, RefusedForms) {
  // A one-digit hour, an hour-only offset of one digit, an offset hour of 24 or minute of 60, and
  // a mix of basic and extended separators are all refused. So is any trailing text, even after
  // "Z" or a single space.
  const char* bad[] = {
      "",
      "2024",
      "2024-05",
      "2024-05-01T",
      "2024-05-01X07:08:09",
      "2024-05-01T7:08:09",
      "2024-05-01T07:08:09.",
      "2024-05-01T07:08:09Zjunk",
      "2024-05-01T07:08:09+5",
      "2024-05-01T07:08:09+24:00",
      "2024-05-01T07:08:09+05:60",
      "2024-05-01T0708:09",
      "2024-0501",
      "2024-13-01",
      "2024-02-30T00:00:00",
      "2024-05-01T25:00:00",
      "2024-05-01T07:08:61",
      "0000-01-01",
      "2024-05-01 07:08:09 ",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(iso_time::parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace korvane
