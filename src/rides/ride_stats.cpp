/*
 * Turns a ride's samples, taken in log order, into its summary figures, zone tables, power curve,
 * power timeline and training metrics. `RideStatsAccumulator` weighs each sample by the interval
 * since the previous one, and `PowerSeriesBuilder` resamples power onto a 1 Hz grid while keeping
 * only the samples not yet placed. The zone accumulators spread each interval over power or
 * heart-rate zones. The 1 Hz series feeds normalized power, best rolling averages (curve and FTP
 * estimate), the timeline and work. Heart-rate zones take two passes: the highest rate first, then
 * binning against the effective maximum.
 */
#include "rides/ride_stats.hpp"

#include "common/rounding.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace korvane {

namespace {

// In the 1 Hz series a step longer than 10 s between samples is a pause and shows as 0 W.
constexpr std::int64_t kMaxGapMs = 10000;
// The 1 Hz series covers at most 31 days: a log whose times jump further (no ride the
// server records does) cannot make it grow without bound.
constexpr std::size_t kMaxSeriesPoints = 31 * 24 * 3600;
// Curve windows in seconds; a window longer than the series gets no point.
constexpr std::array<std::int64_t, 12> kDefaultCurveWindows = {1,   5,   10,  15,   30,   60,
                                                               120, 300, 600, 1200, 1800, 3600};
constexpr std::int64_t kFtpWindowS = 1200;
// The FTP estimate is 0.95 × the best 20-minute average: a best of 250 W gives 237.5, rounded to
// 238.
constexpr double kFtpFromTwentyMinutes = 0.95;
// The heart-rate zones use at least 160 bpm as the maximum: a ride peaking at 140 bpm bins 140 /
// 160 = 0.875, Zone 4.
constexpr double kMinHrMax = 160.0;
constexpr const char* kEnDash = "\u2013";

struct ZoneDef {
  const char* name;
  const char* label;
  const char* color;
  // Zone z covers fractions from the previous zone's upper bound (0 for the first) up to this one.
  double upper;  // fraction of FTP or of the maximum heart rate
};

constexpr double kInfinity = std::numeric_limits<double>::infinity();

constexpr std::array<ZoneDef, 7> kPowerZones = {{
    {"Zone 1", "Active Recovery", "#6b7280", 0.55},
    {"Zone 2", "Endurance", "#3b82f6", 0.75},
    {"Zone 3", "Tempo", "#22c55e", 0.9},
    {"Zone 4", "Lactate Threshold", "#f59e0b", 1.05},
    {"Zone 5", "VO2 Max", "#f97316", 1.2},
    {"Zone 6", "Anaerobic", "#ef4444", 1.5},
    {"Zone 7", "Neuromuscular", "#a855f7", kInfinity},
}};

// Unlike the power zones, an upper bound here belongs to its own zone (`<=`), and fractions above
// 1.0 land in no zone.
constexpr std::array<ZoneDef, 5> kHrZones = {{
    {"Zone 1", "Recovery", "#6b7280", 0.6},
    {"Zone 2", "Aerobic Base", "#3b82f6", 0.7},
    {"Zone 3", "Aerobic", "#22c55e", 0.8},
    {"Zone 4", "Lactate Threshold", "#f59e0b", 0.9},
    {"Zone 5", "VO2 Max", "#ef4444", 1.0},
}};

// Seconds since the previous sample; a decreasing step or a pause weighs nothing.
double interval_s(const RideSample& previous, const RideSample& current) {
  return sample_interval_s(previous.t_ms, current.t_ms);
}

double interval_at(std::span<const RideSample> samples, std::size_t i) {
  // The first sample has no predecessor and weighs 0 s.
  return i == 0 ? 0.0 : interval_s(samples[i - 1], samples[i]);
}

// Power as the 1 Hz series holds it: null, negative (and NaN) as 0 W.
double series_power(const RideSample& sample) {
  // NaN fails `> 0.0`, so it also becomes 0 W.
  return sample.power_smoothed && *sample.power_smoothed > 0.0 ? *sample.power_smoothed : 0.0;
}

// Whether the step from `a` to `b` is longer than a pause (the subtraction checked).
bool pause_between(std::int64_t a, std::int64_t b) {
  // If `b - a` overflows, the true difference is far beyond 10 s, and its sign is that of `b - a`,
  // so it is a pause exactly when `b > a`. A backward step is never a pause.
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(b, a, &diff)) return b > a;
  return diff > kMaxGapMs;
}

