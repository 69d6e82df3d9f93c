#include "rides/ride_stats.hpp"

#include "common/rounding.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace korvane {

namespace {

constexpr std::int64_t kMaxGapMs = 10000;
constexpr std::array<std::int64_t, 12> kDefaultCurveWindows = {1,   5,   10,  15,   30,   60,
                                                               120, 300, 600, 1200, 1800, 3600};
constexpr std::int64_t kFtpWindowS = 1200;
constexpr double kFtpFromTwentyMinutes = 0.95;
constexpr double kMinHrMax = 160.0;
constexpr const char* kEnDash = "\u2013";

struct ZoneDef {
  const char* name;
  const char* label;
  const char* color;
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

constexpr std::array<ZoneDef, 5> kHrZones = {{
    {"Zone 1", "Recovery", "#6b7280", 0.6},
    {"Zone 2", "Aerobic Base", "#3b82f6", 0.7},
    {"Zone 3", "Aerobic", "#22c55e", 0.8},
    {"Zone 4", "Lactate Threshold", "#f59e0b", 0.9},
    {"Zone 5", "VO2 Max", "#ef4444", 1.0},
}};

// Seconds since the previous sample; a decreasing step or a pause weighs nothing.
double interval_s(const RideSample& previous, const RideSample& current) {
  std::int64_t diff_ms = 0;
  if (__builtin_sub_overflow(current.t_ms, previous.t_ms, &diff_ms)) return 0.0;
  const double dt = static_cast<double>(diff_ms) / 1000.0;
  return (dt < 0.0 || dt > MAX_GAP_S) ? 0.0 : dt;
}

double interval_at(std::span<const RideSample> samples, std::size_t i) {
  return i == 0 ? 0.0 : interval_s(samples[i - 1], samples[i]);
}

// Power as the 1 Hz series holds it: null, negative (and NaN) as 0 W.
double series_power(const RideSample& sample) {
  return sample.power_smoothed && *sample.power_smoothed > 0.0 ? *sample.power_smoothed : 0.0;
}

double sum(std::span<const double> values) {
  double total = 0.0;
  for (const double v : values) total += v;
  return total;
}

// The integer part of `x` as decimal text; exact for every finite double.
std::string integer_part_text(double x) {
  std::array<char, 400> buffer{};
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
  if (total == 0.0) total = 1.0;
  std::vector<ZoneEntry> entries;
  entries.reserve(N);
  double lower = 0.0;
  for (std::size_t z = 0; z < N; ++z) {
    ZoneEntry entry{zones[z].name, zones[z].label, zones[z].color,
                    rounding::to_int64(zone_time[z]).value_or(0),
                    rounding::to_decimals(zone_time[z] / total * 100.0, 1), std::nullopt, std::nullopt};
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

RideSummaryStats summarize(std::span<const RideSample> samples, std::span<const double> power_1hz,
                           std::optional<double> distance_ridden_m,
                           std::optional<double> elevation_gain_m) {
  RideSummaryStats stats;
  stats.distance_ridden_m = distance_ridden_m.value_or(0.0);
  stats.elevation_gain_m = elevation_gain_m.value_or(0.0);
  if (samples.empty()) return stats;

  double energy_j = 0.0;
  double moving_power = 0.0;
  double moving_speed = 0.0;
  double hr_integral = 0.0;
  double hr_time = 0.0;
  double max_power = 0.0;
  std::optional<double> max_hr;
  double distance_sum = 0.0;
  double elevation_sum = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const RideSample& s = samples[i];
    const double dt = interval_at(samples, i);
    stats.total_time_s += dt;
    const double p = s.power_smoothed.value_or(0.0);
    const double v = s.speed_mps;
    if (p > max_power) max_power = p;
    if (v > stats.max_speed_mps) stats.max_speed_mps = v;
    if (dt > 0.0) {
      const double work = std::max(0.0, p) * dt;
      energy_j += work;
      if (v > MOVING_SPEED_MPS) {
        stats.moving_time_s += dt;
        moving_power += work;
        moving_speed += v * dt;
      }
      if (s.hr && *s.hr > 0.0) {
        hr_integral += *s.hr * dt;
        hr_time += dt;
        if (!max_hr || *s.hr > *max_hr) max_hr = *s.hr;
      }
    }
    distance_sum += s.distance_delta_m;
    elevation_sum += s.elevation_gain_delta_m;
  }
  if (!distance_ridden_m) stats.distance_ridden_m = distance_sum;
  if (!elevation_gain_m) stats.elevation_gain_m = elevation_sum;
  if (stats.moving_time_s > 0.0) {
    stats.avg_speed_mps = moving_speed / stats.moving_time_s;
    stats.avg_power_w = moving_power / stats.moving_time_s;
  }
  if (max_power > 0.0) stats.max_power_w = max_power;
  stats.np_w = normalized_power(power_1hz);
  if (hr_time > 0.0) stats.avg_hr = hr_integral / hr_time;
  stats.max_hr = max_hr;
  if (energy_j != 0.0) stats.calories = rounding::to_int64(energy_j / 1000.0);
  return stats;
}

// A metric member: null when the value is absent or exactly 0.
std::optional<double> nonzero(std::optional<double> value) {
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

std::vector<double> sample_intervals(std::span<const RideSample> samples) {
  std::vector<double> intervals(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) intervals[i] = interval_at(samples, i);
  return intervals;
}

std::vector<double> resample_1hz(std::span<const RideSample> samples) {
  if (samples.empty()) return {};
  const std::int64_t start = samples.front().t_ms;
  const std::int64_t end = samples.back().t_ms;
  if (end <= start) return {series_power(samples.front())};
  const auto n = static_cast<std::size_t>((end - start) / 1000 + 1);
  std::vector<double> series(n);
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t t = start + 1000 * static_cast<std::int64_t>(i);
    while (cursor + 1 < samples.size() && samples[cursor + 1].t_ms <= t) ++cursor;
    const bool pause = cursor + 1 < samples.size() &&
                       samples[cursor + 1].t_ms - samples[cursor].t_ms > kMaxGapMs;
    series[i] = pause ? 0.0 : series_power(samples[cursor]);
  }
  return series;
}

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
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds / 3600) + "h";
}

RideSummaryStats compute_ride_summary(std::span<const RideSample> samples,
                                      std::optional<double> distance_ridden_m,
                                      std::optional<double> elevation_gain_m) {
  const std::vector<double> power_1hz = resample_1hz(samples);
  return summarize(samples, power_1hz, distance_ridden_m, elevation_gain_m);
}

std::vector<ZoneEntry> compute_power_zones(std::span<const RideSample> samples, std::int64_t ftp) {
  if (samples.empty() || ftp <= 0) return {};
  const auto ftp_w = static_cast<double>(ftp);
  std::array<double, kPowerZones.size()> zone_time{};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double dt = interval_at(samples, i);
    const auto& power = samples[i].power_smoothed;
    if (dt <= 0.0 || !power || !(*power >= 0.0)) continue;
    const double fraction = *power / ftp_w;
    std::size_t z = 0;
    // The last zone has no bound: it takes every fraction the others leave.
    while (z + 1 < kPowerZones.size() && !(fraction < kPowerZones[z].upper)) ++z;
    zone_time[z] += dt;
  }
  return zone_entries(kPowerZones, zone_time, ftp_w, true);
}

