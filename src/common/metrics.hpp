// Figures for Prometheus: counters, gauges and fixed-bucket histograms, and a registry that
// renders them in the text exposition format (version 0.0.4).
//
// Recording is meant to cost the hot paths nothing measurable: a Counter is a plain integer
// and a Histogram a fixed array of plain integers, both owned by the code that records into
// them and touched only on the thread that owns that code (the event loop). Nothing is
// looked up by name when recording. The registry holds no figures itself: each family is a
// name, a help text, a type and a function that reads the owners' figures when a scrape is
// rendered (on the loop, like the recording), so a figure that is computed rather than
// counted (riders by state, open descriptors) costs nothing until it is asked for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::metrics {

// A count that only goes up; recorded and read on one thread.
class Counter {
 public:
  void inc(std::uint64_t n = 1) { value_ += n; }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0;
};

// Observations counted into fixed buckets: bucket i holds the values at most bounds[i]
// (and above bounds[i-1]); one more bucket holds everything above the last bound. The
// bounds are ascending and must outlive the histogram (a static constexpr array).
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 16;

  explicit Histogram(std::span<const double> bounds);

  void observe(double value) {
    std::size_t i = 0;
    while (i < bounds_.size() && value > bounds_[i]) ++i;
    ++counts_[i];
    sum_ += value;
  }

  std::span<const double> bounds() const { return bounds_; }
  // Observations in bucket i alone (not cumulative); i == bounds().size() is the overflow.
  std::uint64_t bucket_count(std::size_t i) const { return counts_[i]; }
  std::uint64_t count() const;
  double sum() const { return sum_; }

 private:
  std::span<const double> bounds_;
  std::array<std::uint64_t, kMaxBounds + 1> counts_{};
  double sum_ = 0.0;
};

enum class Type { Counter, Gauge, Histogram };

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes the samples of one family while a scrape is rendered.
class FamilyWriter {
 public:
  FamilyWriter(std::string& out, std::string_view name) : out_(out), name_(name) {}

  void sample(Labels labels, std::uint64_t value);
  void sample(Labels labels, std::int64_t value);
  void sample(Labels labels, double value);
  // The _bucket lines (cumulative, ending with le="+Inf"), _sum and _count.
  void histogram(Labels labels, const Histogram& histogram);

 private:
  void line(std::string_view suffix, Labels labels, std::string_view extra_label, std::string_view extra_value,
            std::string_view value);

  std::string& out_;
  std::string_view name_;
};

class Registry {
 public:
  using Collect = std::function<void(FamilyWriter&)>;

  // Names are Prometheus metric names ([a-zA-Z_:][a-zA-Z0-9_:]*); a counter's ends in
  // "_total". Throws std::invalid_argument for a malformed or repeated name.
  void add(std::string name, std::string help, Type type, Collect collect);

  // Every family in the order added: "# HELP", "# TYPE", then its samples.
  std::string render() const;

 private:
  struct Family {
    std::string name;
    std::string help;
    Type type;
    Collect collect;
  };
  std::vector<Family> families_;
};

// The exposition format's forms, exposed for tests.
std::string escape_label_value(std::string_view value);
std::string escape_help(std::string_view help);
std::string format_value(double value);

// The Content-Type of a rendered scrape.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace korvane::metrics
