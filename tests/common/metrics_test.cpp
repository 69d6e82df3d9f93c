/*
 * Checks metrics output. A Registry holds named families, each with help text, a Type and a
 * callback that writes samples through a FamilyWriter when render() runs. The output has "# HELP"
 * and "# TYPE" lines before each family's samples, in the order the families were added. Counter
 * and Histogram hold the values the callbacks read, while format_value and escape_label_value give
 * the number and label text. read_process_figures is compared against getrusage and the system
 * clock.
 */
#include "common/metrics.hpp"
#include "common/process_figures.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>

namespace korvane::metrics {
namespace {

// Ascending upper bounds shared by the histogram tests; a fourth, unbounded bucket follows them.
constexpr double kBounds[] = {0.1, 0.5, 1.0};

TEST(MetricsRendering, FamiliesHaveHelpTypeAndSamplesInOrder) {
  Counter requests;
  requests.inc();
  requests.inc(4);
  Registry registry;
  // The callback holds requests by reference and reads it at render time: 1 + 4 gives 5.
  registry.add("app_requests_total", "Requests served.", Type::Counter,
               [&](FamilyWriter& out) { out.sample({}, requests.value()); });
  // Help text escapes newline and backslash, and labels keep the order they were given, not
  // sorted.
  registry.add("app_temperature", "A gauge\nwith a back\\slash.", Type::Gauge, [](FamilyWriter& out) {
    out.sample({{"room", "a"}}, -2.5);
    out.sample({{"room", "b"}, {"floor", "1"}}, std::int64_t{-3});
  });
  EXPECT_EQ(registry.render(),
            "# HELP app_requests_total Requests served.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total 5\n"
            "# HELP app_temperature A gauge\\nwith a back\\\\slash.\n"
            "# TYPE app_temperature gauge\n"
            "app_temperature{room=\"a\"} -2.5\n"
            "app_temperature{room=\"b\",floor=\"1\"} -3\n");
}

TEST(MetricsRendering, LabelValuesAreEscaped) {
  struct Case {
    std::string value;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\path", "C:\\\\path"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"ünïcode {x=1}", "ünïcode {x=1}"},
  };
  for (const auto& c : cases) {
    // Only backslash, quote and newline are escaped; other bytes, non-ASCII and braces included,
    // pass through unchanged.
    EXPECT_EQ(escape_label_value(c.value), c.escaped) << c.value;
    Registry registry;
    registry.add("x", "x", Type::Gauge, [&](FamilyWriter& out) { out.sample({{"v", c.value}}, std::uint64_t{1}); });
    EXPECT_NE(registry.render().find("x{v=\"" + c.escaped + "\"} 1\n"), std::string::npos) << c.value;
  }
}

TEST(MetricsRendering, NumbersKeepTheirValue) {
  // Zero is written without a point. An eight-digit integer part already takes exponent form while
  // 123456.5 does not, and every value must read back unchanged.
  EXPECT_EQ(format_value(0.0), "0");
  EXPECT_EQ(format_value(0.25), "0.25");
  EXPECT_EQ(format_value(1e-05), "1e-05");
  EXPECT_EQ(format_value(0.0001), "0.0001");
  EXPECT_EQ(format_value(1797318795.91), "1.79731879591e+09");
  EXPECT_EQ(format_value(12345678.5), "1.23456785e+07");
  EXPECT_EQ(format_value(123456.5), "123456.5");
  EXPECT_EQ(format_value(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(format_value(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(format_value(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(std::stod(format_value(0.1 + 0.2)), 0.1 + 0.2);
}

TEST(MetricsHistogram, BucketsAreCumulativeAndEndWithInf) {
  Histogram histogram(kBounds);
  for (const double value : {0.05, 0.1, 0.3, 0.7, 0.9, 1.0, 2.0, 7.5}) histogram.observe(value);
  // Upper bounds are inclusive: 0.1 falls into le="0.1", 1.0 into le="1".
  EXPECT_EQ(histogram.bucket_count(0), 2u);
  EXPECT_EQ(histogram.bucket_count(1), 1u);
  EXPECT_EQ(histogram.bucket_count(2), 3u);
  EXPECT_EQ(histogram.bucket_count(3), 2u);
  EXPECT_EQ(histogram.count(), 8u);
  Registry registry;
  registry.add("op_seconds", "Operation time.", Type::Histogram,
               [&](FamilyWriter& out) { out.histogram({{"op", "read"}}, histogram); });
  EXPECT_EQ(registry.render(),
            "# HELP op_seconds Operation time.\n"
            "# TYPE op_seconds histogram\n"
            "op_seconds_bucket{op=\"read\",le=\"0.1\"} 2\n"
            "op_seconds_bucket{op=\"read\",le=\"0.5\"} 3\n"
            "op_seconds_bucket{op=\"read\",le=\"1\"} 6\n"
            "op_seconds_bucket{op=\"read\",le=\"+Inf\"} 8\n"
            "op_seconds_sum{op=\"read\"} " +
                format_value(0.05 + 0.1 + 0.3 + 0.7 + 0.9 + 1.0 + 2.0 + 7.5) +
                "\n"
                "op_seconds_count{op=\"read\"} 8\n");
  // 0.05 + 0.1 + 0.3 + 0.7 + 0.9 + 1.0 + 2.0 + 7.5 = 12.55.
  EXPECT_DOUBLE_EQ(histogram.sum(), 12.55);
}

TEST(MetricsHistogram, AnEmptyHistogramRendersZeros) {
  Histogram histogram(kBounds);
  Registry registry;
  registry.add("idle_seconds", "Nothing yet.", Type::Histogram,
               [&](FamilyWriter& out) { out.histogram({}, histogram); });
  // With no labels the braces are left out of sum and count, and every bucket still appears with
  // 0.
  EXPECT_EQ(registry.render(),
            "# HELP idle_seconds Nothing yet.\n"
            "# TYPE idle_seconds histogram\n"
            "idle_seconds_bucket{le=\"0.1\"} 0\n"
            "idle_seconds_bucket{le=\"0.5\"} 0\n"
            "idle_seconds_bucket{le=\"1\"} 0\n"
            "idle_seconds_bucket{le=\"+Inf\"} 0\n"
            "idle_seconds_sum 0\n"
            "idle_seconds_count 0\n");
}

TEST(MetricsRegistry, RefusesMalformedRepeatedAndMisnamedFamilies) {
  Registry registry;
  const auto none = [](FamilyWriter&) {};
  // Refused are an empty name, a leading digit, a dash and a counter without _total; a colon is
  // allowed. Adding the same name twice is refused, as are descending bounds.
  EXPECT_THROW(registry.add("", "h", Type::Gauge, none), std::invalid_argument);
  EXPECT_THROW(registry.add("9lives", "h", Type::Gauge, none), std::invalid_argument);
  EXPECT_THROW(registry.add("with-dash", "h", Type::Gauge, none), std::invalid_argument);
  EXPECT_THROW(registry.add("requests", "h", Type::Counter, none), std::invalid_argument);
  registry.add("ns:requests_total", "h", Type::Counter, none);
  EXPECT_THROW(registry.add("ns:requests_total", "h", Type::Counter, none), std::invalid_argument);
  constexpr double kDescending[] = {1.0, 0.5};
  EXPECT_THROW(Histogram{kDescending}, std::invalid_argument);
}

TEST(ProcessFigures, ReadFromProc) {
  const auto cpu_seconds = [] {
    // Sums user and system CPU time of this process in seconds.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  // Reading between two measurements bounds the figure from both sides.
  const double cpu_before = cpu_seconds();
  const auto figures = read_process_figures();
  const double cpu_after = cpu_seconds();
  // /proc counts user and system time in clock ticks (1/100 s), each cut down on its own:
  // within two ticks of what getrusage says.
  EXPECT_GE(figures.cpu_seconds, cpu_before - 0.021);
  EXPECT_LE(figures.cpu_seconds, cpu_after + 0.021);
  EXPECT_GT(figures.resident_bytes, 1024u * 1024u);  // this test binary alone holds more
  EXPECT_GE(figures.open_fds, 3u);                   // standard input, output and error
  // max_fds may be absent and is checked only when present.
  if (figures.max_fds) {
    EXPECT_GE(*figures.max_fds, figures.open_fds);
  }
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(figures.start_time_seconds, now + 1.0);
  // The start time must lie within the last day and at most one second ahead of now.
  EXPECT_GT(figures.start_time_seconds, now - 24 * 3600.0);
}

}  // namespace
}  // namespace korvane::metrics
