/*
 * Builds the server-rendered HTML for the ride history table and the single-ride summary page,
 * along with the text formatters, escapers and SVG chart fragments those pages use.
 * compute_ride_stats_streamed makes one pass over a ride's samples and picks an FTP. It then
 * merges stored summary figures with ride-row and computed ones, and fills zones, power curve,
 * timeline and training metrics into a SummaryPageStats. render_summary_html turns that struct
 * into tiles, charts, zone tables and a Strava card, and adds the upload script only when it
 * writes an upload button. Text taken from rides and zones is passed through html_escape before it
 * enters markup, values placed in the script go through js_string_literal, and missing figures
 * render as "--".
 */
#include "rides/ride_pages.hpp"

#include "common/json_text.hpp"
#include "common/rounding.hpp"
#include "common/text.hpp"
#include "common/url_encoding.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace korvane::ride_pages {

namespace {

// Shown for any missing, zero or unformattable figure on both pages; the history page's muted
// resume cell writes the same two dashes directly.
constexpr std::string_view kMissing = "--";
// Two UTF-8 bytes that long_date places between the date and the time.
constexpr std::string_view kMiddleDot = "\xc2\xb7";  // U+00B7

// Fixed decimals of the exact double, ties to even (to_chars rounds the binary value like
// printf). Non-finite values read "nan", "inf", "-inf".
void append_fixed(std::string& out, double value, int decimals) {
  // The space beyond those digits covers the sign, the point and the decimals; every caller in
  // this file asks for at most 2.
  std::array<char, 400> buffer;  // the largest double has 309 integer digits
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  // written.ptr marks the end of the digits, so only the formatted characters are appended, with
  // no terminator.
  out.append(buffer.data(), written.ptr);
}

// Value-returning wrapper for the distance, elevation and speed formatters, which then add a unit.
std::string fixed(double value, int decimals) {
  std::string out;
  append_fixed(out, value, decimals);
  return out;
}

// The shortest text that reads back to the same double ("12.3", "100.0", "1e-05").
void append_shortest(std::string& out, double value) {
  // Non-finite values are spelled out here, so only finite ones reach json_text::append_double.
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    json_text::append_double(out, value);
  }
}

void append_int(std::string& out, std::int64_t value) {
  // 24 bytes exceed the 20 characters of the longest int64, its minimum with the minus sign.
  std::array<char, 24> buffer;
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), written.ptr);
}

// A plotting coordinate: one decimal.
void append_coord(std::string& out, double value) { append_fixed(out, value, 1); }

// Writes the last two decimal digits, zero-padded: 5 gives "05" and 14 gives "14". Every caller
// passes a value in 0..99, so nothing is cut.
void append_two_digits(std::string& out, std::int64_t value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// A count shown with its unit, or "--" when missing or 0.
std::string int_or_missing(std::optional<std::int64_t> value, std::string_view suffix) {
  // Zero counts as missing, so a calorie count of 0 shows "--"; int_or_missing(1234, " kcal")
  // gives "1234 kcal".
  if (!value || *value == 0) return std::string(kMissing);
  std::string out;
  append_int(out, *value);
  out += suffix;
  return out;
}

// Watts of a row: "--" when missing or 0, else rounded with " W" (0.4 W shows as "0 W":
// only a value that is 0 itself counts as missing). Not a number: "--".
std::string watts_text(std::optional<double> watts) {
  if (!watts || *watts == 0.0) return std::string(kMissing);
  const auto rounded = rounding::to_int64(*watts);
  if (!rounded) return std::string(kMissing);
  std::string out;
  append_int(out, *rounded);
  out += " W";
  return out;
}

// A stored figure as the page shows it: rounded, none when missing, 0 or not a number.
std::optional<std::int64_t> rounded_or_none(std::optional<double> value) {
  // Unlike watts_text, a value that rounds to 0 also drops out: 0.4 becomes none, so
  // int_or_missing later shows "--" for it.
  if (!value || *value == 0.0) return std::nullopt;
  const auto rounded = rounding::to_int64(*value);
  if (!rounded || *rounded == 0) return std::nullopt;
  return rounded;
}

// Turns a computed 0 into none, so the summary page's moving-time tile falls back to total time or
// the ride's duration.
std::optional<double> non_zero(double value) {
  if (value == 0.0) return std::nullopt;
  return value;
}

// Calendar fields of a UTC instant, shared by the numeric and the long date formats.
struct DateParts {
  std::int64_t year;
  unsigned month, day;
  std::int64_t hour, minute;
};

DateParts date_parts(UtcTime time) {
  // Flooring rather than truncating to whole days keeps instants before the epoch on the right
  // calendar day, so the remainder below is always 0..1439 minutes.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day ymd(day);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(time - day).count();
  // Hour and minute come from minutes past midnight: 845 gives 14 and 5.
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          minutes / 60, minutes % 60};
}

void append_year(std::string& out, std::int64_t year) {
  // Negative years keep their sign in front of the padded digits: -44 becomes "-0044", and 987
  // becomes "0987".
  if (year < 0) {
    out += '-';
    year = -year;
  }
  // Digits go to a scratch string first, so their count is known before padding.
  std::string digits;
  append_int(digits, year);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

// "May 01, 2024 · 14:05"
std::string long_date(UtcTime time) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  const DateParts parts = date_parts(time);
  // Month 1..12 maps to index 0..11: (1 + 11) % 12 is 0 for January, and (12 + 11) % 12 is 11 for
  // December.
  std::string out(kMonths[(parts.month + 11) % 12]);
  out += ' ';
  append_two_digits(out, parts.day);
  out += ", ";
  append_year(out, parts.year);
  out += ' ';
  out += kMiddleDot;
  out += ' ';
  append_two_digits(out, parts.hour);
  out += ':';
  append_two_digits(out, parts.minute);
  return out;
}

