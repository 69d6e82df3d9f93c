// Ride statistics: every derived figure of one ride, computed from its samples in log
// order. Pure functions: no I/O, no logging, and no error for anything a log can hold
// (no samples, null power or heart rate, repeated or decreasing timestamps, long pauses,
// non-finite numbers).
//  - Averages are time-weighted by the interval since the previous sample; an interval
//    longer than MAX_GAP_S is a pause and weighs nothing, a decreasing step weighs nothing.
//  - Moving averages count only samples faster than MOVING_SPEED_MPS.
//  - Window figures (normalized power, power curve, timeline, work, FTP estimate) use the
//    power resampled to a 1 s grid, pauses filled with 0 W.
//  - Distance and climb come from the caller's totals when given, else from the deltas.
// Every operation is linear in the ride length and allocates nothing beyond the interval
// list, the 1 Hz series and its results. The span functions are the accumulators below run
// over a sample list, so both ways give the same figures. "Rounded" means ties to even on the exact double.
#pragma once

#include "storage/ride_store.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

inline constexpr double MOVING_SPEED_MPS = 0.3;
inline constexpr double MAX_GAP_S = 10.0;
inline constexpr int NP_WINDOW_S = 30;

// Stored unrounded in ride_summary; the summary page overwrites fields with stored values.
struct RideSummaryStats {
  double distance_ridden_m = 0.0;
  double moving_time_s = 0.0;
  double total_time_s = 0.0;  // pauses excluded
  double avg_speed_mps = 0.0;
  double max_speed_mps = 0.0;
  std::optional<double> avg_power_w;
  std::optional<double> max_power_w;
  std::optional<double> np_w;
  std::optional<double> avg_hr;
  std::optional<double> max_hr;
  std::optional<std::int64_t> calories;
  double elevation_gain_m = 0.0;

  bool operator==(const RideSummaryStats&) const = default;
};

struct PowerCurvePoint {
  std::int64_t duration_s = 0;
  std::string label;
  double watts = 0.0;           // 1 decimal
  std::optional<double> w_kg;   // 2 decimals; only with a positive body weight

  bool operator==(const PowerCurvePoint&) const = default;
};

struct PowerTimelinePoint {
  std::int64_t t_s = 0;
  double watts = 0.0;  // 1 decimal

  bool operator==(const PowerTimelinePoint&) const = default;
};

// A member is null when its unrounded value is absent or exactly 0.
struct TrainingMetrics {
  std::optional<double> variability_index;  // 2 decimals
  std::optional<double> intensity_factor;   // 2 decimals
  std::optional<std::int64_t> training_stress;
  std::optional<std::int64_t> work_kj;
  std::optional<double> avg_w_kg;  // 2 decimals
  std::optional<double> np_w_kg;   // 2 decimals
  std::optional<std::int64_t> estimated_ftp;

  bool operator==(const TrainingMetrics&) const = default;
};

// Exactly one of watt_range (power zones) and bpm_range (heart-rate zones) is set.
struct ZoneEntry {
  std::string name;
  std::string label;
  std::string color;
  std::int64_t seconds = 0;
  double pct = 0.0;  // 1 decimal
  std::optional<std::string> watt_range;
  std::optional<std::string> bpm_range;

  bool operator==(const ZoneEntry&) const = default;
};

RideSummaryStats compute_ride_summary(std::span<const RideSample> samples,
                                      std::optional<double> distance_ridden_m = std::nullopt,
                                      std::optional<double> elevation_gain_m = std::nullopt);

// Seven entries (Zone 1 .. Zone 7), or none without samples or with ftp <= 0. A power
// falls in the first zone whose bound (fraction of FTP) it is strictly below.
std::vector<ZoneEntry> compute_power_zones(std::span<const RideSample> samples, std::int64_t ftp);

// Five entries, or none when no sample has a positive heart rate. The effective maximum is
// the largest of `max_hr`, the highest sample heart rate and 160; a heart rate falls in the
// first zone whose bound it is at or below.
std::vector<ZoneEntry> compute_hr_zones(std::span<const RideSample> samples,
                                        std::optional<double> max_hr = std::nullopt);

// Best average power over each window (default 1 s .. 1 h); windows longer than the ride
// are left out.
std::vector<PowerCurvePoint> compute_power_curve(
    std::span<const RideSample> samples,
    std::optional<std::span<const std::int64_t>> durations_s = std::nullopt,
    std::optional<double> weight_kg = std::nullopt);

// Bucket means of the 1 Hz series, about max_points of them, plus the last second when
// the buckets do not end on it (so 360 s give 181 points, 359 s give 359).
std::vector<PowerTimelinePoint> compute_power_timeline(std::span<const RideSample> samples,
                                                       std::int64_t max_points = 180);