// The time of grid point `index` of a series that starts at `start`; no value past int64.
std::optional<std::int64_t> grid_time(std::int64_t start, std::size_t index) {
  // Start + index × 1000 ms; none when either step overflows, and the callers then stop extending
  // the series.
  std::int64_t offset = 0;
  std::int64_t t = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(index), std::int64_t{1000}, &offset) ||
      __builtin_add_overflow(start, offset, &t)) {
    return std::nullopt;
  }
  return t;
}

double sum(std::span<const double> values) {
  double total = 0.0;
  for (const double v : values) total += v;
  return total;
}

// The integer part of `x` as decimal text; exact for every finite double.
std::string integer_part_text(double x) {
  std::array<char, 400> buffer{};
  // Truncates rather than rounds: 0.55 × 183 = 100.65 shows as "100". Adding 0.0 turns -0.0 into
  // +0.0, so the text is never "-0".
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                     std::trunc(x) + 0.0, std::chars_format::fixed, 0);
  return std::string(buffer.data(), written.ptr);
}

template <std::size_t N>
std::vector<ZoneEntry> zone_entries(const std::array<ZoneDef, N>& zones,
                                    const std::array<double, N>& zone_time, double reference,
                                    bool power) {
  double total = 0.0;
  for (const double t : zone_time) total += t;
  // With no time in any zone, a divisor of 1 makes every percentage 0.0 rather than NaN. Otherwise
  // 300 s out of 1200 gives 25.0.
  if (total == 0.0) total = 1.0;
  std::vector<ZoneEntry> entries;
  entries.reserve(N);
  double lower = 0.0;
  for (std::size_t z = 0; z < N; ++z) {
    // Seconds are rounded to an integer, or 0 when the value cannot be one.
    ZoneEntry entry{zones[z].name, zones[z].label, zones[z].color,
                    rounding::to_int64(zone_time[z]).value_or(0),
                    rounding::to_decimals(zone_time[z] / total * 100.0, 1), std::nullopt, std::nullopt};
    // Ranges chain from bound to bound: with FTP 200 the power table reads 0–110 W, 110–150 W, …,
    // 240–300 W, then "300+ W" for the unbounded last zone.
    std::string range = integer_part_text(lower * reference);
    if (power) {
      range += std::isinf(zones[z].upper)
                   ? std::string("+ W")
                   : kEnDash + integer_part_text(zones[z].upper * reference) + " W";
      entry.watt_range = std::move(range);
    } else {
      range += kEnDash + integer_part_text(zones[z].upper * reference) + " bpm";
      entry.bpm_range = std::move(range);
    }
    entries.push_back(std::move(entry));
    lower = zones[z].upper;
  }
  return entries;
}

// A metric member: null when the value is absent or exactly 0.
std::optional<double> nonzero(std::optional<double> value) {
  // A value of exactly 0 counts as absent, so a ride with 0 W average power has no variability and
  // no avg W/kg.
  return value && *value != 0.0 ? value : std::nullopt;
}

std::optional<double> rounded(std::optional<double> value, int decimals) {
  if (!nonzero(value)) return std::nullopt;
  return rounding::to_decimals(*value, decimals);
}

std::optional<std::int64_t> rounded_int(std::optional<double> value) {
  if (!nonzero(value)) return std::nullopt;
  return rounding::to_int64(*value);
}

}  // namespace

double sample_interval_s(std::int64_t previous_t_ms, std::int64_t t_ms) {
  std::int64_t diff_ms = 0;
  // Example: 1000 ms then 2500 ms gives 1.5 s. An overflowing, negative or over-MAX_GAP_S step
  // gives 0, so such a step adds no time, work or zone time.
  if (__builtin_sub_overflow(t_ms, previous_t_ms, &diff_ms)) return 0.0;
  const double dt = static_cast<double>(diff_ms) / 1000.0;
  return (dt < 0.0 || dt > MAX_GAP_S) ? 0.0 : dt;
}

std::vector<double> sample_intervals(std::span<const RideSample> samples) {
  std::vector<double> intervals(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) intervals[i] = interval_at(samples, i);
  return intervals;
}

std::vector<double> resample_1hz(std::span<const RideSample> samples) {
  // Uses the same builder as the streamed path, so both give the same series.
  PowerSeriesBuilder builder;
  for (const RideSample& sample : samples) builder.add(sample);
  return builder.series();
}