// Strips every trailing slash, so appending "/activities/" never yields a double slash; a base
// made only of slashes becomes empty.
std::string_view trim_trailing_slash(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// The Strava logo: an 18 px glyph in the text colour, 8 px before the text (CSS).
constexpr std::string_view kStravaLogo =
    "<svg class=\"strava-logo\" viewBox=\"0 0 24 24\" width=\"18\" height=\"18\" aria-hidden=\"true\" "
    "focusable=\"false\"><path fill=\"currentColor\" d=\"M15.39 17.94l-2.09-4.12h-3.07L15.39 24l5.15-10.18h-3.07"
    "m-7.01-5.59l2.84 5.59h4.17L10.46 0l-7 13.82h4.17\"/></svg>";

// Shared start of both pages, ending inside an open title element; each renderer writes its own
// title text and closes the tag.
constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";

// Styles for the history table. Below 1000 px each row becomes a card, and each cell labels itself
// with ::before content chosen by column position, so these labels must follow the column order
// written by render_ride_history_html. The ninth cell is hidden when it holds only the muted
// placeholder.
constexpr std::string_view kHistoryStyle = R"(*{box-sizing:border-box}
body{margin:0;background:#0f172a;color:#e5e7eb;font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;font-variant-numeric:tabular-nums;line-height:1.4}
.page{max-width:1040px;margin:0 auto;padding:32px 20px 48px}
h1{margin:0 0 4px;font-size:28px;font-weight:700}
.subtitle{margin:0 0 20px;color:#94a3b8}
.card{background:#111827;border:1px solid #1f2937;border-radius:14px;overflow-x:auto}
table{width:100%;border-collapse:collapse}
th{padding:12px 10px;text-align:left;font-size:11px;font-weight:600;text-transform:uppercase;letter-spacing:.08em;color:#94a3b8;border-bottom:1px solid #1f2937;white-space:nowrap}
td{padding:12px 10px;border-bottom:1px solid #1f2937;white-space:nowrap;font-size:14px}
tbody tr:last-child td{border-bottom:none}
tbody tr:hover{background:#1f2937}
.time-cell{color:#cbd5e1}
.name-cell{white-space:normal;font-weight:600;min-width:120px}
.details-link{display:inline-block;padding:6px 12px;border-radius:8px;background:#1d4ed8;color:#eff6ff;text-decoration:none;font-size:13px;font-weight:600}
.details-link:hover{background:#2563eb}
.resume-link{background:#15803d;color:#dcfce7}
.resume-link:hover{background:#16a34a}
.muted-cell{color:#64748b}
.empty-state{text-align:center;color:#94a3b8;padding:32px 14px}
@media (max-width:1000px){.card{background:none;border:none;border-radius:0;overflow:visible}
.rides-table,.rides-table tbody,.rides-table tr{display:block;width:100%}
.rides-table thead{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
.rides-table tbody tr{display:flex;flex-wrap:wrap;gap:0 10px;margin:0 0 12px;padding:4px 14px 14px;background:#111827;border:1px solid #1f2937;border-radius:14px}
.rides-table tbody tr:hover{background:#111827}
.rides-table tbody tr td{flex:1 1 100%;display:flex;justify-content:space-between;align-items:baseline;gap:16px;min-width:0;padding:9px 0;border-bottom:1px solid #1f2937;white-space:normal;text-align:right;overflow-wrap:anywhere}
.rides-table tbody tr td::before{flex:none;color:#94a3b8;font-size:11px;font-weight:600;text-transform:uppercase;letter-spacing:.08em;text-align:left}
.rides-table td:nth-child(1)::before{content:"Started"}
.rides-table td:nth-child(2)::before{content:"Ride Name"}
.rides-table td:nth-child(3)::before{content:"Moving Time"}
.rides-table td:nth-child(4)::before{content:"Distance"}
.rides-table td:nth-child(5)::before{content:"Elevation"}
.rides-table td:nth-child(6)::before{content:"Avg Power"}
.rides-table td:nth-child(7)::before{content:"NP"}
.rides-table tbody tr td:nth-child(8),.rides-table tbody tr td:nth-child(9){flex:1 1 140px;display:block;padding:14px 0 0;border-bottom:none}
.rides-table tbody tr td:nth-child(8)::before,.rides-table tbody tr td:nth-child(9)::before{content:none}
.rides-table tbody tr td:nth-child(9):has(.muted-cell){display:none}
.rides-table .details-link{display:block;padding:10px 12px;text-align:center;font-size:14px}
.rides-table tbody tr td.empty-state{display:block;padding:20px 0 8px;text-align:center;border-bottom:none}
.rides-table tbody tr td.empty-state::before{content:none}}
@media (max-width:720px){.page{padding:20px 10px 32px}h1{font-size:22px}th{padding:8px 8px;font-size:10px}td{padding:8px 8px;font-size:12px}.details-link{padding:4px 8px;font-size:12px}.rides-table tbody tr{padding:2px 12px 12px}.rides-table tbody tr td{padding:7px 0}}
)";

// Styles for the summary page. The class names match the markup from the tile, zone-table, chart
// and Strava code below; under 520 px the zone table hides its second column, the zone type.
constexpr std::string_view kSummaryStyle = R"(*{box-sizing:border-box}
body{margin:0;min-height:100vh;background-color:#0b1020;background-image:radial-gradient(circle at 0% 0%,rgba(56,189,248,.16),transparent 45%),radial-gradient(circle at 100% 0%,rgba(249,115,22,.14),transparent 45%);background-repeat:no-repeat;color:#e5e7eb;font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;font-variant-numeric:tabular-nums;line-height:1.4}
.page{max-width:1040px;margin:0 auto;padding:32px 20px 48px}
.ride-header h1{margin:0 0 4px;font-size:28px;font-weight:700}
.ride-date{margin:0 0 20px;color:#94a3b8;min-height:1.4em}
.headline-grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(140px,1fr));gap:12px;margin-bottom:16px}
.analytics-grid{display:grid;grid-template-columns:repeat(4,minmax(0,1fr));gap:12px;margin-bottom:16px}
.tile{background:#1f2937;border:1px solid #374151;border-radius:12px;padding:12px 14px}
.tile-label{font-size:12px;font-weight:600;text-transform:uppercase;letter-spacing:.06em;color:#94a3b8}
.tile-value{margin-top:6px;font-size:20px;font-weight:700;color:#f8fafc;white-space:nowrap}
.tile-hint{margin-top:4px;font-size:12px;color:#64748b}
.card{background:#1f2937;border:1px solid #374151;border-radius:14px;padding:18px 20px;margin-bottom:16px}
.card h2{margin:0 0 4px;font-size:18px;font-weight:700}
.card-note{margin:0 0 12px;color:#94a3b8;font-size:13px}
.chart{display:block;width:100%;height:auto}
.chips{display:flex;flex-wrap:wrap;gap:8px;margin-top:12px}
.chip{display:flex;gap:6px;align-items:baseline;padding:6px 10px;border-radius:999px;background:#111827;border:1px solid #374151;font-size:13px}
.chip-label{color:#94a3b8;font-weight:600}
.chip-watts{color:#f8fafc;font-weight:700}
.chip-wkg{color:#38bdf8}
.sub-stats{display:flex;flex-wrap:wrap;gap:24px;margin:10px 0 8px}
.sub-label{display:block;font-size:12px;text-transform:uppercase;letter-spacing:.06em;color:#94a3b8}
.sub-value{display:block;font-size:18px;font-weight:700}
.zone-card{overflow-x:auto}
.zone-table{width:100%;border-collapse:collapse;margin-top:8px}
.zone-table th{padding:8px 10px;text-align:left;font-size:11px;font-weight:600;text-transform:uppercase;letter-spacing:.06em;color:#94a3b8;border-bottom:1px solid #374151}
.zone-table td{padding:8px 10px;border-bottom:1px solid #374151;font-size:14px}
.zone-table tr:last-child td{border-bottom:none}
.zone-name{white-space:nowrap;font-weight:600}
.zone-dot{display:inline-block;width:8px;height:8px;border-radius:50%;margin-right:8px;vertical-align:middle}
.zone-label{color:#cbd5e1}
.zone-range,.zone-time{white-space:nowrap;color:#cbd5e1}
.zone-dist{width:36%;white-space:nowrap}
.bar-track{display:inline-block;width:calc(100% - 56px);height:6px;background:#374151;border-radius:3px;overflow:hidden;vertical-align:middle}
.bar{display:block;height:100%;border-radius:3px}
.zone-pct{display:inline-block;width:48px;margin-left:8px;text-align:right;color:#94a3b8;font-size:13px}
.btn{display:inline-flex;align-items:center;gap:8px;padding:10px 18px;border:none;border-radius:10px;font:inherit;font-weight:600;text-decoration:none;cursor:pointer}
.btn-strava{background:#fc4c02;color:#fff}
.btn-strava:hover{filter:brightness(1.08)}
.btn-uploaded{background:#1a5e3a;color:#6ee7b7}
.btn:disabled{opacity:.45;cursor:default;filter:none}
.strava-logo{width:18px;height:18px;flex:none}
.strava-msg{margin:10px 0 0;color:#94a3b8;font-size:13px;min-height:1.2em}
.strava-msg-error{color:#f87171}
@media (max-width:760px){.headline-grid,.analytics-grid{grid-template-columns:repeat(2,minmax(0,1fr))}.page{padding:20px 12px 32px}.zone-table td,.zone-table th{padding:6px 6px}}
@media (max-width:520px){.analytics-grid{grid-template-columns:minmax(0,1fr)}.zone-card{padding:16px 12px}.zone-table td,.zone-table th{padding:6px 4px;font-size:12px}.zone-table th:nth-child(2),.zone-table td:nth-child(2){display:none}.zone-dist{width:auto;min-width:84px}.bar-track{width:calc(100% - 44px)}.zone-pct{width:38px;margin-left:6px;font-size:12px}}
)";

// The upload button's script; `token` and `url` are JavaScript string literals. The button
// keeps its logo markup for the re-enabled and uploaded states. The nonce, when given, lets
// it run under the answer's Content-Security-Policy.
void append_upload_script(std::string& out, std::string_view ride_id, std::string_view token,
                          std::string_view nonce) {
  // The nonce attribute is written only when a nonce is given, and it is HTML-escaped because it
  // sits inside a quoted attribute.
  out += "<script";
  if (!nonce.empty()) {
    out += " nonce=\"";
    out += html_escape(nonce);
    out += '"';
  }
  out += ">\n(function () {\n  var token = ";
  // The token and the URL go in through js_string_literal, which escapes quotes and angle
  // brackets, so neither can close the string or the script element.
  out += js_string_literal(token);
  out += ";\n  var uploadUrl = ";
  // The ride id enters only this upload URL, and the whole URL is then escaped as one JavaScript
  // string.
  out += js_string_literal("/api/rides/" + std::string(ride_id) + "/upload-to-strava");
  // The script finds the button and the message by the ids render_summary_html writes, and copies
  // the logo markup before the first click, because setting textContent drops it. It then POSTs
  // with the bearer token. On success, the reply's strava_url becomes a new link that replaces the
  // button; on failure, the script re-enables the button, restores the logo and label, and shows
  // the server's text in the error style.
  out += R"JS(;
  var button = document.getElementById("strava-btn");
  var message = document.getElementById("strava-msg");
  if (!button || !message) return;
  var logo = button.querySelector("svg").outerHTML;
  button.addEventListener("click", function () {
    button.disabled = true;
    button.textContent = "Uploading\u2026";
    fetch(uploadUrl, {
      method: "POST",
      headers: {"Content-Type": "application/json", "Authorization": "Bearer " + token}
    }).then(function (response) {
      if (!response.ok) {
        return response.text().then(function (text) { throw new Error(text); });
      }
      return response.json();
    }).then(function (data) {
      var link = document.createElement("a");
      link.className = "btn btn-strava btn-uploaded";
      link.href = data.strava_url;
      link.target = "_blank";
      link.rel = "noopener noreferrer";
      link.innerHTML = logo;
      link.appendChild(document.createTextNode("View on Strava"));
      button.replaceWith(link);
      message.textContent = "";
      message.className = "strava-msg";
    }).catch(function (error) {
      button.disabled = false;
      button.innerHTML = logo;
      button.appendChild(document.createTextNode("Upload to Strava"));
      message.textContent = "Upload failed: " + (error && error.message !== undefined ? error.message : String(error));
      message.className = "strava-msg strava-msg-error";
    });
  });
})();
</script>
)JS";
}

// Label and value go in as given, so callers pass markup-ready text: fixed labels and formatter
// output.
void append_tile(std::string& out, std::string_view label, std::string_view value) {
  out += "<div class=\"tile\"><div class=\"tile-label\">";
  out += label;
  out += "</div><div class=\"tile-value\">";
  out += value;
  out += "</div></div>\n";
}

// The same tile with a smaller hint line under the value, used for the analytics grid.
void append_hint_tile(std::string& out, std::string_view label, std::string_view value, std::string_view hint) {
  out += "<div class=\"tile\"><div class=\"tile-label\">";
  out += label;
  out += "</div><div class=\"tile-value\">";
  out += value;
  out += "</div><div class=\"tile-hint\">";
  out += hint;
  out += "</div></div>\n";
}

// A label and value pair for the sub-stats row above each zone table.
void append_sub_stat(std::string& out, std::string_view label, std::string_view value) {
  out += "<div class=\"sub-stat\"><span class=\"sub-label\">";
  out += label;
  out += "</span><span class=\"sub-value\">";
  out += value;
  out += "</span></div>";
}

}  // namespace

// Only the exact lowercase "imperial" selects imperial; any other text, including an empty one or
// "Imperial", gives metric.
Units normalize_units(std::string_view units) { return units == "imperial" ? Units::Imperial : Units::Metric; }

// Inverse of normalize_units for the two enum values, used to write the units query parameter.
std::string_view units_text(Units units) { return units == Units::Imperial ? "imperial" : "metric"; }

// ---- Formatters ----

std::string fmt_duration(std::optional<double> seconds) {
  // Zero, non-finite and out-of-range inputs show "--"; the 9e18 bound keeps the truncated value
  // inside int64 before the cast.
  if (!seconds || *seconds == 0.0 || !std::isfinite(*seconds) || std::fabs(*seconds) >= 9.0e18) {
    return std::string(kMissing);
  }
  // Fractions are dropped, not rounded: 59.9 s shows as "0m 59s".
  const auto total = static_cast<std::int64_t>(std::trunc(*seconds));
  // Floor division, so that the minutes and seconds are never negative.
  const auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); };
  // Worked example: 3725.9 s truncates to 3725, giving 1 hour with 125 s left, so 2 minutes and 5
  // seconds, "1h 02m 05s"; 125 s alone gives "2m 05s".
  const std::int64_t hours = floor_div(total, 3600);
  const std::int64_t rest = total - hours * 3600;
  const std::int64_t minutes = rest / 60;
  const std::int64_t secs = rest % 60;
  std::string out;
  // Minutes are zero-padded only after an hour figure; without hours they print bare.
  if (hours > 0) {
    append_int(out, hours);
    out += "h ";
    append_two_digits(out, minutes);
  } else {
    append_int(out, minutes);
  }
  out += "m ";
  append_two_digits(out, secs);
  out += 's';
  return out;
}

std::string fmt_distance(std::optional<double> metres, Units units) {
  // Unlike the count formatters, a 0 here is shown as "0.00 km" rather than treated as missing.
  if (!metres) return std::string(kMissing);
  // 1609.344 metres per mile: 25000 m gives "25.00 km" or "15.53 mi".
  return units == Units::Imperial ? fixed(*metres / 1609.344, 2) + " mi" : fixed(*metres / 1000.0, 2) + " km";
}

std::string fmt_elevation(std::optional<double> metres, Units units) {
  if (!metres) return std::string(kMissing);
  // Feet use 3.28084 per metre with no decimals: 100 m gives "328 ft".
  return units == Units::Imperial ? fixed(*metres * 3.28084, 0) + " ft" : fixed(*metres, 0) + " m";
}

std::string fmt_speed(std::optional<double> mps, Units units) {
  if (!mps) return std::string(kMissing);
  // Metres per second times 3.6 gives km/h, and times 2.236936 gives mph: 10 m/s shows "36.0 km/h"
  // or "22.4 mph".
  return units == Units::Imperial ? fixed(*mps * 2.236936, 1) + " mph" : fixed(*mps * 3.6, 1) + " km/h";
}

// Numeric year-month-day and hour:minute form in UTC, for the history table's Started column.
std::string fmt_datetime(std::optional<UtcTime> time) {
  if (!time) return std::string(kMissing);
  const DateParts parts = date_parts(*time);
  std::string out;
  append_year(out, parts.year);
  out += '-';
  append_two_digits(out, parts.month);
  out += '-';
  append_two_digits(out, parts.day);
  out += ' ';
  append_two_digits(out, parts.hour);
  out += ':';
  append_two_digits(out, parts.minute);
  return out;
}

std::string fmt_optional(std::optional<double> value, std::string_view suffix, int precision) {
  if (!value) return std::string(kMissing);
  std::string out;
  // A positive precision keeps that many decimals, and 0 or less rounds to a whole number: 0.856
  // with precision 2 gives "0.86". A value of 0 itself prints "0", unlike with int_or_missing.
  if (precision > 0) {
    append_fixed(out, *value, precision);
  } else {
    // A value that rounding::to_int64 cannot turn into an integer shows "--" instead of a number.
    const auto rounded = rounding::to_int64(*value);
    if (!rounded) return std::string(kMissing);
    append_int(out, *rounded);
  }
  out += suffix;
  return out;
}

// Integer overload: 0 and negative values show as they are, and only an absent value gives "--".
std::string fmt_optional(std::optional<std::int64_t> value, std::string_view suffix) {
  if (!value) return std::string(kMissing);
  std::string out;
  append_int(out, *value);
  out += suffix;
  return out;
}

// Builds the Stats link. The units parameter always comes first in the query, and the token
// follows only when non-empty; both are form-encoded, while the ride id is appended as given.
std::string ride_summary_href(std::string_view ride_id, std::string_view token, Units units) {
  url::Params query = {{"units", std::string(units_text(units))}};
  if (!token.empty()) query.emplace_back("token", std::string(token));
  std::string out = "/api/rides/";
  out += ride_id;
  out += "/summary?";
  out += url::encode_form(query);
  return out;
}

// ---- Escaping ----

std::string html_escape(std::string_view text) {
  // The 16 spare bytes absorb a few entities before the string has to grow.
  std::string out;
  out.reserve(text.size() + 16);
  // Only these five characters change; every other byte, including UTF-8 sequences, is copied
  // unchanged, which covers element text and double- or single-quoted attributes.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string js_string_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes one UTF-16 code unit as a backslash-u escape with four lowercase hex digits, top nibble
  // first.
  const auto unit = [](std::string& out, std::uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xf];
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // ASCII passes through except for the characters handled below; everything from 0x80 up is
    // decoded and escaped, so the literal is pure ASCII.
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Quotes end the literal; < > & could end the script element or open a comment.
          if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&') {
            unit(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    // text::sequence_length gives the byte length of the UTF-8 sequence at i along with its code
    // point, or 0 when the bytes do not form one.
    const std::size_t length = text::sequence_length(text, i, &code);
    // Undecodable bytes become U+FFFD one byte at a time, so the loop always advances.
    if (length == 0) {
      unit(out, 0xfffd);
      ++i;
      continue;
    }
    // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
    // gives 0xd83d and 0xde00.
    if (code >= 0x10000) {
      code -= 0x10000;
      unit(out, 0xd800 + (code >> 10));
      unit(out, 0xdc00 + (code & 0x3ff));
    } else {
      unit(out, code);  // also U+2028 and U+2029, which end a line in older JavaScript
    }
    i += length;
  }
  out += '"';
  return out;
}

// ---- Statistics ----

SummaryPageStats compute_ride_stats(const PageRide& ride, std::span<const RideSample> samples,
                                    std::optional<std::int64_t> user_ftp, std::optional<double> weight_kg,
                                    const std::optional<RideSummaryStats>& stored_summary) {
  // Wraps the in-memory span as a SampleSource and runs the same single pass.
  return compute_ride_stats_streamed(ride, samples_of(samples), user_ftp, weight_kg, stored_summary);
}

SummaryPageStats compute_ride_stats_streamed(const PageRide& ride, const SampleSource& samples,
                                             std::optional<std::int64_t> user_ftp, std::optional<double> weight_kg,
                                             const std::optional<RideSummaryStats>& stored_summary) {
  // One pass over the log. The zones need the FTP (which may come from this pass's
  // summary) and the highest heart rate, so each sample's interval and values are kept,
  // 24 bytes a sample, and the zones filled afterwards.
  struct ZoneInput {
    double dt_s;
    double power;  // NaN: none
    double heart_rate;
  };
  // A missing power or heart rate is kept as NaN, since ZoneInput holds plain doubles.
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  RideStatsAccumulator accumulator;
  HrZoneHighest heart_rates;
  std::vector<ZoneInput> zone_inputs;
  std::optional<std::int64_t> previous_t_ms;
  samples([&](const RideSample& sample) {
    accumulator.add(sample);
    heart_rates.add(sample);
    // The first sample has no predecessor, so its interval is 0; later samples use
    // sample_interval_s from the previous timestamp.
    const double dt = previous_t_ms ? sample_interval_s(*previous_t_ms, sample.t_ms) : 0.0;
    previous_t_ms = sample.t_ms;
    zone_inputs.push_back({dt, sample.power_smoothed.value_or(kNone), sample.hr.value_or(kNone)});
  });
  // This 1 Hz power series feeds the power curve, the timeline and the training metrics.
  const std::vector<double> series = accumulator.power_1hz();
  // This pass's summary may be replaced by the stored one below, but it first serves as an FTP
  // reference.
  RideSummaryStats record = accumulator.summary();

  // FTP order: a non-zero rider FTP wins; otherwise the FTP is 105% of a reference average power
  // taken from the stored summary, then this pass, then the ride row; it stays 200 when no usable
  // reference exists.
  std::int64_t ftp = 200;
  if (user_ftp && *user_ftp != 0) {
    ftp = *user_ftp;
  } else {
    double reference = 0.0;
    if (stored_summary && stored_summary->avg_power_w && *stored_summary->avg_power_w != 0.0) {
      reference = *stored_summary->avg_power_w;
    } else if (record.avg_power_w && *record.avg_power_w != 0.0) {
      reference = *record.avg_power_w;
    } else {
      reference = ride.avg_power_w;
    }
    // A reference that is not a number (a damaged log) or beyond any real power keeps 200.
    if (reference > 10.0 && std::isfinite(reference) && reference < 1e12) {
      // The result is truncated and kept at least 1: a 200 W reference gives 210. A reference of
      // 10 W or less never reaches this line, so 200 stays.
      ftp = std::max<std::int64_t>(1, static_cast<std::int64_t>(1.05 * reference));
    }
  }

  SummaryPageStats stats;
  stats.ftp = ftp;
  stats.weight_kg = weight_kg;
  // With a stored summary, its figures win outright; without one, the ride row wins wherever it is
  // non-zero, and this pass fills in the rest.
  if (stored_summary) {
    record = *stored_summary;  // the stored figures are the ride's, and feed the training metrics
    stats.distance_m = record.distance_ridden_m;
    stats.elevation_gain_m = record.elevation_gain_m;
    stats.moving_time_s = record.moving_time_s;
    stats.total_time_s = record.total_time_s;
    stats.avg_speed_mps = record.avg_speed_mps;
  } else {
    stats.distance_m = ride.distance_m != 0.0 ? ride.distance_m : record.distance_ridden_m;
    stats.elevation_gain_m = ride.elevation_gain_m != 0.0 ? ride.elevation_gain_m : record.elevation_gain_m;
    // Moving time comes only from this pass, and a 0 becomes none.
    stats.moving_time_s = non_zero(record.moving_time_s);
    stats.total_time_s = ride.duration_s != 0.0 ? ride.duration_s : record.total_time_s;
    stats.avg_speed_mps = ride.avg_speed_mps != 0.0 ? ride.avg_speed_mps : record.avg_speed_mps;
  }
  // Rounded figures drop out when they are missing, 0 or round to 0, so the page shows "--" for
  // them.
  stats.avg_hr = rounded_or_none(record.avg_hr);
  stats.max_hr = rounded_or_none(record.max_hr);
  stats.avg_power = rounded_or_none(record.avg_power_w);
  stats.max_power = rounded_or_none(record.max_power_w);
  stats.np = rounded_or_none(record.np_w);
  stats.calories = record.calories;

  stats.has_hr = heart_rates.any_heart_rate();
  // Power zones are always built from the chosen FTP; heart-rate zones are built only when some
  // sample had a heart rate, using heart_rates.effective_max.
  PowerZoneTime power_zones(ftp);
  std::optional<HrZoneTime> hr_zones;
  if (stats.has_hr) hr_zones.emplace(heart_rates.effective_max(std::nullopt));
  // Zones are filled only now, after the FTP and the heart-rate maximum are settled, from the
  // intervals kept during the pass.
  for (const ZoneInput& input : zone_inputs) {
    power_zones.add_interval(input.dt_s, input.power);
    if (hr_zones) hr_zones->add_interval(input.dt_s, input.heart_rate);
  }
  stats.power_zones = power_zones.entries();
  if (hr_zones) stats.hr_zones = hr_zones->entries();
  stats.power_curve = power_curve_of(series, std::nullopt, weight_kg);
  stats.power_timeline = power_timeline_of(series, 180);
  // FTP is passed in, so the intensity figures match the FTP shown in the Intensity hint and the
  // power-zone note.
  stats.training = training_metrics_of(series, record, ftp, weight_kg);
  return stats;
}

// ---- Fragments ----

std::string polyline(std::span<const std::pair<double, double>> points) {
  // Reserves about 12 characters for each "x,y " pair up front.
  std::string out;
  out.reserve(points.size() * 12);
  // Points become space-separated "x,y" pairs with one decimal each, the form SVG points
  // attributes take: (46, 122) gives "46.0,122.0".
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) out += ' ';
    append_coord(out, points[i].first);
    out += ',';
    append_coord(out, points[i].second);
  }
  return out;
}

std::string zone_bar_html(std::span<const ZoneEntry> zones) {
  // largest is the biggest percentage among zones that have time; zones with 0 seconds are ignored
  // here and skipped below.
  double largest = 0.0;
  for (const ZoneEntry& zone : zones) {
    if (zone.seconds != 0) largest = std::max(largest, zone.pct);
  }
  std::string out =
      "<table class=\"zone-table\">\n<thead><tr><th>Zone</th><th>Type</th><th>Range</th><th>Time</th>"
      "<th>Distribution</th></tr></thead>\n<tbody>\n";
  for (const ZoneEntry& zone : zones) {
    if (zone.seconds == 0) continue;
    // The colour is escaped once and written twice, into the dot's style and the bar's style.
    const std::string color = html_escape(zone.color);
    out += "<tr><td class=\"zone-name\"><span class=\"zone-dot\" style=\"background:";
    out += color;
    out += "\"></span>";
    out += html_escape(zone.name);
    out += "</td><td class=\"zone-label\">";
    out += html_escape(zone.label);
    out += "</td><td class=\"zone-range\">";
    // The range text is the watt range when present, otherwise the bpm range, otherwise empty.
    out += html_escape(zone.watt_range ? *zone.watt_range : zone.bpm_range.value_or(""));
    out += "</td><td class=\"zone-time\">";
    // Zone seconds reuse the duration format, so a 65 s zone reads "1m 05s".
    out += fmt_duration(static_cast<double>(zone.seconds));
    out += "</td><td class=\"zone-dist\"><span class=\"bar-track\"><span class=\"bar\" style=\"width:";
    // The largest shown zone fills the track; the others scale to it.
    append_fixed(out, largest > 0.0 ? zone.pct / largest * 100.0 : 0.0, 1);
    out += "%;background:";
    out += color;
    out += "\"></span></span><span class=\"zone-pct\">";
    // Example: shown zones at 40% and 20% draw bars 100.0% and 50.0% wide, while their labels
    // still read 40% and 20%.
    append_shortest(out, zone.pct);
    out += "%</span></td></tr>\n";
  }
  out += "</tbody>\n</table>\n";
  return out;
}

std::string power_curve_html(std::span<const PowerCurvePoint> curve) {
  // With no curve points there is no card at all.
  if (curve.empty()) return {};
  // Plot box inside the 720 by 260 viewBox: x runs from 46 to 702, and y from 18 down to the
  // baseline at 226.
  constexpr double kLeft = 46.0, kTop = 18.0, kWidth = 656.0, kHeight = 208.0, kBaseline = kTop + kHeight;
  double max_watts = 0.0;
  std::int64_t max_duration = 0;
  for (const PowerCurvePoint& point : curve) {
    max_watts = std::max(max_watts, point.watts);
    max_duration = std::max(max_duration, point.duration_s);
  }
  // A curve that is all 0 W divides by 1 instead of 0, leaving every point on the baseline.
  if (max_watts == 0.0) max_watts = 1.0;
  // The x axis is log10 of duration and spans at least one decade, so short curves are not
  // stretched across the whole width.
  const double max_x = std::max(1.0, std::log10(static_cast<double>(std::max<std::int64_t>(max_duration, 1))));

  std::vector<std::pair<double, double>> points;
  points.reserve(curve.size());
  for (const PowerCurvePoint& point : curve) {
    // Example with a longest window of 3600 s: max_x is about 3.556, so 3600 s lands at 702.0 and
    // 5 s at about 174.9; durations below 1 s count as 1 and sit at 46.0.
    const double x = kLeft + std::log10(std::max(1.0, static_cast<double>(point.duration_s))) / max_x * kWidth;
    // Watts scale linearly down from the top: with 800 W the highest, 400 W sits at 18 + 0.5 * 208
    // = 122.
    const double y = kTop + (1.0 - point.watts / max_watts) * kHeight;
    points.emplace_back(x, y);
  }
  const std::string line = polyline(points);

  std::string out =
      "<section class=\"card chart-card\">\n<h2>Power Duration Curve</h2>\n"
      "<p class=\"card-note\">Best rolling average power for each effort window.</p>\n"
      "<svg class=\"chart\" viewBox=\"0 0 720 260\" role=\"img\" aria-label=\"Power duration curve\">\n"
      "<defs><linearGradient id=\"curve-fill\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
      "<stop offset=\"0\" stop-color=\"#38bdf8\" stop-opacity=\"0.55\"/>"
      "<stop offset=\"1\" stop-color=\"#f97316\" stop-opacity=\"0.12\"/></linearGradient></defs>\n";
  // Four gridlines at 25%, 50%, 75% and 100% of the highest power, each labelled at the left with
  // its rounded watts.
  for (const double fraction : {0.25, 0.5, 0.75, 1.0}) {
    const double y = kTop + (1.0 - fraction) * kHeight;
    out += "<line x1=\"46\" y1=\"";
    append_coord(out, y);
    out += "\" x2=\"702\" y2=\"";
    append_coord(out, y);
    out += "\" stroke=\"#94a3b8\" stroke-opacity=\"0.15\" stroke-width=\"1\"/>";
    out += "<text x=\"8\" y=\"";
    append_coord(out, y + 4.0);
    out += "\" fill=\"#64748b\" font-size=\"12\">";
    if (const auto label = rounding::to_int64(max_watts * fraction)) {
      append_int(out, *label);
    } else {
      out += kMissing;
    }
    out += "W</text>\n";
  }
  // The line is drawn twice: a wide, faint stroke under a narrow, solid one.
  out += "<polyline points=\"";
  out += line;
  out += "\" fill=\"none\" stroke=\"#38bdf8\" stroke-opacity=\"0.18\" stroke-width=\"12\" "
         "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n";
  out += "<polyline points=\"";
  out += line;
  out += "\" fill=\"none\" stroke=\"#38bdf8\" stroke-width=\"4\" stroke-linecap=\"round\" "
         "stroke-linejoin=\"round\"/>\n";
  // The fill polygon follows the curve, then drops to the baseline under the last point and
  // returns under the first, closing the area beneath the curve.
  out += "<polygon points=\"";
  out += line;
  out += ' ';
  append_coord(out, points.back().first);
  out += ',';
  append_coord(out, kBaseline);
  out += ' ';
  append_coord(out, points.front().first);
  out += ',';
  append_coord(out, kBaseline);
  out += "\" fill=\"url(#curve-fill)\" stroke=\"none\"/>\n";
  // Each point gets a marker and its escaped label under the axis at y 250.
  for (std::size_t i = 0; i < curve.size(); ++i) {
    out += "<circle cx=\"";
    append_coord(out, points[i].first);
    out += "\" cy=\"";
    append_coord(out, points[i].second);
    out += "\" r=\"4.5\" fill=\"#0f172a\" stroke=\"#f97316\" stroke-width=\"3\"/>";
    out += "<text x=\"";
    append_coord(out, points[i].first);
    out += "\" y=\"250\" text-anchor=\"middle\" fill=\"#64748b\" font-size=\"12\">";
    out += html_escape(curve[i].label);
    out += "</text>\n";
  }
  out += "</svg>\n<div class=\"chips\">\n";
  // The chips repeat each window's rounded watts, and add W/kg only when the point has it.
  for (const PowerCurvePoint& point : curve) {
    out += "<div class=\"chip\"><span class=\"chip-label\">";
    out += html_escape(point.label);
    out += "</span><span class=\"chip-watts\">";
    out += fmt_optional(point.watts, " W", 0);
    out += "</span>";
    if (point.w_kg) {
      out += "<span class=\"chip-wkg\">";
      append_shortest(out, *point.w_kg);
      out += " W/kg</span>";
    }
    out += "</div>\n";
  }
  out += "</div>\n</section>\n";
  return out;
}

std::string timeline_html(std::span<const PowerTimelinePoint> timeline) {
  // A trace needs at least two points; otherwise nothing is rendered.
  if (timeline.size() < 2) return {};
  constexpr double kMargin = 14.0, kWidth = 692.0, kHeight = 122.0;
  std::int64_t max_t = 0;
  double max_watts = 0.0;
  for (const PowerTimelinePoint& point : timeline) {
    max_t = std::max(max_t, point.t_s);
    max_watts = std::max(max_watts, point.watts);
  }
  // Time and watts scale to their maxima, guarded against 0: x runs from 14 to 706 and y from 14
  // to 136 inside the 720 by 150 viewBox.
  const double t_scale = max_t == 0 ? 1.0 : static_cast<double>(max_t);
  if (max_watts == 0.0) max_watts = 1.0;
  std::vector<std::pair<double, double>> points;
  points.reserve(timeline.size());
  for (const PowerTimelinePoint& point : timeline) {
    points.emplace_back(kMargin + static_cast<double>(point.t_s) / t_scale * kWidth,
                        kMargin + (1.0 - point.watts / max_watts) * kHeight);
  }
  std::string out =
      "<section class=\"card chart-card\">\n<h2>Ride Power Trace</h2>\n"
      "<p class=\"card-note\">Downsampled power output across the full ride.</p>\n"
      "<svg class=\"chart\" viewBox=\"0 0 720 150\" role=\"img\" aria-label=\"Ride power trace\">\n"
      "<polyline points=\"";
  out += polyline(points);
  out += "\" fill=\"none\" stroke=\"#f97316\" stroke-width=\"3\" stroke-linecap=\"round\" "
         "stroke-linejoin=\"round\"/>\n</svg>\n</section>\n";
  return out;
}

// ---- Pages ----

std::string render_ride_history_html(std::span<const HistoryRide> rides, std::string_view token, Units units) {
  std::string out(kPageHead);
  out += "Ride History</title>\n<style>\n";
  out += kHistoryStyle;
  out += "</style>\n</head>\n<body>\n<main class=\"page\">\n"
         "<header class=\"page-header\">\n<h1>Ride History</h1>\n"
         "<p class=\"subtitle\">Rides recorded for the authenticated rider.</p>\n</header>\n"
         "<section class=\"card\">\n<table class=\"rides-table\">\n<thead><tr><th>Started</th>"
         "<th>Ride Name</th><th>Moving Time</th><th>Distance</th><th>Elevation</th><th>Avg Power</th>"
         "<th>NP</th><th>Stats</th><th>Resume</th></tr></thead>\n<tbody>\n";
  for (const HistoryRide& entry : rides) {
    const PageRide& ride = entry.ride;
    // A stored summary, when present, supplies the row's time, distance, elevation and power
    // figures; otherwise the ride row does, and NP shows "--".
    const RideSummaryStats* summary = entry.summary ? &*entry.summary : nullptr;
    // Name order: a non-empty route name, then the ride's own name, then "Ride".
    std::string_view name = "Ride";
    if (entry.route_name && !entry.route_name->empty()) {
      name = *entry.route_name;
    } else if (!ride.name.empty()) {
      name = ride.name;
    }
    out += "<tr><td class=\"time-cell\">";
    out += fmt_datetime(ride.started_at);
    out += "</td><td class=\"name-cell\">";
    out += html_escape(name);
    out += "</td><td>";
    // Without a summary, the row shows the ride's total duration under Moving Time.
    out += fmt_duration(summary ? summary->moving_time_s : ride.duration_s);
    out += "</td><td>";
    out += fmt_distance(summary ? summary->distance_ridden_m : ride.distance_m, units);
    out += "</td><td>";
    out += fmt_elevation(summary ? summary->elevation_gain_m : ride.elevation_gain_m, units);
    out += "</td><td>";
    out += watts_text(summary ? summary->avg_power_w : std::optional<double>(ride.avg_power_w));
    out += "</td><td>";
    out += watts_text(summary ? summary->np_w : std::nullopt);
    out += "</td><td><a class=\"details-link\" href=\"";
    // The href is escaped because its query joins parameters with an ampersand.
    out += html_escape(ride_summary_href(ride.id, token, units));
    out += "\">Stats</a></td><td>";
    // Rows without a resume link show a muted dash, which the narrow layout hides.
    if (entry.resume_link) {
      out += "<a class=\"details-link resume-link\" href=\"";
      out += html_escape(*entry.resume_link);
      out += "\">Resume</a>";
    } else {
      out += "<span class=\"muted-cell\">--</span>";
    }
    out += "</td></tr>\n";
  }
  // An empty list still gets one row spanning all nine columns, so the table body is never bare.
  if (rides.empty()) out += "<tr><td class=\"empty-state\" colspan=\"9\">No rides found for this rider.</td></tr>\n";
  out += "</tbody>\n</table>\n</section>\n</main>\n</body>\n</html>\n";
  return out;
}

std::string render_summary_html(const PageRide& ride, const SummaryPageStats& stats,
                                const SummaryPageContext& context) {
  const Units units = context.units;
  // The title is escaped once and reused in both the title element and the heading.
  const std::string title = ride.name.empty() ? std::string("Ride Summary") : html_escape(ride.name);
  const std::string avg_power = int_or_missing(stats.avg_power, " W");
  const std::string max_power = int_or_missing(stats.max_power, " W");
  const std::string np = int_or_missing(stats.np, " W");
  // The FTP text is built once and reused in the Intensity hint and the power-zone note.
  std::string ftp_text;
  append_int(ftp_text, stats.ftp);

  std::string out(kPageHead);
  out.reserve(32 * 1024);
  out += title;
  out += "</title>\n<style>\n";
  out += kSummaryStyle;
  out += "</style>\n</head>\n<body>\n<main class=\"page\">\n<header class=\"ride-header\">\n<h1>";
  out += title;
  out += "</h1>\n<p class=\"ride-date\">";
  // Without a start time the date paragraph stays empty, and its min-height keeps the spacing.
  if (ride.started_at) out += long_date(*ride.started_at);
  out += "</p>\n</header>\n";

  // Headline tiles.
  std::optional<double> moving;
  // The Moving Time tile takes the first non-zero value among moving time, total time and ride
  // duration; if none is found it shows "--".
  for (const std::optional<double> candidate :
       {stats.moving_time_s, stats.total_time_s, std::optional<double>(ride.duration_s)}) {
    if (candidate && *candidate != 0.0) {
      moving = candidate;
      break;
    }
  }
  out += "<section class=\"headline-grid\">\n";
  append_tile(out, "Distance", fmt_distance(stats.distance_m, units));
  append_tile(out, "Moving Time", fmt_duration(moving));
  append_tile(out, "Elevation", fmt_elevation(stats.elevation_gain_m, units));
  append_tile(out, "Avg Speed", fmt_speed(stats.avg_speed_mps, units));
  append_tile(out, "Avg Power", avg_power);
  append_tile(out, "Max Power", max_power);
  append_tile(out, "Norm. Power", np);
  append_tile(out, "Calories", int_or_missing(stats.calories, " kcal"));
  out += "</section>\n";

  // Analytics tiles.
  const TrainingMetrics& t = stats.training;
  std::string curve_points;
  // Curve Points shows how many windows the power curve has, even when that is 0.
  append_int(curve_points, static_cast<std::int64_t>(stats.power_curve.size()));
  out += "<section class=\"analytics-grid\">\n";
  // Precision 2 keeps decimals for IF, VI and W/kg; load, work and the FTP estimate round to whole
  // numbers.
  append_hint_tile(out, "Intensity", fmt_optional(t.intensity_factor, "", 2), "IF vs FTP " + ftp_text + " W");
  append_hint_tile(out, "Variability", fmt_optional(t.variability_index, "", 2), "NP divided by average power");
  append_hint_tile(out, "Load", fmt_optional(t.training_stress, ""), "Training stress estimate");
  append_hint_tile(out, "Work", fmt_optional(t.work_kj, " kJ"), "Mechanical work from power");
  append_hint_tile(out, "Avg W/kg", fmt_optional(t.avg_w_kg, " W/kg", 2), "Uses rider profile weight");
  append_hint_tile(out, "NP W/kg", fmt_optional(t.np_w_kg, " W/kg", 2), "Normalized power density");
  append_hint_tile(out, "20m FTP Est.", fmt_optional(t.estimated_ftp, " W"), "95% of best 20 minute power");
  append_hint_tile(out, "Curve Points", curve_points, "Best-effort windows detected");
  out += "</section>\n";

  // Both chart builders return empty strings when they have too few points, so their cards simply
  // drop out.
  out += power_curve_html(stats.power_curve);
  out += timeline_html(stats.power_timeline);

  // The power-zone card appears only when at least one zone has time; the heart-rate card appears
  // whenever any sample carried a heart rate.
  if (std::any_of(stats.power_zones.begin(), stats.power_zones.end(),
                  [](const ZoneEntry& zone) { return zone.seconds != 0; })) {
    out += "<section class=\"card zone-card\">\n<h2>Power Zones</h2>\n<div class=\"sub-stats\">";
    append_sub_stat(out, "Avg Power", avg_power);
    append_sub_stat(out, "Max Power", max_power);
    append_sub_stat(out, "Norm. Power", np);
    out += "</div>\n<p class=\"card-note\">FTP used to determine power zones: ";
    out += ftp_text;
    out += " W</p>\n";
    out += zone_bar_html(stats.power_zones);
    out += "</section>\n";
  }
  if (stats.has_hr) {
    out += "<section class=\"card zone-card\">\n<h2>Heart Rate Zones</h2>\n<div class=\"sub-stats\">";
    append_sub_stat(out, "Avg HR", int_or_missing(stats.avg_hr, " bpm"));
    append_sub_stat(out, "Max HR", int_or_missing(stats.max_hr, " bpm"));
    out += "</div>\n";
    out += zone_bar_html(stats.hr_zones);
    out += "</section>\n";
  }

  out += "<section class=\"card strava-card\">\n<h2>Strava</h2>\n";
  // An empty activity id counts as not uploaded.
  const bool uploaded = ride.strava_activity_id && !ride.strava_activity_id->empty();
  if (uploaded) {
    out += "<a class=\"btn btn-strava btn-uploaded\" href=\"";
    // The link joins the base, trimmed of trailing slashes, with "/activities/" and the escaped
    // id.
    out += html_escape(trim_trailing_slash(context.strava_web_base));
    out += "/activities/";
    out += html_escape(*ride.strava_activity_id);
    out += "\" target=\"_blank\" rel=\"noopener noreferrer\">";
    out += kStravaLogo;
    out += "View on Strava</a>\n";
  } else if (context.upload_offered) {
    // The button and message ids are the ones the upload script looks up.
    out += "<button id=\"strava-btn\" class=\"btn btn-strava\" type=\"button\">";
    out += kStravaLogo;
    out += "Upload to Strava</button>\n<p id=\"strava-msg\" class=\"strava-msg\"></p>\n";
  } else {
    out += "<p class=\"strava-msg\">Sign in with Strava to upload this ride.</p>\n";
  }
  out += "</section>\n";
  // The script goes after the Strava section, and only when the button was written, so the button
  // is already in the document when the script runs.
  if (!uploaded && context.upload_offered) append_upload_script(out, ride.id, context.token, context.script_nonce);
  out += "</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace korvane::ride_pages
