/*
 * Tests the ride page renderers through their output text. It covers the formatters for durations,
 * distances, speeds, dates and links, and HTML and script-literal escaping. It also covers the
 * history table and compute_ride_stats, which chooses between a stored summary, the ride's own
 * figures and figures computed from samples. The rest is the summary page with its tiles, zone
 * tables, SVG charts and Strava card. The helpers cut HTML apart by plain substring search, so
 * expectations name exact markup. Samples are built at 1 Hz with a fixed speed, distance and climb
 * per sample, so totals follow from the sample count.
 */
#include "rides/ride_pages.hpp"

#include "common/json_read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvane::ride_pages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Non-finite values fed to formatters and to the stats, which expect dashes or fallbacks for them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// Counts non-overlapping matches: each search resumes after the whole needle, so "aaaa" holds "aa"
// twice, not three times.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The text between `before` (its first occurrence after `from`) and the next `after`.
std::string between(const std::string& text, std::string_view before, std::string_view after) {
  // Returns a readable marker instead of throwing when `before` is absent, so a failing EXPECT_EQ
  // shows what was missing; if `after` is absent, find yields npos and substr runs to the end of
  // the text.
  const auto start = text.find(before);
  if (start == std::string::npos) return "(missing " + std::string(before) + ")";
  const auto from = start + before.size();
  return text.substr(from, text.find(after, from) - from);
}

// The label's div must be followed directly by the value div; any markup between them makes the
// lookup return the missing marker.
std::string tile_value(const std::string& page, std::string_view label) {
  return between(page, "<div class=\"tile-label\">" + std::string(label) + "</div><div class=\"tile-value\">",
                 "</div>");
}

std::string tile_hint(const std::string& page, std::string_view label) {
  const std::string from = "<div class=\"tile-label\">" + std::string(label) + "</div>";
  // Cuts the page at this tile's label first, so the hint found is the first one after that label
  // rather than an earlier tile's.
  const auto at = page.find(from);
  if (at == std::string::npos) return "(missing " + from + ")";
  return between(page.substr(at), "<div class=\"tile-hint\">", "</div>");
}

// The cells of the history table's body rows.
std::vector<std::vector<std::string>> history_cells(const std::string& page) {
  std::vector<std::vector<std::string>> rows;
  // Only the tbody is searched, so the header row with its th cells never becomes a row.
  const std::string body = between(page, "<tbody>", "</tbody>");
  for (auto row = body.find("<tr>"); row != std::string::npos; row = body.find("<tr>", row + 1)) {
    const std::string text = body.substr(row, body.find("</tr>", row) - row);
    std::vector<std::string> cells;
    for (auto cell = text.find("<td"); cell != std::string::npos; cell = text.find("<td", cell + 1)) {
      // Each cell starts after the '>' that closes its opening tag, so attributes such as
      // class="time-cell" are skipped while inner markup like a whole link stays in the cell.
      const auto open_end = text.find('>', cell) + 1;
      cells.push_back(text.substr(open_end, text.find("</td>", open_end) - open_end));
    }
    rows.push_back(cells);
  }
  return rows;
}

// Every sample moves 8 m at 8 m/s and climbs 0.1 m; a missing power leaves power_smoothed empty
// while power_raw becomes 0, and all samples share one wall timestamp.
RideSample sample(std::int64_t t_ms, std::optional<double> power, std::optional<double> hr = std::nullopt) {
  RideSample s;
  s.t_ms = t_ms;
  s.wall_ts = "2024-05-01T07:00:00+00:00";
  s.speed_mps = 8.0;
  s.power_smoothed = power;
  s.power_raw = power.value_or(0.0);
  s.hr = hr;
  s.distance_delta_m = 8.0;
  s.elevation_gain_delta_m = 0.1;
  return s;
}

// A steady ride of `seconds` at 1 Hz.
std::vector<RideSample> steady(int seconds, double watts, std::optional<double> hr = std::nullopt) {
  std::vector<RideSample> samples;
  // Times run from 0 to (seconds - 1) * 1000 ms, so the log spans one second less than its count:
  // 120 samples give 119 s.
  for (int i = 0; i < seconds; ++i) samples.push_back(sample(i * 1000, watts, hr));
  return samples;
}

// All rides built here share one id and a start of 14:05:33, which the date formatter shows as
// 2024-05-01 14:05.
PageRide ride_named(std::string name) {
  PageRide ride;
  ride.id = "0b9a6c3e-1d2f-4a5b-8c7d-9e0f1a2b3c4d";
  ride.name = std::move(name);
  ride.started_at = at(2024, 5, 1, 14, 5, 33);
  return ride;
}

// ---- Formatters ----

