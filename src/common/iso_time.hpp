// Date-time text forms. All times are UTC with microsecond resolution.
//  - ISO 8601 extended form: "2024-05-01T07:08:09" plus ".123456" only when the
//    microseconds are non-zero, plus "+00:00" for values made now (with_offset).
//  - Database form: "2024-05-01 07:08:09.123456" (written always with six digits; read
//    with or without the fraction, as rows filled by CURRENT_TIMESTAMP have none).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

using Microseconds = std::chrono::microseconds;
using UtcTime = std::chrono::sys_time<Microseconds>;

namespace iso_time {

UtcTime now();

std::string format(UtcTime t, bool with_offset);  // ISO 8601, "+00:00" when with_offset
// The same into `out` (replacing its text, keeping its capacity).
void format_to(std::string& out, UtcTime t, bool with_offset);
std::string format_db(UtcTime t);                 // "YYYY-MM-DD HH:MM:SS.ffffff"
std::optional<UtcTime> parse_db(std::string_view text);

// An ISO 8601 text as clients and Strava send it: date, "T" or " ", time to the second or
// minute, optional fraction (1-6 digits, more are truncated), optional "Z" or "±hh:mm" /
// "±hhmm". A date alone is midnight.
struct Parsed {
  UtcTime local;                       // the clock time as written (offset not applied)
  std::optional<int> offset_minutes;   // none for a text without zone
  UtcTime utc() const;                 // local minus offset (naive taken as UTC)
};
std::optional<Parsed> parse(std::string_view text);

}  // namespace iso_time
}  // namespace korvane