std::vector<ZoneEntry> compute_hr_zones(std::span<const RideSample> samples,
                                        std::optional<double> max_hr) {
  double highest = 0.0;
  bool any_hr = false;
  for (const RideSample& s : samples) {
    if (!s.hr) continue;
    any_hr = any_hr || *s.hr > 0.0;
    highest = std::max(highest, *s.hr);
  }
  if (!any_hr) return {};
  const double effective_max = std::max({max_hr.value_or(0.0), highest, kMinHrMax});
  std::array<double, kHrZones.size()> zone_time{};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double dt = interval_at(samples, i);
    const auto& hr = samples[i].hr;
    if (dt <= 0.0 || !hr || !(*hr > 0.0)) continue;
    const double fraction = *hr / effective_max;
    // A fraction above 1 (or NaN, from an infinite heart rate) fits no zone.
    for (std::size_t z = 0; z < kHrZones.size(); ++z) {
      if (fraction <= kHrZones[z].upper) {
        zone_time[z] += dt;
        break;
      }
    }
  }
  return zone_entries(kHrZones, zone_time, effective_max, false);
}

std::vector<PowerCurvePoint> compute_power_curve(std::span<const RideSample> samples,
                                                 std::optional<std::span<const std::int64_t>> durations_s,
                                                 std::optional<double> weight_kg) {
  const std::vector<double> series = resample_1hz(samples);
  std::vector<PowerCurvePoint> curve;
  if (series.empty()) return curve;
  const std::span<const std::int64_t> windows = durations_s.value_or(kDefaultCurveWindows);
  for (const std::int64_t window : windows) {
    const auto best = best_rolling_average(series, window);
    if (!best) continue;
    PowerCurvePoint point{window, duration_label(window), rounding::to_decimals(*best, 1), std::nullopt};
    if (weight_kg && *weight_kg > 0.0) point.w_kg = rounding::to_decimals(*best / *weight_kg, 2);
    curve.push_back(std::move(point));
  }
  return curve;
}