TEST(RidePagesFormat, Duration) {
  // None, 0 and non-finite values give dashes; seconds are truncated, not rounded (59.9 is 0m 59s,
  // 36000.5 is 10h 00m 00s), and the hours field appears only from 3600 s on.
  const std::vector<std::pair<std::optional<double>, std::string>> cases = {
      {std::nullopt, "--"}, {0.0, "--"},           {0.4, "0m 00s"},      {59.9, "0m 59s"},
      {60.0, "1m 00s"},     {3599.0, "59m 59s"},   {3600.0, "1h 00m 00s"}, {3661.0, "1h 01m 01s"},
      {36000.5, "10h 00m 00s"}, {kNaN, "--"},      {kInf, "--"},         {-kInf, "--"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(fmt_duration(seconds), text) << seconds.value_or(-1);
}

TEST(RidePagesFormat, UnitsAndFixedDecimals) {
  EXPECT_EQ(normalize_units("imperial"), Units::Imperial);
  // Only the exact lowercase word selects imperial; other casing, a trailing space or an empty
  // string all fall back to metric.
  for (const char* other : {"metric", "Imperial", "IMPERIAL", "", "imperial "}) {
    EXPECT_EQ(normalize_units(other), Units::Metric) << other;
  }
  struct Case {
    std::string got, want;
  };
  const Units m = Units::Metric, i = Units::Imperial;
  // Rounding follows the binary value and ties to even: 0.125 is exact and prints 0.12, and 2.675
  // is stored just below and prints 2.67. Conversions: 12345 m / 1609.344 is 7.67 mi, 100 m is 328
  // ft, and 8.5 m/s is 30.6 km/h or 19.0 mph. Integer values print without decimals.
  const std::vector<Case> cases = {
      {fmt_distance(std::nullopt, m), "--"},
      {fmt_distance(12345.0, m), "12.35 km"},
      {fmt_distance(1005.0, m), "1.00 km"},  // 1.005 is stored a little below
      {fmt_distance(0.0, m), "0.00 km"},
      {fmt_distance(12345.0, i), "7.67 mi"},
      {fmt_elevation(std::nullopt, i), "--"},
      {fmt_elevation(0.5, m), "0 m"},  // ties to even
      {fmt_elevation(1.5, m), "2 m"},
      {fmt_elevation(2.5, m), "2 m"},
      {fmt_elevation(321.5, m), "322 m"},
      {fmt_elevation(100.0, i), "328 ft"},
      {fmt_speed(std::nullopt, m), "--"},
      {fmt_speed(8.5, m), "30.6 km/h"},
      {fmt_speed(0.25, m), "0.9 km/h"},
      {fmt_speed(12.5, m), "45.0 km/h"},
      {fmt_speed(8.5, i), "19.0 mph"},
      {fmt_optional(std::optional<double>(2.675), "", 2), "2.67"},
      {fmt_optional(std::optional<double>(0.125), " W/kg", 2), "0.12 W/kg"},
      {fmt_optional(std::optional<double>(0.5), " W", 0), "0 W"},
      {fmt_optional(std::optional<double>(157.5), " W", 0), "158 W"},
      {fmt_optional(std::optional<double>(kNaN), " W", 0), "--"},
      {fmt_optional(std::optional<double>(), " W", 2), "--"},
      {fmt_optional(std::optional<std::int64_t>(42), " kJ"), "42 kJ"},
      {fmt_optional(std::optional<std::int64_t>(0), ""), "0"},
      {fmt_optional(std::optional<std::int64_t>(), " kJ"), "--"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) EXPECT_EQ(cases[n].got, cases[n].want) << "case " << n;
}

TEST(RidePagesFormat, DatesAndLinks) {
  // Seconds are dropped rather than rounded (14:05:59 stays 14:05), and a three-digit year is
  // padded to four digits.
  EXPECT_EQ(fmt_datetime(std::nullopt), "--");
  EXPECT_EQ(fmt_datetime(at(2024, 5, 1, 14, 5, 59)), "2024-05-01 14:05");
  EXPECT_EQ(fmt_datetime(at(999, 12, 31, 0, 0)), "0999-12-31 00:00");

  const std::string id = "0b9a6c3e-1d2f-4a5b-8c7d-9e0f1a2b3c4d";
  // An empty token leaves the token parameter out; otherwise it is form-encoded: '/' as %2F, '+'
  // as %2B, '=' as %3D, '&' as %26 and a space as '+', while letters and '.' stay.
  EXPECT_EQ(ride_summary_href(id, "", Units::Metric), "/api/rides/" + id + "/summary?units=metric");
  EXPECT_EQ(ride_summary_href(id, "ey.J/x+y=z &q", Units::Imperial),
            "/api/rides/" + id + "/summary?units=imperial&token=ey.J%2Fx%2By%3Dz+%26q");
}

// ---- Escaping ----

TEST(RidePagesEscape, HtmlAndScriptLiterals) {
  // Five characters are escaped, the apostrophe as &#x27;; UTF-8 bytes pass unchanged.
  EXPECT_EQ(html_escape("<b>\"Tom's\" & co</b>"), "&lt;b&gt;&quot;Tom&#x27;s&quot; &amp; co&lt;/b&gt;");
  EXPECT_EQ(html_escape("Col du Galibier \xc3\xa9"), "Col du Galibier \xc3\xa9");

  // Mixes what could end or confuse an inline script: a closing script tag, a comment opener, both
  // quote kinds, a backslash, control characters, U+2028 and U+2029, and multi-byte UTF-8, one
  // character four bytes long.
  const std::string hostile = "</script><!-- \"quoted\" 'single' \\ \n\t\x01 \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 "
                              "\xf0\x9f\x9a\xb2 & >";
  const std::string literal = js_string_literal(hostile);
  EXPECT_EQ(literal.front(), '"');
  EXPECT_EQ(literal.back(), '"');
  const std::string inside = literal.substr(1, literal.size() - 2);
  // None of these may appear raw between the quotes: brackets and the ampersand matter to HTML,
  // quotes would end the literal, and the line-breaking characters would split the string.
  for (const char* forbidden : {"<", ">", "\"", "'", "&", "\n", "\xe2\x80\xa8", "\xe2\x80\xa9", "\x01"}) {
    EXPECT_THAT(inside, Not(HasSubstr(forbidden))) << forbidden;
  }
  for (const unsigned char c : literal) EXPECT_LT(c, 0x80);  // ASCII only
  EXPECT_THAT(inside, HasSubstr("\\u2028\\u2029"));
  // A character beyond the basic plane comes out as its UTF-16 surrogate pair, the form JSON
  // escapes use.
  EXPECT_THAT(inside, HasSubstr("\\ud83d\\udeb2"));
  // The escapes are JSON's, so a JSON reader gives back the text.
  EXPECT_EQ(json_read::parse(literal).get<std::string>(), hostile);
  // Bytes that are not UTF-8 become U+FFFD instead of passing through.
  EXPECT_EQ(js_string_literal("a\xff" "b\xc3"), "\"a\\ufffdb\\ufffd\"");
}

TEST(RidePagesEscape, HostileNamesLinksAndTokens) {
  // Every user-supplied field carries markup: ride names, the route name, a resume link with a
  // quote and an onclick, and a token holding a closing script tag.
  HistoryRide row;
  row.ride = ride_named("Tom's \"ride\"");
  row.route_name = "<script>alert('route')</script>";
  row.resume_link = "korvane://routes/open?route_id=a\"onclick='x'&start_distance_m=1.0";
  HistoryRide other;
  other.ride = ride_named("<img src=x onerror=alert(1)>");
  const std::vector<HistoryRide> rows = {row, other};
  const std::string token = "</script><script>alert(\"t\")</script>'\xe2\x80\xa8";
  const std::string history = render_ride_history_html(rows, token, Units::Metric);
  // No tag survives raw on the history page: names come out HTML-escaped, and the resume link
  // stays a link whose quote, apostrophes and ampersand are escaped inside the href.
  EXPECT_THAT(history, Not(HasSubstr("<script")));
  EXPECT_THAT(history, Not(HasSubstr("<img")));
  EXPECT_THAT(history, HasSubstr("&lt;script&gt;alert(&#x27;route&#x27;)&lt;/script&gt;"));
  EXPECT_THAT(history, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(history,
              HasSubstr("href=\"korvane://routes/open?route_id=a&quot;onclick=&#x27;x&#x27;&amp;start_distance_m=1.0\""));
  // The token is form-encoded into the Stats links, then escaped for the attribute.
  EXPECT_THAT(history, HasSubstr("/summary?units=metric&amp;token=%3C%2Fscript%3E%3Cscript%3Ealert"));

  PageRide ride = ride_named("<script>alert('name')</script>");
  // No samples and no stored summary; the fourth argument is what watts are divided by for W/kg
  // (200 W with 80 gives 2.5 further down).
  SummaryPageStats stats = compute_ride_stats(ride, {}, std::nullopt, 70.0, std::nullopt);
  SummaryPageContext context;
  context.token = token;
  context.upload_offered = true;
  context.script_nonce = "n0nce_-";
  const std::string page = render_summary_html(ride, stats, context);
  // With upload offered, the page holds exactly one script, the upload script carrying the nonce;
  // the token enters it only as a JS string literal, so its closing tag cannot end the script and
  // no raw U+2028 is left.
  EXPECT_EQ(count(page, "<script"), 1u);   // the upload script only
  EXPECT_THAT(page, HasSubstr("<script nonce=\"n0nce_-\">\n(function () {"));
  EXPECT_EQ(count(page, "</script"), 1u);  // and its own end
  EXPECT_THAT(page, HasSubstr("<title>&lt;script&gt;alert(&#x27;name&#x27;)&lt;/script&gt;</title>"));
  EXPECT_THAT(page, HasSubstr("var token = " + js_string_literal(token) + ";"));
  EXPECT_THAT(page, Not(HasSubstr("\xe2\x80\xa8")));

  // Once an activity id is set, the upload script goes away, and the id, markup and all, appears
  // HTML-escaped inside the activity link.
  ride.strava_activity_id = "1\"><script>alert(1)</script>";
  const std::string uploaded = render_summary_html(ride, stats, context);
  EXPECT_EQ(count(uploaded, "<script"), 0u);
  EXPECT_THAT(uploaded, HasSubstr("/activities/1&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""));
}

// ---- History page ----

TEST(RidePagesHistory, RowsTakeTheSummaryOrTheRide) {
  // The summary wins over the ride's own 999 s, 1 m and 111 W, which are never shown; 171.6 W of
  // NP rounds to 172 and 321.5 m ties to even as 322 m.
  HistoryRide with_summary;
  with_summary.ride = ride_named("Morning ride");
  with_summary.ride.duration_s = 999.0;
  with_summary.ride.distance_m = 1.0;
  with_summary.ride.avg_power_w = 111.0;
  RideSummaryStats summary;
  summary.moving_time_s = 3661.0;
  summary.distance_ridden_m = 12345.0;
  summary.elevation_gain_m = 321.5;
  summary.avg_power_w = 150.5;  // ties to even: 150
  summary.np_w = 171.6;
  with_summary.summary = summary;
  with_summary.route_name = "Col du Galibier";
  with_summary.resume_link = "korvane://routes/open?route_id=r1&start_distance_m=1234.6";

  // Without a summary the row takes the ride's figures: the missing start shows "--", the empty
  // route name falls back to the ride name, 0 W shows "--", NP has no source, and the absent
  // resume link gives a muted dash.
  HistoryRide without_summary;
  without_summary.ride = ride_named("Evening ride");
  without_summary.ride.started_at.reset();
  without_summary.ride.duration_s = 600.0;
  without_summary.ride.distance_m = 5000.0;
  without_summary.ride.elevation_gain_m = 12.0;
  without_summary.ride.avg_power_w = 0.0;
  without_summary.route_name = "";

  HistoryRide unnamed;
  // An empty ride name shows as Ride; the zero summary turns moving time into "--" although the
  // ride has 100 s, while a 0 distance still prints 0.00 km.
  unnamed.ride = ride_named("");
  RideSummaryStats zeros;  // a placeholder summary: its zeros win over the ride's figures
  unnamed.ride.duration_s = 100.0;
  unnamed.summary = zeros;

  const std::vector<HistoryRide> rides = {with_summary, without_summary, unnamed};
  const std::string page = render_ride_history_html(rides, "tok", Units::Metric);
  const auto rows = history_cells(page);
  ASSERT_EQ(rows.size(), 3u);
  // Every row links to the same Stats URL because ride_named gives all rides one id; the & before
  // token is escaped inside the href.
  const std::string stats_link = "<a class=\"details-link\" href=\"/api/rides/" + with_summary.ride.id +
                                 "/summary?units=metric&amp;token=tok\">Stats</a>";
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         "2024-05-01 14:05", "Col du Galibier", "1h 01m 01s", "12.35 km", "322 m", "150 W", "172 W",
                         stats_link,
                         "<a class=\"details-link resume-link\" href=\"korvane://routes/open?route_id=r1&amp;"
                         "start_distance_m=1234.6\">Resume</a>"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"--", "Evening ride", "10m 00s", "5.00 km", "12 m", "--", "--",
                                               stats_link, "<span class=\"muted-cell\">--</span>"}));
  EXPECT_EQ(rows[2][1], "Ride");
  EXPECT_EQ(rows[2][2], "--");
  EXPECT_EQ(rows[2][3], "0.00 km");
  // Checks the cell classes, which history_cells strips off.
  EXPECT_THAT(page, HasSubstr("<td class=\"time-cell\">2024-05-01 14:05</td><td class=\"name-cell\">"));

  // Imperial units, and a bearer-header sign-in (no token) gives links without a token.
  const auto imperial = history_cells(render_ride_history_html(rides, "", Units::Imperial));
  // 12345 m is 7.67 mi, and 321.5 m is 1054.8 ft, shown as 1055 ft; with an empty token the Stats
  // link ends right after the units.
  EXPECT_EQ(imperial[0][3], "7.67 mi");
  EXPECT_EQ(imperial[0][4], "1055 ft");
  EXPECT_THAT(imperial[0][7], HasSubstr("/summary?units=imperial\">Stats"));
}

TEST(RidePagesHistory, PowerCellsShowDashesOnlyForNoneOrZero) {
  struct Case {
    std::optional<double> watts;
    std::string text;
  };
  // Only none, zero and NaN give dashes; a figure that rounds to 0, like 0.4 W or 0.5 W (ties to
  // even), shows 0 W, and 2.5 W shows 2 W.
  const std::vector<Case> cases = {
      {std::nullopt, "--"}, {0.0, "--"}, {0.4, "0 W"}, {0.5, "0 W"}, {1.5, "2 W"}, {2.5, "2 W"}, {kNaN, "--"},
  };
  for (const auto& [watts, text] : cases) {
    SCOPED_TRACE(watts ? std::to_string(*watts) : "null");
    HistoryRide entry;
    entry.ride = ride_named("Ride");
    RideSummaryStats summary;
    summary.avg_power_w = watts;
    summary.np_w = watts;
    entry.summary = summary;
    const std::vector<HistoryRide> rides = {entry};
    const auto rows = history_cells(render_ride_history_html(rides, "", Units::Metric));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][5], text) << "Avg Power";
    EXPECT_EQ(rows[0][6], text) << "NP";
  }
  // Without a summary row the Avg Power cell takes the ride's own figure.
  HistoryRide unsummarised;
  unsummarised.ride = ride_named("Ride");
  // The ride's 0.4 W is not zero, so the cell shows 0 W rather than a dash.
  unsummarised.ride.avg_power_w = 0.4;
  const std::vector<HistoryRide> rides = {unsummarised};
  EXPECT_EQ(history_cells(render_ride_history_html(rides, "", Units::Metric))[0][5], "0 W");
}

TEST(RidePagesHistory, PageFrameAndEmptyState) {
  // An empty list still renders the full page frame; its single empty-state row spans all nine
  // header columns, and the page carries no script.
  const std::string page = render_ride_history_html({}, "", Units::Metric);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_THAT(page, HasSubstr("<meta charset=\"utf-8\">"));
  EXPECT_THAT(page, HasSubstr("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
  EXPECT_THAT(page, HasSubstr("<title>Ride History</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>Ride History</h1>"));
  EXPECT_THAT(page, HasSubstr("Rides recorded for the authenticated rider."));
  EXPECT_THAT(page, HasSubstr("<thead><tr><th>Started</th><th>Ride Name</th><th>Moving Time</th><th>Distance</th>"
                              "<th>Elevation</th><th>Avg Power</th><th>NP</th><th>Stats</th><th>Resume</th>"
                              "</tr></thead>"));
  EXPECT_THAT(page, HasSubstr("<tr><td class=\"empty-state\" colspan=\"9\">No rides found for this rider.</td></tr>"));
  EXPECT_THAT(page, HasSubstr("max-width:1040px"));
  EXPECT_THAT(page, HasSubstr("@media (max-width:720px)"));
  EXPECT_THAT(page, Not(HasSubstr("<script")));
}

// ---- Statistics of the page ----

TEST(RidePagesStats, FtpChoice) {
  const auto with_power = steady(60, 150.0);
  RideSummaryStats stored;
  stored.avg_power_w = 150.0;
  struct Case {
    std::string name;
    std::optional<std::int64_t> user_ftp;
    std::optional<RideSummaryStats> stored;
    std::vector<RideSample> samples;
    double ride_avg_power;
    std::int64_t ftp;
  };
  RideSummaryStats stored_zero;
  stored_zero.avg_power_w = 0.0;
  RideSummaryStats stored_ten;
  stored_ten.avg_power_w = 10.0;
  // The rows show the order of FTP sources. A positive user FTP comes first. Next is a stored
  // summary with positive average power, ahead of fresh samples; a stored 0 W falls through to the
  // samples, which beat the ride's own average. With no usable power, including NaN, the FTP is
  // 200. Estimates from an average come out about 5% above it: 150 W gives 157, 100 W gives 105
  // and 10.5 W gives 11, while a stored 10 W yields 200.
  const std::vector<Case> cases = {
      {"user FTP", 250, stored, with_power, 0.0, 250},
      {"user FTP 0 falls back", 0, stored, {}, 0.0, 157},
      {"stored 150 W", std::nullopt, stored, {}, 0.0, 157},
      {"stored 0 W, fresh 150 W", std::nullopt, stored_zero, with_power, 0.0, 157},
      {"stored 10 W", std::nullopt, stored_ten, with_power, 0.0, 200},
      {"fresh 150 W", std::nullopt, std::nullopt, with_power, 300.0, 157},
      {"ride's 100 W", std::nullopt, std::nullopt, {}, 100.0, 105},
      {"no power at all", std::nullopt, std::nullopt, {}, 0.0, 200},
      {"10.5 W", std::nullopt, std::nullopt, {}, 10.5, 11},
      {"not a number", std::nullopt, std::nullopt, {}, kNaN, 200},
  };
  for (const Case& c : cases) {
    PageRide ride = ride_named("r");
    ride.avg_power_w = c.ride_avg_power;
    EXPECT_EQ(compute_ride_stats(ride, c.samples, c.user_ftp, 70.0, c.stored).ftp, c.ftp) << c.name;
  }
}

TEST(RidePagesStats, StoredSummaryOrFreshFigures) {
  // 120 one-second samples at 200 W and 140 bpm span 119 s; the ride has 5000 m but zero time and
  // speed.
  auto samples = steady(120, 200.0, 140.0);
  PageRide ride = ride_named("r");
  ride.distance_m = 5000.0;
  ride.duration_s = 0.0;
  ride.avg_speed_mps = 0.0;

  // Without a stored row: the ride's non-zero figures, else the fresh ones.
  const SummaryPageStats fresh = compute_ride_stats(ride, samples, 250, 80.0, std::nullopt);
  // The ride's 5000 m beats the samples' 960 m, while its zero time and speed give way to the 119
  // s span and the samples' 8 m/s.
  EXPECT_EQ(fresh.distance_m, 5000.0);
  EXPECT_NEAR(*fresh.elevation_gain_m, 12.0, 1e-9);  // 120 deltas of 0.1
  EXPECT_EQ(fresh.total_time_s, 119.0);
  EXPECT_EQ(fresh.moving_time_s, 119.0);
  EXPECT_EQ(fresh.avg_speed_mps, 8.0);
  EXPECT_EQ(fresh.avg_power, 200);
  EXPECT_EQ(fresh.np, 200);
  EXPECT_EQ(fresh.avg_hr, 140);
  EXPECT_TRUE(fresh.has_hr);
  EXPECT_EQ(fresh.power_zones.size(), 7u);
  EXPECT_EQ(fresh.hr_zones.size(), 5u);
  EXPECT_EQ(fresh.power_curve.size(), 7u);  // 1 s .. 2 min
  // Intensity is NP over the user FTP, 200 / 250 = 0.8, and W/kg is 200 / 80 = 2.5.
  EXPECT_EQ(fresh.training.intensity_factor, 0.8);
  EXPECT_EQ(fresh.training.avg_w_kg, 2.5);

  // With a stored row: its figures, rounded where the page shows integers, 0 as missing,
  // and the training metrics from the stored record.
  RideSummaryStats stored;
  stored.distance_ridden_m = 4000.0;
  stored.moving_time_s = 0.0;
  stored.total_time_s = 3600.0;
  stored.avg_speed_mps = 7.5;
  stored.avg_power_w = 180.4;
  stored.max_power_w = 400.5;
  stored.np_w = 0.0;
  stored.avg_hr = 141.5;
  stored.calories = 0;
  stored.elevation_gain_m = 99.0;
  // Stored values are rounded ties-to-even where the page shows integers: 400.5 gives 400 and
  // 141.5 gives 142. A stored 0 NP becomes missing, yet calories 0 and moving time 0 stay 0 in the
  // stats.
  const SummaryPageStats kept = compute_ride_stats(ride, samples, 250, 80.0, stored);
  EXPECT_EQ(kept.distance_m, 4000.0);
  EXPECT_EQ(kept.moving_time_s, 0.0);
  EXPECT_EQ(kept.total_time_s, 3600.0);
  EXPECT_EQ(kept.avg_power, 180);
  EXPECT_EQ(kept.max_power, 400);
  EXPECT_EQ(kept.np, std::nullopt);
  EXPECT_EQ(kept.avg_hr, 142);
  EXPECT_EQ(kept.max_hr, std::nullopt);
  EXPECT_EQ(kept.calories, 0);
  EXPECT_EQ(kept.training.intensity_factor, std::nullopt);  // no stored NP
  EXPECT_EQ(kept.training.avg_w_kg, 2.25);                  // 180.4 / 80

  // Rendering turns the missing NP and the kept 0 calories into dashes.
  const std::string page = render_summary_html(ride, kept, {});
  EXPECT_EQ(tile_value(page, "Norm. Power"), "--");
  EXPECT_EQ(tile_value(page, "Calories"), "--");
  EXPECT_EQ(tile_value(page, "Moving Time"), "1h 00m 00s");  // total time when moving time is 0
  EXPECT_EQ(tile_value(page, "Max Power"), "400 W");
}

// ---- Summary page ----

TEST(RidePagesSummary, TilesAndSections) {
  // 1300 samples at 250 W and 150 bpm, with FTP 250 and 75 as the W/kg divisor, give 10400 m, 130
  // m climbed and a 1299 s span.
  auto samples = steady(1300, 250.0, 150.0);
  PageRide ride = ride_named("Col du Galibier");
  const SummaryPageStats stats = compute_ride_stats(ride, samples, 250, 75.0, std::nullopt);
  SummaryPageContext context;
  context.units = Units::Metric;
  const std::string page = render_summary_html(ride, stats, context);

  EXPECT_THAT(page, HasSubstr("<title>Col du Galibier</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>Col du Galibier</h1>\n<p class=\"ride-date\">May 01, 2024 \xc2\xb7 14:05</p>"));
  EXPECT_EQ(tile_value(page, "Distance"), "10.40 km");  // 1300 deltas of 8 m
  // A 1299 s span is 21m 39s, and 8 m/s is 28.8 km/h.
  EXPECT_EQ(tile_value(page, "Moving Time"), "21m 39s");
  EXPECT_EQ(tile_value(page, "Elevation"), "130 m");
  EXPECT_EQ(tile_value(page, "Avg Speed"), "28.8 km/h");
  EXPECT_EQ(tile_value(page, "Avg Power"), "250 W");
  EXPECT_EQ(tile_value(page, "Norm. Power"), "250 W");
  // 250 W over 1299 s is 324.75 kJ, shown as 325 for both calories and work.
  EXPECT_EQ(tile_value(page, "Calories"), "325 kcal");
  EXPECT_EQ(tile_value(page, "Intensity"), "1.00");
  EXPECT_EQ(tile_hint(page, "Intensity"), "IF vs FTP 250 W");
  EXPECT_EQ(tile_value(page, "Variability"), "1.00");
  // 36 matches hours × IF² × 100, that is 1299 / 3600 × 1 × 100 = 36.1; 250 / 75 gives 3.33 W/kg.
  EXPECT_EQ(tile_value(page, "Load"), "36");
  EXPECT_EQ(tile_value(page, "Work"), "325 kJ");
  EXPECT_EQ(tile_value(page, "Avg W/kg"), "3.33 W/kg");
  EXPECT_EQ(tile_value(page, "NP W/kg"), "3.33 W/kg");
  // 95% of the 250 W best 20-minute power is 237.5, shown as 238.
  EXPECT_EQ(tile_value(page, "20m FTP Est."), "238 W");
  EXPECT_EQ(tile_value(page, "Curve Points"), "10");
  EXPECT_EQ(tile_hint(page, "Curve Points"), "Best-effort windows detected");

  // Panels in their order.
  const auto curve = page.find("<h2>Power Duration Curve</h2>");
  const auto trace = page.find("<h2>Ride Power Trace</h2>");
  const auto power = page.find("<h2>Power Zones</h2>");
  const auto hr = page.find("<h2>Heart Rate Zones</h2>");
  const auto strava = page.find("<h2>Strava</h2>");
  ASSERT_NE(strava, std::string::npos);
  EXPECT_TRUE(page.find("headline-grid") < curve && curve < trace && trace < power && power < hr && hr < strava);
  EXPECT_THAT(page, HasSubstr("FTP used to determine power zones: 250 W"));
  EXPECT_THAT(page, HasSubstr("<span class=\"sub-label\">Avg HR</span><span class=\"sub-value\">150 bpm</span>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"chip\"><span class=\"chip-label\">20m</span>"
                              "<span class=\"chip-watts\">250 W</span><span class=\"chip-wkg\">3.33 W/kg</span></div>"));
  EXPECT_THAT(page, HasSubstr("@media (max-width:760px)"));
  EXPECT_THAT(page, HasSubstr("@media (max-width:520px)"));

  // Imperial.
  context.units = Units::Imperial;
  const std::string imperial = render_summary_html(ride, stats, context);
  // The same stats in imperial: 10.4 km is 6.46 mi, 28.8 km/h is 17.9 mph and 130 m is 427 ft.
  EXPECT_EQ(tile_value(imperial, "Distance"), "6.46 mi");
  EXPECT_EQ(tile_value(imperial, "Avg Speed"), "17.9 mph");
  EXPECT_EQ(tile_value(imperial, "Elevation"), "427 ft");
}

TEST(RidePagesSummary, EmptyLogAndMissingValues) {
  // A nameless ride with no start, samples or stored row: FTP falls back to 200, the title to Ride
  // Summary, and the date line is left empty.
  PageRide ride = ride_named("");
  ride.started_at.reset();
  const SummaryPageStats stats = compute_ride_stats(ride, {}, std::nullopt, 75.0, std::nullopt);
  EXPECT_EQ(stats.ftp, 200);
  const std::string page = render_summary_html(ride, stats, {});
  EXPECT_THAT(page, HasSubstr("<title>Ride Summary</title>"));
  EXPECT_THAT(page, HasSubstr("<p class=\"ride-date\"></p>"));
  EXPECT_EQ(tile_value(page, "Moving Time"), "--");  // moving, total and the ride's time all 0
  EXPECT_EQ(tile_value(page, "Avg Power"), "--");
  EXPECT_EQ(tile_value(page, "Calories"), "--");
  EXPECT_EQ(tile_value(page, "Distance"), "0.00 km");
  // With no power, every training tile shows a dash, while Curve Points shows a count of 0.
  for (const char* label : {"Intensity", "Variability", "Load", "Work", "Avg W/kg", "NP W/kg", "20m FTP Est."}) {
    EXPECT_EQ(tile_value(page, label), "--") << label;
  }
  EXPECT_EQ(tile_value(page, "Curve Points"), "0");
  EXPECT_EQ(tile_hint(page, "Intensity"), "IF vs FTP 200 W");
  // Without samples, no chart section is drawn.
  for (const char* absent : {"Power Duration Curve", "Ride Power Trace", "Power Zones", "Heart Rate Zones", "<svg class=\"chart\""}) {
    EXPECT_THAT(page, Not(HasSubstr(absent))) << absent;
  }

  // The ride's duration stands in when the log has no time.
  ride.duration_s = 125.0;
  EXPECT_EQ(tile_value(render_summary_html(ride, compute_ride_stats(ride, {}, 250, 75.0, std::nullopt), {}),
                       "Moving Time"),
            "2m 05s");
}

TEST(RidePagesSummary, ZoneCardsShowOnlyWithData) {
  PageRide ride = ride_named("r");
  // Heart rate only on the first sample: five empty heart-rate zones, still a card; no
  // power at all: every power zone empty, no card.
  std::vector<RideSample> samples = steady(40, 0.0);
  // The power that steady() put in is removed right after, so only heart rate, on one sample,
  // reaches the stats.
  samples[0].hr = 150.0;
  for (auto& s : samples) s.power_smoothed.reset();
  const SummaryPageStats stats = compute_ride_stats(ride, samples, 250, 75.0, std::nullopt);
  ASSERT_EQ(stats.hr_zones.size(), 5u);
  const std::string page = render_summary_html(ride, stats, {});
  EXPECT_THAT(page, Not(HasSubstr("Power Zones")));
  EXPECT_THAT(page, HasSubstr("<h2>Heart Rate Zones</h2>"));
  // Max HR stays a dash although one sample has 150 bpm, and the zone table keeps its header with
  // no data cell.
  EXPECT_THAT(page, HasSubstr("<span class=\"sub-label\">Max HR</span><span class=\"sub-value\">--</span>"));
  const std::string hr_table = between(page, "<h2>Heart Rate Zones</h2>", "</section>");
  EXPECT_THAT(hr_table, HasSubstr("<th>Distribution</th>"));
  EXPECT_THAT(hr_table, Not(HasSubstr("<td")));
}

TEST(RidePagesSummary, ZoneTableRowsAndBars) {
  // Entries share one colour and range, so rows differ only in name, time and share.
  auto zone = [](std::string name, std::int64_t seconds, double pct) {
    ZoneEntry z;
    z.name = std::move(name);
    z.label = "Label of " + z.name;
    z.color = "#3b82f6";
    z.seconds = seconds;
    z.pct = pct;
    z.watt_range = "137\xe2\x80\x93" "187 W";
    return z;
  };
  const std::vector<ZoneEntry> zones = {zone("Zone 1", 0, 0.0), zone("Zone 2", 300, 12.3),
                                        zone("Zone 3", 1000, 41.0), zone("Zone 4", 5, 0.2)};
  const std::string table = zone_bar_html(zones);
  EXPECT_THAT(table, HasSubstr("<thead><tr><th>Zone</th><th>Type</th><th>Range</th><th>Time</th>"
                               "<th>Distribution</th></tr></thead>"));
  // Zone 1 has 0 s and is left out, so three rows remain; 300 s prints as 5m 00s.
  EXPECT_EQ(count(table, "<tr><td"), 3u);
  EXPECT_THAT(table, Not(HasSubstr("Zone 1")));
  EXPECT_THAT(table, HasSubstr("<tr><td class=\"zone-name\"><span class=\"zone-dot\" style=\"background:#3b82f6\">"
                               "</span>Zone 2</td><td class=\"zone-label\">Label of Zone 2</td>"
                               "<td class=\"zone-range\">137\xe2\x80\x93" "187 W</td>"
                               "<td class=\"zone-time\">5m 00s</td>"));
  // Widths relative to the largest shown zone (41.0 % fills the track); the pct shortest.
  EXPECT_THAT(table, HasSubstr("style=\"width:30.0%;background:#3b82f6\"></span></span>"
                               "<span class=\"zone-pct\">12.3%</span>"));
  EXPECT_THAT(table, HasSubstr("style=\"width:100.0%;background:#3b82f6\"></span></span>"
                               "<span class=\"zone-pct\">41.0%</span>"));
  // 0.2 / 41.0 × 100 is 0.49, shown with one decimal as 0.5%; 12.3 / 41.0 gives 30.0%.
  EXPECT_THAT(table, HasSubstr("style=\"width:0.5%;background:#3b82f6\"></span></span>"
                               "<span class=\"zone-pct\">0.2%</span>"));
  // A single zone is its own largest, so it fills the track.
  EXPECT_THAT(zone_bar_html(std::vector<ZoneEntry>{zone("Zone 5", 9, 5.0)}), HasSubstr("width:100.0%"));
}

// ---- Charts ----

TEST(RidePagesCharts, PowerCurveCoordinates) {
  // Three points, the last without W/kg, so its chip has no W/kg span.
  const std::vector<PowerCurvePoint> curve = {{1, "1s", 400.0, 5.33}, {5, "5s", 300.0, 4.0}, {10, "10s", 200.0, std::nullopt}};
  const std::string svg = power_curve_html(curve);
  // Wmax 400, Xmax = max(1, log10 10) = 1: x = 46 + log10(d) * 656, y = 18 + (1 - w/400) * 208.
  const std::string line = "46.0,18.0 504.5,70.0 702.0,122.0";
  // For the 5 s point, log10 5 × 656 = 458.5 gives x = 504.5; 300 of 400 W leaves 0.25 × 208 = 52,
  // so y = 70.
  EXPECT_THAT(svg, HasSubstr("viewBox=\"0 0 720 260\""));
  EXPECT_THAT(svg, HasSubstr("aria-label=\"Power duration curve\""));
  EXPECT_EQ(count(svg, "<polyline points=\"" + line + "\""), 2u);  // shadow and line
  EXPECT_THAT(svg, HasSubstr("<polygon points=\"" + line + " 702.0,226.0 46.0,226.0\""));
  // Grid lines sit at 100 W steps of 52 px, from 174 up to 18; their labels sit 4 px lower, at 178
  // and 22.
  for (const char* grid : {"y1=\"174.0\" x2=\"702\" y2=\"174.0\"", "y1=\"122.0\" x2=\"702\" y2=\"122.0\"",
                           "y1=\"70.0\" x2=\"702\" y2=\"70.0\"", "y1=\"18.0\" x2=\"702\" y2=\"18.0\""}) {
    EXPECT_THAT(svg, HasSubstr(std::string("<line x1=\"46\" ") + grid)) << grid;
  }
  EXPECT_THAT(svg, HasSubstr("<text x=\"8\" y=\"178.0\" fill=\"#64748b\" font-size=\"12\">100W</text>"));
  EXPECT_THAT(svg, HasSubstr("<text x=\"8\" y=\"22.0\" fill=\"#64748b\" font-size=\"12\">400W</text>"));
  EXPECT_THAT(svg, HasSubstr("<circle cx=\"504.5\" cy=\"70.0\" r=\"4.5\""));
  EXPECT_THAT(svg, HasSubstr("<text x=\"504.5\" y=\"250\" text-anchor=\"middle\" fill=\"#64748b\" font-size=\"12\">5s</text>"));
  // Drawing order: grid, shadow, line, fill, markers.
  EXPECT_LT(svg.find("<line"), svg.find("<polyline"));
  EXPECT_LT(svg.find("<polygon"), svg.find("<circle"));
  // The wide shadow stroke comes before the thin line.
  EXPECT_LT(svg.find("stroke-width=\"12\""), svg.find("stroke-width=\"4\""));
  // Chips: watts rounded, W/kg when known.
  EXPECT_THAT(svg, HasSubstr("<span class=\"chip-label\">1s</span><span class=\"chip-watts\">400 W</span>"
                             "<span class=\"chip-wkg\">5.33 W/kg</span>"));
  EXPECT_THAT(svg, HasSubstr("<span class=\"chip-label\">5s</span><span class=\"chip-watts\">300 W</span>"
                             "<span class=\"chip-wkg\">4.0 W/kg</span>"));
  EXPECT_THAT(svg, HasSubstr("<span class=\"chip-label\">10s</span><span class=\"chip-watts\">200 W</span></div>"));

  // Longer windows stretch the log scale: Xmax = log10 3600.
  const std::vector<PowerCurvePoint> long_curve = {{1, "1s", 500.0, {}}, {60, "1m", 250.0, {}}, {3600, "1h", 0.0, {}}};
  // 60 s is half of log10 3600, so x = 46 + 328 = 374; 250 of 500 W gives y = 122, and 0 W lies on
  // the 226 baseline.
  EXPECT_THAT(power_curve_html(long_curve), HasSubstr("<polyline points=\"46.0,18.0 374.0,122.0 702.0,226.0\""));

  // One point: the marker at the left edge, at the top when its watts are above 0; all
  // watts 0 draws on the baseline.
  EXPECT_THAT(power_curve_html(std::vector<PowerCurvePoint>{{1, "1s", 180.0, {}}}),
              HasSubstr("<circle cx=\"46.0\" cy=\"18.0\""));
  EXPECT_THAT(power_curve_html(std::vector<PowerCurvePoint>{{1, "1s", 0.0, {}}}),
              HasSubstr("<circle cx=\"46.0\" cy=\"226.0\""));
  // An empty curve gives an empty string, with no SVG at all.
  EXPECT_EQ(power_curve_html({}), "");
}

TEST(RidePagesCharts, TimelineCoordinates) {
  const std::vector<PowerTimelinePoint> timeline = {{0, 0.0}, {10, 100.0}, {20, 50.0}};
  const std::string svg = timeline_html(timeline);
  // x = 14 + t/20 * 692, y = 14 + (1 - w/100) * 122.
  EXPECT_THAT(svg, HasSubstr("<polyline points=\"14.0,136.0 360.0,14.0 706.0,75.0\""));
  EXPECT_THAT(svg, HasSubstr("viewBox=\"0 0 720 150\""));
  EXPECT_THAT(svg, HasSubstr("aria-label=\"Ride power trace\""));
  EXPECT_THAT(svg, HasSubstr("<h2>Ride Power Trace</h2>"));
  EXPECT_THAT(svg, HasSubstr("Downsampled power output across the full ride."));
  EXPECT_EQ(count(svg, "<polyline"), 1u);
  // No power at all: Wmax 1, every point on the floor.
  EXPECT_THAT(timeline_html(std::vector<PowerTimelinePoint>{{0, 0.0}, {1, 0.0}}),
              HasSubstr("points=\"14.0,136.0 706.0,136.0\""));
  // A single point draws nothing.
  EXPECT_EQ(timeline_html(std::vector<PowerTimelinePoint>{{0, 100.0}}), "");

  const std::vector<std::pair<double, double>> points = {{1.25, -0.05}, {1e6, 2.0 / 3.0}};
  // polyline prints one decimal of the binary value: 1.25 gives 1.2, -0.05 gives -0.1 and 2/3
  // gives 0.7; 1e6 prints in fixed form, not with an exponent.
  EXPECT_EQ(polyline(points), "1.2,-0.1 1000000.0,0.7");
}

// ---- Strava card ----

TEST(RidePagesStrava, ThreeStates) {
  PageRide ride = ride_named("r");
  const SummaryPageStats stats = compute_ride_stats(ride, steady(10, 100.0), 250, 75.0, std::nullopt);
  SummaryPageContext context;
  // The token holds a dot, which passes into the script literal unchanged.
  context.token = "tok.en";

  // Neither uploaded nor linked.
  std::string page = render_summary_html(ride, stats, context);
  EXPECT_THAT(page, HasSubstr("<h2>Strava</h2>\n<p class=\"strava-msg\">Sign in with Strava to upload this ride.</p>"));
  EXPECT_THAT(page, Not(HasSubstr("strava-btn")));
  EXPECT_THAT(page, Not(HasSubstr("<script")));

  // Linked: the button, the message line and the script that posts to the upload endpoint.
  context.upload_offered = true;
  // With upload offered, the button, the message line and the upload script appear; the script
  // posts JSON to the ride's upload-to-strava URL with the token as a bearer header.
  page = render_summary_html(ride, stats, context);
  EXPECT_THAT(page, HasSubstr("<button id=\"strava-btn\" class=\"btn btn-strava\" type=\"button\"><svg class=\"strava-logo\" "
                              "viewBox=\"0 0 24 24\" width=\"18\" height=\"18\""));
  EXPECT_THAT(page, HasSubstr("</svg>Upload to Strava</button>\n<p id=\"strava-msg\" class=\"strava-msg\"></p>"));
  const std::string script = between(page, "<script>", "</script>");
  EXPECT_THAT(script, HasSubstr("var token = \"tok.en\";"));
  EXPECT_THAT(script, HasSubstr("var uploadUrl = \"/api/rides/" + ride.id + "/upload-to-strava\";"));
  EXPECT_THAT(script, HasSubstr("method: \"POST\""));
  EXPECT_THAT(script, HasSubstr("\"Content-Type\": \"application/json\", \"Authorization\": \"Bearer \" + token"));
  EXPECT_THAT(script, HasSubstr("\"Uploading\\u2026\""));
  EXPECT_THAT(script, HasSubstr("link.href = data.strava_url;"));
  EXPECT_THAT(script, HasSubstr("\"Upload failed: \""));
  EXPECT_THAT(script, HasSubstr("\"strava-msg strava-msg-error\""));
  EXPECT_THAT(script, HasSubstr("\"btn btn-strava btn-uploaded\""));

  // Uploaded: a link to the activity, whatever the link state; no script.
  ride.strava_activity_id = "123456789012";
  // The base's trailing slash is followed directly by activities/; upload is still offered, yet no
  // script appears once the ride has an activity id.
  context.strava_web_base = "http://127.0.0.1:9999/";
  page = render_summary_html(ride, stats, context);
  EXPECT_THAT(page, HasSubstr("<a class=\"btn btn-strava btn-uploaded\" href=\"http://127.0.0.1:9999/activities/"
                              "123456789012\" target=\"_blank\" rel=\"noopener noreferrer\"><svg"));
  EXPECT_THAT(page, HasSubstr("</svg>View on Strava</a>"));
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("strava-btn")));

  // An empty activity id is no upload.
  ride.strava_activity_id = "";
  // The button returns because upload is still offered.
  EXPECT_THAT(render_summary_html(ride, stats, context), HasSubstr("id=\"strava-btn\""));
}

}  // namespace
}  // namespace korvane::ride_pages