// ---------------------------------------------------------------------------------------
// Accumulators

// The series is decided grid point by grid point as far as the samples so far allow: the
// value at time t is the power of the cursor (the sample reached by stepping forward while
// the next one's t_ms is at or before t), 0 when the step after it is a pause. That needs
// the sample after the cursor; the grid's end (the last sample's t_ms) is applied when
// the series is asked for.
void PowerSeriesBuilder::add(const RideSample& sample) {
  // Example: samples at 0 ms (100 W), 1500 ms (200 W) and 2000 ms (150 W). After the second, grid
  // points 0 and 1000 get 100 W; at 2000 the cursor moves to the second sample and stops for lack
  // of a successor. The third moves it on again, and `series()` then adds 150 W at 2000: the
  // series is [100, 100, 150].
  const Point point{sample.t_ms, series_power(sample)};
  end_ = point.t_ms;
  if (!any_) {
    any_ = true;
    start_ = point.t_ms;
    first_power_ = point.power;
    pending_.push_back(point);
    return;
  }
  pending_.push_back(point);
  // A grid point is decided only while a sample after the cursor is known, because both the
  // cursor's power and the pause test need it.
  while (front_ + 1 < pending_.size() && series_.size() < kMaxSeriesPoints) {
    const auto t = grid_time(start_, series_.size());
    if (!t) break;
    const Point& cursor = pending_[front_];
    const Point& next = pending_[front_ + 1];
    if (next.t_ms <= *t) {
      ++front_;
      continue;
    }
    series_.push_back(pause_between(cursor.t_ms, next.t_ms) ? 0.0 : cursor.power);
  }
  // Once 1024 points are consumed they are dropped, and `front_` is reset with them because it
  // indexes `pending_`; this keeps the memory bounded over a long log.
  if (front_ >= 1024) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(front_));
    front_ = 0;
  }
}

std::vector<double> PowerSeriesBuilder::series() const {
  if (!any_) return {};
  // A single sample, or a last sample not after the first, yields one point holding the first
  // power.
  if (end_ <= start_) return {first_power_};
  std::int64_t span = 0;
  const bool overflow = __builtin_sub_overflow(end_, start_, &span);
  // The grid runs from start to the last sample's time: 2000 ms apart gives 2000 / 1000 + 1 = 3
  // points.
  const auto points = overflow ? kMaxSeriesPoints
                               : std::min<std::size_t>(kMaxSeriesPoints, static_cast<std::size_t>(span / 1000) + 1);
  std::vector<double> out(series_.begin(), series_.begin() + static_cast<std::ptrdiff_t>(std::min(points, series_.size())));
  // Finishes the grid on a local cursor, so `series()` leaves the builder unchanged and can be
  // called before more samples are added.
  std::size_t cursor = front_;
  while (out.size() < points) {
    const auto t = grid_time(start_, out.size());
    if (!t) break;
    while (cursor + 1 < pending_.size() && pending_[cursor + 1].t_ms <= *t) ++cursor;
    const bool pause = cursor + 1 < pending_.size() && pause_between(pending_[cursor].t_ms, pending_[cursor + 1].t_ms);
    out.push_back(pause ? 0.0 : pending_[cursor].power);
  }
  return out;
}

void RideStatsAccumulator::add(const RideSample& s) {
  series_.add(s);
  // Each interval is charged to the sample that ends it: its power, speed and heart rate weigh the
  // time since the previous sample.
  const double dt = previous_t_ms_ ? sample_interval_s(*previous_t_ms_, s.t_ms) : 0.0;
  previous_t_ms_ = s.t_ms;
  ++count_;
  total_time_s_ += dt;
  const double p = s.power_smoothed.value_or(0.0);
  const double v = s.speed_mps;
  // Maximum power and speed take every sample, even ones that end a zero-length interval; work,
  // moving figures and heart rate need dt > 0.
  if (p > max_power_) max_power_ = p;
  if (v > max_speed_mps_) max_speed_mps_ = v;
  if (dt > 0.0) {
    // Negative power adds no work, but it still counts as moving time, which lowers the moving
    // average power.
    const double work = std::max(0.0, p) * dt;
    energy_j_ += work;
    if (v > MOVING_SPEED_MPS) {
      moving_time_s_ += dt;
      moving_power_ += work;
      moving_speed_ += v * dt;
    }
    if (s.hr && *s.hr > 0.0) {
      hr_integral_ += *s.hr * dt;
      hr_time_ += dt;
      if (!max_hr_ || *s.hr > *max_hr_) max_hr_ = *s.hr;
    }
  }
  // Distance and elevation deltas are summed whatever the interval, including across pauses.
  distance_sum_ += s.distance_delta_m;
  elevation_sum_ += s.elevation_gain_delta_m;
}