std::vector<PowerTimelinePoint> compute_power_timeline(std::span<const RideSample> samples,
                                                       std::int64_t max_points) {
  const std::vector<double> series = resample_1hz(samples);
  std::vector<PowerTimelinePoint> timeline;
  if (series.empty()) return timeline;
  const std::size_t n = series.size();
  const std::size_t stride = std::max<std::size_t>(1, n / static_cast<std::size_t>(std::max<std::int64_t>(1, max_points)));
  timeline.reserve(n / stride + 2);
  for (std::size_t i = 0; i < n; i += stride) {
    const std::size_t count = std::min(stride, n - i);
    const double mean = sum(std::span<const double>(series).subspan(i, count)) / static_cast<double>(count);
    timeline.push_back({static_cast<std::int64_t>(i), rounding::to_decimals(mean, 1)});
  }
  if (timeline.back().t_s != static_cast<std::int64_t>(n - 1)) {
    timeline.push_back({static_cast<std::int64_t>(n - 1), rounding::to_decimals(series.back(), 1)});
  }
  return timeline;
}

TrainingMetrics compute_training_metrics(std::span<const RideSample> samples, std::int64_t ftp,
                                         std::optional<double> weight_kg,
                                         const RideSummaryStats* summary) {
  const std::vector<double> series = resample_1hz(samples);
  const RideSummaryStats stats =
      summary != nullptr ? *summary : summarize(samples, series, std::nullopt, std::nullopt);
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
  if (np && ftp > 0) intensity = *np / ftp_w;
  if (np && avg && *avg > 0.0) variability = *np / *avg;
  if (np && nonzero(intensity) && ftp > 0 && total_time > 0.0) {
    stress = total_time * *np * *intensity / (ftp_w * 3600.0) * 100.0;
  }
  if (!series.empty()) work_kj = sum(series) / 1000.0;
  if (const auto best = best_rolling_average(series, kFtpWindowS)) ftp_estimate = kFtpFromTwentyMinutes * *best;
  if (avg && has_weight) avg_w_kg = *avg / *weight_kg;
  if (np && has_weight) np_w_kg = *np / *weight_kg;

  return TrainingMetrics{rounded(variability, 2), rounded(intensity, 2), rounded_int(stress),
                         rounded_int(work_kj),    rounded(avg_w_kg, 2),  rounded(np_w_kg, 2),
                         rounded_int(ftp_estimate)};
}

}  // namespace korvane
