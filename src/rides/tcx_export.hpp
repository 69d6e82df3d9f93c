// TCX export: one ride and its sample log as a Garmin Training Center Database v2 document
// (UTF-8 bytes), the file the Strava upload sends. One `Activity` (Sport "Biking") with one
// `Lap` and one `Trackpoint` per sample in log order; power goes into the Activity
// Extension's `AE:TPX` element of a track point, where Strava reads it.
//  - Bytes are fixed: `<?xml version='1.0' encoding='utf-8'?>` and a line feed; on the root
//    the namespace declarations ordered by prefix (default, `AE` only when some track point
//    has `Extensions`, `xsi`), then `xsi:schemaLocation`; two blanks of indent per level,
//    text on its start tag's line; `<Track />` when there are no samples; no final line feed.
//  - Numbers: fixed decimals correctly rounded from the double, integers rounded to nearest;
//    ties go to the even neighbour in both. A non-finite power, heart rate, cadence, speed,
//    altitude or coordinate counts as absent (it is never turned into an integer); a
//    non-finite distance or duration counts as 0, so the fallbacks below take over.
//  - Text is XML-escaped; a character XML cannot carry (control characters, invalid UTF-8)
//    becomes U+FFFD, so the document is always well-formed whatever a log line held.
//  - Two departures from the published TCD v2 / Activity Extension v2 schemas are part of
//    the format (Strava reads both): `Creator` has no `Version`, and `AE:Watts` comes before
//    `AE:Speed`. Recorded values outside the schemas' ranges (a heart rate of 0, a cadence
//    above 254) are written as recorded.
// Pure but for the samples it reads: no logging; linear in the number of samples. Built
// from a sample source it reads the log in passes (the lap's totals, then the track
// points) and never holds the samples, only the document; a document that would grow past
// the given bound is refused (TcxTooLargeError) as soon as it does.
#pragma once

#include "common/iso_time.hpp"
#include "rides/sample_source.hpp"
#include "storage/ride_store.hpp"

#include <cstddef>
#include <stdexcept>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// The fields of a `rides` row that the export reads.
struct TcxRide {
  std::optional<UtcTime> started_at;
  double duration_s = 0.0;
  double distance_m = 0.0;
};

// The document of a ride outgrew the bound it was built with.
class TcxTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The document as UTF-8 bytes. `now` is the start timestamp of a ride that has neither a
// `started_at` nor samples.
std::string build_tcx(const TcxRide& ride, std::span<const RideSample> samples);
std::string build_tcx(const TcxRide& ride, std::span<const RideSample> samples, UtcTime now);
// `sample_count`, when given, receives the number of track points.
std::string build_tcx(const TcxRide& ride, const SampleSource& samples, UtcTime now, std::size_t max_bytes,
                      std::size_t* sample_count = nullptr);

namespace tcx {

// A sample's wall time in the form TCX expects: a text ending in "Z" stays as it is;
// otherwise everything from the last "+" is cut when that "+" stands after the tenth
// character, trailing white space is removed and "Z" appended
// ("2024-05-01T14:05:03.123456+00:00" -> "...03.123456Z").
std::string normalise_ts(std::string_view ts);

// The activity's start: `started_at` as "YYYY-MM-DDTHH:MM:SSZ" (fraction dropped), else the
// first sample's normalised `wall_ts`, else `now` in the `started_at` form.
std::string ride_start_ts(const TcxRide& ride, std::span<const RideSample> samples, UtcTime now);

// The lap's total time: `duration_s` when non-zero, else the last sample's `t_ms` / 1000
// (0 without samples).
double ride_total_time_s(const TcxRide& ride, std::span<const RideSample> samples);

// The lap's distance: the sum of max(0, `distance_delta_m`) when above 0, else the ride's
// `distance_m` when non-zero, else 0 without samples, else max(0, last `distance_m` - first).
double ride_distance_m(const TcxRide& ride, std::span<const RideSample> samples);

}  // namespace tcx
}  // namespace korvane