TrainingMetrics compute_training_metrics(std::span<const RideSample> samples, std::int64_t ftp,
                                         std::optional<double> weight_kg = std::nullopt,
                                         const RideSummaryStats* summary = nullptr);

// The same figures from samples that arrive one at a time in log order, so that a log is
// summarised while it is read, without holding its samples: memory grows only with the
// ride's duration (one number per second, for the 1 Hz power series).
class PowerSeriesBuilder {
 public:
  void add(const RideSample& sample);
  // The series resample_1hz gives for the samples added so far.
  std::vector<double> series() const;

 private:
  struct Point {
    std::int64_t t_ms;
    double power;
  };
  void emit(std::vector<double>& out, std::int64_t t) const;

  bool any_ = false;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  double first_power_ = 0.0;
  std::vector<Point> pending_;   // the cursor sample and those after it not yet passed
  std::size_t front_ = 0;        // index of the cursor in pending_
  std::vector<double> series_;   // the values of the grid points already decided
};

class RideStatsAccumulator {
 public:
  void add(const RideSample& sample);
  std::size_t count() const { return count_; }
  // The sums of distance_delta_m and elevation_gain_delta_m (what the summary reports when
  // no totals are given).
  double delta_distance_m() const { return distance_sum_; }
  double delta_elevation_m() const { return elevation_sum_; }
  RideSummaryStats summary(std::optional<double> distance_ridden_m = std::nullopt,
                           std::optional<double> elevation_gain_m = std::nullopt) const;
  std::vector<double> power_1hz() const { return series_.series(); }

 private:
  PowerSeriesBuilder series_;
  std::size_t count_ = 0;
  std::optional<std::int64_t> previous_t_ms_;
  double total_time_s_ = 0.0;
  double moving_time_s_ = 0.0;
  double max_speed_mps_ = 0.0;
  double energy_j_ = 0.0;
  double moving_power_ = 0.0;
  double moving_speed_ = 0.0;
  double hr_integral_ = 0.0;
  double hr_time_ = 0.0;
  double max_power_ = 0.0;
  std::optional<double> max_hr_;
  double distance_sum_ = 0.0;
  double elevation_sum_ = 0.0;
};

// Time per zone as samples arrive; `entries` gives what compute_power_zones and
// compute_hr_zones give for the same samples. The heart-rate zones need the effective
// maximum (HrZoneHighest over the samples) before the first sample. A reader that learns
// the FTP or the maximum only at the end of its pass keeps each sample's interval (the
// one sample_intervals gives) and value and adds them afterwards (`add_interval`; an
// absent value as NaN).
class PowerZoneTime {
 public:
  explicit PowerZoneTime(std::int64_t ftp) : ftp_(ftp) {}
  void add(const RideSample& sample);
  void add_interval(double dt_s, double power);
  std::vector<ZoneEntry> entries() const;

 private:
  std::int64_t ftp_;
  std::optional<std::int64_t> previous_t_ms_;
  bool any_ = false;
  std::array<double, 7> time_{};
};

class HrZoneHighest {
 public:
  void add(const RideSample& sample);
  bool any_heart_rate() const { return any_; }
  double effective_max(std::optional<double> max_hr) const;

 private:
  bool any_ = false;
  double highest_ = 0.0;
};

class HrZoneTime {
 public:
  explicit HrZoneTime(double effective_max) : effective_max_(effective_max) {}
  void add(const RideSample& sample);
  void add_interval(double dt_s, double heart_rate);
  std::vector<ZoneEntry> entries() const;

 private:
  double effective_max_;
  std::optional<std::int64_t> previous_t_ms_;
  std::array<double, 5> time_{};
};

std::vector<PowerCurvePoint> power_curve_of(std::span<const double> power_1hz,
                                            std::optional<std::span<const std::int64_t>> durations_s = std::nullopt,
                                            std::optional<double> weight_kg = std::nullopt);
std::vector<PowerTimelinePoint> power_timeline_of(std::span<const double> power_1hz, std::int64_t max_points = 180);
TrainingMetrics training_metrics_of(std::span<const double> power_1hz, const RideSummaryStats& summary,
                                    std::int64_t ftp, std::optional<double> weight_kg = std::nullopt);

// Building blocks, exposed for tests.
std::vector<double> sample_intervals(std::span<const RideSample> samples);  // seconds
// The interval from a sample at `previous_t_ms` to the next one at `t_ms`, in seconds; a
// decreasing step or a pause (longer than MAX_GAP_S) weighs nothing.
double sample_interval_s(std::int64_t previous_t_ms, std::int64_t t_ms);
std::vector<double> resample_1hz(std::span<const RideSample> samples);      // watts, >= 0
std::optional<double> normalized_power(std::span<const double> power_1hz);
std::optional<double> best_rolling_average(std::span<const double> values, std::int64_t window);
std::string duration_label(std::int64_t seconds);  // "45s", "1m", "1h"

}  // namespace korvane