RideSummaryStats RideStatsAccumulator::summary(std::optional<double> distance_ridden_m,
                                               std::optional<double> elevation_gain_m) const {
  RideSummaryStats stats;
  // Given distance and elevation override the sums from the samples; with no samples these two are
  // the only figures set.
  stats.distance_ridden_m = distance_ridden_m.value_or(0.0);
  stats.elevation_gain_m = elevation_gain_m.value_or(0.0);
  if (count_ == 0) return stats;
  stats.total_time_s = total_time_s_;
  stats.moving_time_s = moving_time_s_;
  stats.max_speed_mps = max_speed_mps_;
  if (!distance_ridden_m) stats.distance_ridden_m = distance_sum_;
  if (!elevation_gain_m) stats.elevation_gain_m = elevation_sum_;
  if (moving_time_s_ > 0.0) {
    // Averages are over moving time only: power is moving work per moving second, speed the
    // time-weighted mean.
    stats.avg_speed_mps = moving_speed_ / moving_time_s_;
    stats.avg_power_w = moving_power_ / moving_time_s_;
  }
  if (max_power_ > 0.0) stats.max_power_w = max_power_;
  stats.np_w = normalized_power(series_.series());
  if (hr_time_ > 0.0) stats.avg_hr = hr_integral_ / hr_time_;
  stats.max_hr = max_hr_;
  // Calories are the work in kJ, rounded: 200 W for 3600 s gives 720.
  if (energy_j_ != 0.0) stats.calories = rounding::to_int64(energy_j_ / 1000.0);
  return stats;
}

namespace {

// The interval since the previous sample an accumulator saw (0 for the first).
double step_s(std::optional<std::int64_t>& previous_t_ms, const RideSample& sample) {
  // Each zone accumulator keeps its own previous time, so it can be fed independently of the
  // others.
  const double dt = previous_t_ms ? sample_interval_s(*previous_t_ms, sample.t_ms) : 0.0;
  previous_t_ms = sample.t_ms;
  return dt;
}

}  // namespace

void PowerZoneTime::add(const RideSample& sample) {
  const double dt = step_s(previous_t_ms_, sample);
  add_interval(dt, sample.power_smoothed.value_or(std::numeric_limits<double>::quiet_NaN()));
}

void PowerZoneTime::add_interval(double dt, double power) {
  // `any_` is set even for intervals that are skipped, so once a sample is seen with FTP > 0 a
  // table is returned, all zeros if need be.
  any_ = true;
  // Absent (NaN), negative: no zone.
  if (ftp_ <= 0 || dt <= 0.0 || !(power >= 0.0)) return;
  const double fraction = power / static_cast<double>(ftp_);
  std::size_t z = 0;
  // The last zone has no bound: it takes every fraction the others leave.
  while (z + 1 < kPowerZones.size() && !(fraction < kPowerZones[z].upper)) ++z;
  time_[z] += dt;
}

std::vector<ZoneEntry> PowerZoneTime::entries() const {
  if (!any_ || ftp_ <= 0) return {};
  return zone_entries(kPowerZones, time_, static_cast<double>(ftp_), true);
}

void HrZoneHighest::add(const RideSample& sample) {
  if (!sample.hr) return;
  // Only a positive rate marks the ride as having heart rate.
  any_ = any_ || *sample.hr > 0.0;
  highest_ = std::max(highest_, *sample.hr);
}

double HrZoneHighest::effective_max(std::optional<double> max_hr) const {
  // The largest of the given maximum, the highest rate seen and 160.
  return std::max({max_hr.value_or(0.0), highest_, kMinHrMax});
}

void HrZoneTime::add(const RideSample& sample) {
  const double dt = step_s(previous_t_ms_, sample);
  add_interval(dt, sample.hr.value_or(std::numeric_limits<double>::quiet_NaN()));
}

