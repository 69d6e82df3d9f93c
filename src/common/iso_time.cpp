/*
 * Converts between UtcTime and its text forms. split() breaks a time into calendar fields for the
 * writers, and a Scanner reads fixed-width digits for the readers. Every reader hands its fields
 * to make_time(), which checks them and builds the time. parse() accepts the basic and extended
 * ISO 8601 forms with an optional zone, while parse_db() accepts only the stricter database form.
 */
#include "common/iso_time.hpp"

#include <cstdio>

namespace korvane::iso_time {
namespace {

struct Fields {
  int year, month, day, hour, minute, second, micros;
};

Fields split(UtcTime t) {
  // Flooring to days keeps the time of day non-negative for times before the epoch, so hh_mm_ss
  // always sees a value in [0, 24h).
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<Microseconds> tod(t - day);
  return Fields{static_cast<int>(ymd.year()),
                static_cast<int>(static_cast<unsigned>(ymd.month())),
                static_cast<int>(static_cast<unsigned>(ymd.day())),
                static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()),
                static_cast<int>(tod.subseconds().count())};
}

// A cursor over the text with the few fixed-width readers the formats need.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // peek() yields '\0' at the end, so callers can test for a character without checking done()
  // first.
  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool digit_next() const { return peek() >= '0' && peek() <= '9'; }
  // Exactly `width` decimal digits.
  bool number(int width, int& value) {
    // pos_ moves only when all width digits have been read, so a failed read consumes nothing.
    if (text_.size() - pos_ < static_cast<std::size_t>(width)) return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(width);
    return true;
  }
  // One or more digits after a decimal mark; digits beyond the sixth are dropped.
  bool fraction(int& micros) {
    if (!digit_next()) return false;
    micros = 0;
    int count = 0;
    while (digit_next()) {
      if (count < 6) micros = micros * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    // The kept digits are scaled to six places: ".5" gives 500000 and ".1234567" gives 123456.
    for (; count < 6; ++count) micros *= 10;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<UtcTime> make_time(int year, int month, int day, int hour, int minute, int second, int micros) {
  // A second of 60 is refused. Month and day are checked by year_month_day::ok(), so 2023-02-29 or
  // month 13 gives none.
  if (year < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return UtcTime(std::chrono::sys_days(ymd)) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + Microseconds(micros);
}

// "YYYY-MM-DD" or "YYYYMMDD".
bool read_date(Scanner& s, int& year, int& month, int& day) {
  if (!s.number(4, year)) return false;
  // The first separator fixes the form, so "2024-0501" is refused for its missing second hyphen.
  const bool extended = s.accept('-');
  if (!s.number(2, month)) return false;
  if (extended && !s.accept('-')) return false;
  return s.number(2, day);
}

// "HH", "HH:MM", "HH:MM:SS" with an optional fraction, or the same without colons.
bool read_time(Scanner& s, int& hour, int& minute, int& second, int& micros) {
  minute = second = micros = 0;
  if (!s.number(2, hour)) return false;
  // A time may stop after the hour or minute when the text ends or a zone follows, as in "07Z" or
  // "07:08+01:00".
  if (s.done() || s.peek() == 'Z' || s.peek() == '+' || s.peek() == '-') return true;
  const bool extended = s.accept(':');
  if (!s.number(2, minute)) return false;
  if (s.done() || s.peek() == 'Z' || s.peek() == '+' || s.peek() == '-') return true;
  if (extended && !s.accept(':')) return false;
  if (!s.number(2, second)) return false;
  // Either decimal mark is accepted, but it must be followed by at least one digit.
  if (s.accept('.') || s.accept(',')) return s.fraction(micros);
  return true;
}

// "Z", "±HH", "±HH:MM" or "±HHMM".
bool read_offset(Scanner& s, std::optional<int>& offset_minutes) {
  if (s.accept('Z')) {
    offset_minutes = 0;
    return true;
  }
  const int sign = s.accept('+') ? 1 : s.accept('-') ? -1 : 0;
  if (sign == 0) return false;
  int hours = 0;
  int minutes = 0;
  if (!s.number(2, hours)) return false;
  // A bare "±HH" is allowed only at the end of the text; otherwise two more digits must follow,
  // with or without a colon.
  if (!s.done()) {
    s.accept(':');
    if (!s.number(2, minutes)) return false;
  }
  if (hours > 23 || minutes > 59) return false;
  // For "-05:30" this gives -330.
  offset_minutes = sign * (hours * 60 + minutes);
  return true;
}

}  // namespace

UtcTime now() {
  // time_point_cast truncates the clock reading to whole microseconds.
  return std::chrono::time_point_cast<Microseconds>(std::chrono::system_clock::now());
}

namespace {

// Writes `value` as exactly `width` decimal digits (0 <= value < 10^width).
char* put_digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    // Digits are written from the right, so 7 with width 2 becomes "07".
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "YYYY-MM-DD<sep>hh:mm:ss", then ".ffffff" when asked; the sample log writes one per
// snapshot, so this avoids printf.
void date_time_to(std::string& out, const Fields& f, char separator, bool with_micros) {
  if (f.year < 0 || f.year > 9999) {  // outside the four-digit form: printf's widths apply
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", f.year, f.month, f.day, separator,
                          f.hour, f.minute, f.second);
    if (with_micros) n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06d", f.micros);
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  // 32 bytes hold the longest fast form, which is 26 characters with microseconds.
  char buf[32];
  char* p = put_digits(buf, f.year, 4);
  *p++ = '-';
  p = put_digits(p, f.month, 2);
  *p++ = '-';
  p = put_digits(p, f.day, 2);
  *p++ = separator;
  p = put_digits(p, f.hour, 2);
  *p++ = ':';
  p = put_digits(p, f.minute, 2);
  *p++ = ':';
  p = put_digits(p, f.second, 2);
  if (with_micros) {
    *p++ = '.';
    p = put_digits(p, f.micros, 6);
  }
  out.append(buf, p);
}

}  // namespace

std::string format(UtcTime t, bool with_offset) {
  std::string out;
  format_to(out, t, with_offset);
  return out;
}

void format_to(std::string& out, UtcTime t, bool with_offset) {
  const Fields f = split(t);
  out.clear();
  date_time_to(out, f, 'T', f.micros != 0);
  if (with_offset) out += "+00:00";
}

std::string format_db(UtcTime t) {
  std::string out;
  date_time_to(out, split(t), ' ', true);
  return out;
}

std::optional<UtcTime> parse_db(std::string_view text) {
  Scanner s(text);
  int year, month, day, hour, minute, second;
  int micros = 0;
  if (!s.number(4, year) || !s.accept('-') || !s.number(2, month) || !s.accept('-') || !s.number(2, day)) {
    return std::nullopt;
  }
  // Either separator is accepted, so parse_db() also reads the ISO extended form without a zone.
  if (!s.accept(' ') && !s.accept('T')) return std::nullopt;
  if (!s.number(2, hour) || !s.accept(':') || !s.number(2, minute) || !s.accept(':') || !s.number(2, second)) {
    return std::nullopt;
  }
  if (s.accept('.')) {
    std::size_t digits = 0;
    // At most six digits are read. A seventh leaves the scanner short of the end, so the text is
    // refused rather than truncated as parse() does.
    while (s.digit_next() && digits < 6) {
      int d = 0;
      s.number(1, d);
      micros = micros * 10 + d;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 6; ++digits) micros *= 10;
  }
  if (!s.done()) return std::nullopt;
  return make_time(year, month, day, hour, minute, second, micros);
}

UtcTime Parsed::utc() const {
  // A naive text counts as UTC. "10:00+02:00" gives 08:00 UTC and "10:00-05:30" gives 15:30 UTC.
  return local - std::chrono::minutes(offset_minutes.value_or(0));
}

std::optional<Parsed> parse(std::string_view text) {
  Scanner s(text);
  int year, month, day;
  if (!read_date(s, year, month, day)) return std::nullopt;
  int hour = 0, minute = 0, second = 0, micros = 0;
  std::optional<int> offset;
  // Once a separator is read, a time must follow; a zone is optional, and nothing may follow it.
  if (!s.done()) {
    if (!s.accept('T') && !s.accept(' ')) return std::nullopt;
    if (!read_time(s, hour, minute, second, micros)) return std::nullopt;
    if (!s.done() && !read_offset(s, offset)) return std::nullopt;
    if (!s.done()) return std::nullopt;
  }
  const auto local = make_time(year, month, day, hour, minute, second, micros);
  if (!local) return std::nullopt;
  return Parsed{*local, offset};
}

}  // namespace korvane::iso_time
