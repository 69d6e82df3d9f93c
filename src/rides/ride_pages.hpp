// The two HTML pages of a rider's rides: the history table and the summary of one ride
// (headline and analytics tiles, power-duration curve, power trace, zone tables, Strava
// card). Pure functions from plain records to the page text: no HTTP, no database, no
// files. The endpoint reads the rows and the log, fills these records and answers the text
// as text/html; charset=utf-8.
//  - Every number is formatted here; a missing value shows as "--". Fixed decimals are
//    correctly rounded from the double, ties to even; "rounded" integers likewise.
//  - Escaping: ride and route names, the resume link and the Strava activity id are
//    HTML-escaped (& < > " and ' as &#x27;); the session token enters the upload script as
//    a JavaScript string literal that cannot end the script element or the literal. Ids
//    and zone texts are escaped too, which changes nothing for the server's own values.
//  - Dates are shown as stored: UTC, no zone conversion.
//  - Numbers that cannot be shown as integers (NaN, Infinity from a damaged log) show as
//    "--" where an integer is due, so a bad sample never fails a page.
#pragma once

#include "common/iso_time.hpp"
#include "rides/ride_stats.hpp"
#include "rides/sample_source.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::ride_pages {

enum class Units { Metric, Imperial };

// Exactly "imperial" is imperial; anything else (also "Imperial") is metric.
Units normalize_units(std::string_view units);
std::string_view units_text(Units units);  // "metric" / "imperial"

// The `rides` row values the pages read.
struct PageRide {
  std::string id;
  std::string name;
  std::optional<UtcTime> started_at;
  double distance_m = 0.0;
  double duration_s = 0.0;
  double elevation_gain_m = 0.0;
  double avg_power_w = 0.0;
  double avg_speed_mps = 0.0;
  std::optional<std::string> strava_activity_id;
};

// One history row: the ride, its `ride_summary` row (the twelve figures; none without a
// row), its route's name (none without a route row) and its resume link (set only when the
// ride can be resumed).
struct HistoryRide {
  PageRide ride;
  std::optional<RideSummaryStats> summary;
  std::optional<std::string> route_name;
  std::optional<std::string> resume_link;
};

// What the summary page shows, members in the order the page reads them.
struct SummaryPageStats {
  std::int64_t ftp = 200;  // the FTP behind the power zones and training metrics
  std::optional<double> weight_kg;
  std::vector<ZoneEntry> power_zones;
  std::vector<ZoneEntry> hr_zones;
  bool has_hr = false;
  std::optional<std::int64_t> avg_hr;
  std::optional<std::int64_t> max_hr;
  std::optional<std::int64_t> avg_power;
  std::optional<std::int64_t> max_power;
  std::optional<std::int64_t> np;
  std::optional<std::int64_t> calories;
  std::optional<double> distance_m;
  std::optional<double> elevation_gain_m;
  std::optional<double> moving_time_s;
  std::optional<double> total_time_s;
  std::optional<double> avg_speed_mps;
  std::vector<PowerCurvePoint> power_curve;
  std::vector<PowerTimelinePoint> power_timeline;
  TrainingMetrics training;
};

// Every statistic of the summary page from the ride's samples (all of its log), the user's
// FTP and weight, and the stored summary row when there is one. Without a usable user FTP
// the FTP is 1.05 x a reference average power above 10 W (the stored one, else the fresh
// one, else the ride's), else 200.
SummaryPageStats compute_ride_stats(const PageRide& ride, std::span<const RideSample> samples,
                                    std::optional<std::int64_t> user_ftp,
                                    std::optional<double> weight_kg,
                                    const std::optional<RideSummaryStats>& stored_summary);
// The same from a source that hands out the samples in log order (called once), so that a
// log is read without holding its samples: what stays is the 1 Hz power series and, for
// the zones, each sample's interval, power and heart rate (24 bytes).
SummaryPageStats compute_ride_stats_streamed(const PageRide& ride, const SampleSource& samples,
                                             std::optional<std::int64_t> user_ftp, std::optional<double> weight_kg,
                                             const std::optional<RideSummaryStats>& stored_summary);

// The summary page's surroundings.
struct SummaryPageContext {
  std::string token;  // the page's `token` query value; may be empty (bearer-header sign-in)
  Units units = Units::Metric;
  bool upload_offered = false;  // the user has a Strava token row
  std::string strava_web_base = "https://www.strava.com";  // before /activities/{id}
  std::string script_nonce;  // the answer's Content-Security-Policy nonce for the upload script; none when empty
};

// The pages. History rows come newest first, as the endpoint ordered them.
std::string render_ride_history_html(std::span<const HistoryRide> rides, std::string_view token,
                                     Units units);
std::string render_summary_html(const PageRide& ride, const SummaryPageStats& stats,
                                const SummaryPageContext& context);

// Fragments of the summary page.
std::string zone_bar_html(std::span<const ZoneEntry> zones);
std::string power_curve_html(std::span<const PowerCurvePoint> curve);  // empty for no points
std::string timeline_html(std::span<const PowerTimelinePoint> timeline);  // empty below 2 points
// "x,y x,y ...", one decimal each.
std::string polyline(std::span<const std::pair<double, double>> points);

// Formatters; "--" for a missing value.
std::string fmt_duration(std::optional<double> seconds);  // "1h 01m 01s", "0m 00s"; "--" for 0
std::string fmt_distance(std::optional<double> metres, Units units);  // "12.35 km" / "7.67 mi"
std::string fmt_elevation(std::optional<double> metres, Units units);  // "321 m" / "1053 ft"
std::string fmt_speed(std::optional<double> mps, Units units);  // "30.2 km/h" / "18.8 mph"
std::string fmt_datetime(std::optional<UtcTime> time);  // "2024-05-01 14:05"
// A double with precision > 0: fixed decimals, then the suffix; precision 0: rounded
// integer, then the suffix. An integer: as is, then the suffix.
std::string fmt_optional(std::optional<double> value, std::string_view suffix, int precision);
std::string fmt_optional(std::optional<std::int64_t> value, std::string_view suffix);
// "/api/rides/{ride_id}/summary?units=metric&token=..." (token only when non-empty).
std::string ride_summary_href(std::string_view ride_id, std::string_view token, Units units);

// Escaping.
std::string html_escape(std::string_view text);
// A double-quoted JavaScript string literal that is safe inside a <script> element: quotes,
// backslashes, control characters, <, >, &, U+2028, U+2029 and everything outside ASCII
// are written as escapes (bytes that are not UTF-8 as U+FFFD).
std::string js_string_literal(std::string_view text);

}  // namespace korvane::ride_pages