void HrZoneTime::add_interval(double dt, double hr) {
  // A bound belongs to the lower zone: a rate exactly 0.6 × the maximum counts as Zone 1.
  if (dt <= 0.0 || !(hr > 0.0)) return;
  const double fraction = hr / effective_max_;
  // A fraction above 1 (or NaN, from an infinite heart rate) fits no zone.
  for (std::size_t z = 0; z < kHrZones.size(); ++z) {
    if (fraction <= kHrZones[z].upper) {
      time_[z] += dt;
      break;
    }
  }
}

// Returns the five rows even when all are zero; `compute_hr_zones` decides beforehand whether any
// heart rate exists.
std::vector<ZoneEntry> HrZoneTime::entries() const { return zone_entries(kHrZones, time_, effective_max_, false); }

// A rolling mean over NP_WINDOW_S points, each full window's mean raised to the fourth power,
// those averaged over the n - NP_WINDOW_S + 1 windows, then the fourth root. Constant power P
// gives P. Fewer points than one window give none.
std::optional<double> normalized_power(std::span<const double> p) {
  if (p.size() < static_cast<std::size_t>(NP_WINDOW_S)) return std::nullopt;
  double window = 0.0;
  for (std::size_t i = 0; i < NP_WINDOW_S; ++i) window += p[i];
  double accumulator = std::pow(window / NP_WINDOW_S, 4.0);
  for (std::size_t i = NP_WINDOW_S; i < p.size(); ++i) {
    window += p[i];
    window -= p[i - NP_WINDOW_S];
    accumulator += std::pow(window / NP_WINDOW_S, 4.0);
  }
  const auto windows = static_cast<double>(p.size() - (NP_WINDOW_S - 1));
  return std::pow(accumulator / windows, 0.25);
}

std::optional<double> best_rolling_average(std::span<const double> values, std::int64_t window) {
  // A window that is non-positive or longer than the series gives none. Example: [100, 200, 300]
  // with window 2 gives a best sum of 500, so 250.
  if (window <= 0 || static_cast<std::uint64_t>(window) > values.size()) return std::nullopt;
  const auto w = static_cast<std::size_t>(window);
  double running = 0.0;
  for (std::size_t i = 0; i < w; ++i) running += values[i];
  double best = running;
  for (std::size_t i = w; i < values.size(); ++i) {
    running += values[i];
    running -= values[i - w];
    if (running > best) best = running;
  }
  return best / static_cast<double>(window);
}

std::string duration_label(std::int64_t seconds) {
  // Whole units, truncated: 90 gives "1m" and 5400 gives "1h".
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds / 3600) + "h";
}

RideSummaryStats compute_ride_summary(std::span<const RideSample> samples,
                                      std::optional<double> distance_ridden_m,
                                      std::optional<double> elevation_gain_m) {
  RideStatsAccumulator accumulator;
  for (const RideSample& sample : samples) accumulator.add(sample);
  return accumulator.summary(distance_ridden_m, elevation_gain_m);
}

std::vector<ZoneEntry> compute_power_zones(std::span<const RideSample> samples, std::int64_t ftp) {
  PowerZoneTime zones(ftp);
  for (const RideSample& sample : samples) zones.add(sample);
  return zones.entries();
}

std::vector<ZoneEntry> compute_hr_zones(std::span<const RideSample> samples,
                                        std::optional<double> max_hr) {
  // Two passes over the same samples: the effective maximum must be known before any interval is
  // binned.
  HrZoneHighest highest;
  for (const RideSample& sample : samples) highest.add(sample);
  if (!highest.any_heart_rate()) return {};
  HrZoneTime zones(highest.effective_max(max_hr));
  for (const RideSample& sample : samples) zones.add(sample);
  return zones.entries();
}

std::vector<PowerCurvePoint> power_curve_of(std::span<const double> series,
                                            std::optional<std::span<const std::int64_t>> durations_s,
                                            std::optional<double> weight_kg) {
  std::vector<PowerCurvePoint> curve;
  if (series.empty()) return curve;
  const std::span<const std::int64_t> windows = durations_s.value_or(kDefaultCurveWindows);
  for (const std::int64_t window : windows) {
    const auto best = best_rolling_average(series, window);
    if (!best) continue;
    PowerCurvePoint point{window, duration_label(window), rounding::to_decimals(*best, 1), std::nullopt};
    // W/kg only for a positive weight; windows keep the order they were given in.
    if (weight_kg && *weight_kg > 0.0) point.w_kg = rounding::to_decimals(*best / *weight_kg, 2);
    curve.push_back(std::move(point));
  }
  return curve;
}

std::vector<PowerCurvePoint> compute_power_curve(std::span<const RideSample> samples,
                                                 std::optional<std::span<const std::int64_t>> durations_s,
                                                 std::optional<double> weight_kg) {
  return power_curve_of(resample_1hz(samples), durations_s, weight_kg);
}

std::vector<PowerTimelinePoint> power_timeline_of(std::span<const double> series, std::int64_t max_points) {
  std::vector<PowerTimelinePoint> timeline;
  if (series.empty()) return timeline;
  const std::size_t n = series.size();
  // A stride of n / max_points, at least 1, with a non-positive `max_points` treated as 1.
  // Example: n = 10 and 4 points gives stride 2, so points at 0, 2, 4, 6 and 8 (each the mean of
  // its bucket), then 9 with the last value. There can be more points than `max_points`.
  const std::size_t stride = std::max<std::size_t>(1, n / static_cast<std::size_t>(std::max<std::int64_t>(1, max_points)));
  timeline.reserve(n / stride + 2);
  for (std::size_t i = 0; i < n; i += stride) {
    const std::size_t count = std::min(stride, n - i);
    const double mean = sum(series.subspan(i, count)) / static_cast<double>(count);
    timeline.push_back({static_cast<std::int64_t>(i), rounding::to_decimals(mean, 1)});
  }
  // The last second is always present, so the trace reaches the end of the series.
  if (timeline.back().t_s != static_cast<std::int64_t>(n - 1)) {
    timeline.push_back({static_cast<std::int64_t>(n - 1), rounding::to_decimals(series.back(), 1)});
  }
  return timeline;
}

std::vector<PowerTimelinePoint> compute_power_timeline(std::span<const RideSample> samples,
                                                       std::int64_t max_points) {
  return power_timeline_of(resample_1hz(samples), max_points);
}

TrainingMetrics training_metrics_of(std::span<const double> series, const RideSummaryStats& stats, std::int64_t ftp,
                                    std::optional<double> weight_kg) {
  const std::optional<double> avg = nonzero(stats.avg_power_w);
  const std::optional<double> np = nonzero(stats.np_w);
  const double total_time = stats.total_time_s;
  const auto ftp_w = static_cast<double>(ftp);
  const bool has_weight = weight_kg && *weight_kg > 0.0;

  std::optional<double> intensity;
  std::optional<double> variability;
  std::optional<double> stress;
  std::optional<double> work_kj;
  std::optional<double> ftp_estimate;
  std::optional<double> avg_w_kg;
  std::optional<double> np_w_kg;
  // With NP 200 W, FTP 200 and 3600 s total time, intensity is 1.0 and stress is 3600 × 200 × 1.0
  // / (200 × 3600) × 100 = 100.
  if (np && ftp > 0) intensity = *np / ftp_w;
  if (np && avg && *avg > 0.0) variability = *np / *avg;
  if (np && nonzero(intensity) && ftp > 0 && total_time > 0.0) {
    stress = total_time * *np * *intensity / (ftp_w * 3600.0) * 100.0;
  }
  // Work sums the 1 Hz series, one second per point, so it can differ from the summary's
  // interval-weighted energy.
  if (!series.empty()) work_kj = sum(series) / 1000.0;
  // Needs at least 1200 points in the series; shorter rides have no estimate.
  if (const auto best = best_rolling_average(series, kFtpWindowS)) ftp_estimate = kFtpFromTwentyMinutes * *best;
  if (avg && has_weight) avg_w_kg = *avg / *weight_kg;
  if (np && has_weight) np_w_kg = *np / *weight_kg;

  // Every figure that comes out exactly 0 is null, as `rounded` and `rounded_int` drop zeros.
  return TrainingMetrics{rounded(variability, 2), rounded(intensity, 2), rounded_int(stress),
                         rounded_int(work_kj),    rounded(avg_w_kg, 2),  rounded(np_w_kg, 2),
                         rounded_int(ftp_estimate)};
}

TrainingMetrics compute_training_metrics(std::span<const RideSample> samples, std::int64_t ftp,
                                         std::optional<double> weight_kg,
                                         const RideSummaryStats* summary) {
  // A given summary is used as is; otherwise it is computed from the samples. The 1 Hz series is
  // rebuilt either way.
  const RideSummaryStats stats = summary != nullptr ? *summary : compute_ride_summary(samples);
  return training_metrics_of(resample_1hz(samples), stats, ftp, weight_kg);
}

}  // namespace korvane
