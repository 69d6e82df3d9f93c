/*
 * Checks the logging module. log::format fills printf-like placeholders from log::Arg values, and
 * Logger methods write lines that the LogCapture fixture collects in memory. Level, source name,
 * outputs and capture are module-wide settings. The fixture therefore saves the level and switches
 * capture on before each test, then restores level, source and outputs afterwards. Lines are
 * checked for timestamp, level name, source, logger name and message, and exception() appends the
 * trace of nested exceptions.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {
namespace {

TEST(LogFormat, Placeholders) {
  struct Case {
    const char* format;
    std::vector<log::Arg> args;
    const char* text;
  };
  const std::optional<int> none;
  const std::optional<int> five = 5;
  const std::optional<std::string> name = std::string("Ann");
  const Case cases[] = {
      {"ride %s ended", {"r-1"}, "ride r-1 ended"},
      {"%s|%s|%s|%s", {std::nullopt, none, nullptr, static_cast<const char*>(nullptr)}, "None|None|None|None"},
      {"%s %s", {five, name}, "5 Ann"},
      {"%s %s", {true, false}, "True False"},
      {"inserted %d rows", {42}, "inserted 42 rows"},
      {"%d %d %i", {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), -7},
       "-9223372036854775808 18446744073709551615 -7"},
      {"%d %d", {45.9, -45.9}, "45 -45"},
      {"idle_for_s=%.1f timeout_s=%.1f", {61.25, 60}, "idle_for_s=61.2 timeout_s=60.0"},
      {"%.1f %.1f %.0f %f", {0.05, -0.25, 2.5, 1.5}, "0.1 -0.2 2 1.500000"},
      {"100%% of %s%%", {"x"}, "100% of x%"},
      {"distance_m=%s v_mps=%s", {45.0, 0.1}, "distance_m=45.0 v_mps=0.1"},
      {"%s %s %s", {1e-05, 1.5e20, -0.0}, "1e-05 1.5e+20 -0.0"},
      {"%s %s %s", {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()},
       "nan inf -inf"},
      {"%d %d %d", {std::numeric_limits<double>::quiet_NaN(), 1e300, true}, "nan 1e+300 1"},
      {"missing %s and %d", {"one"}, "missing one and %d"},
      {"trailing %", {}, "trailing %"},
      {"%s", {std::string_view("view")}, "view"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::format(c.format, c.args), c.text) << c.format;
  }
}

class LogCapture : public ::testing::Test {
 protected:
  // The level is saved before any test changes it, and captured lines are cleared so earlier
  // output is not counted.
  void SetUp() override {
    saved_level_ = log::level();
    log::set_outputs("", false);
    log::capture(true);
    log::clear_captured();
  }
  // Capture goes off before the last clear, so nothing written afterwards is held.
  void TearDown() override {
    log::capture(false);
    log::clear_captured();
    log::set_level(saved_level_);
    log::set_source("cloud-backend");
    log::set_outputs("", true);
  }

 private:
  // SetUp overwrites this default before any test runs.
  log::Level saved_level_ = log::Level::Error;
};

TEST_F(LogCapture, LineLayout) {
  log::set_level(log::Level::Info);
  log::set_source("cloud-backend");
  const log::Logger logger("cloud.ws.handlers");
  logger.info("ws connected: connection_id=%s user_id=%s", "conn-1", std::optional<std::string>());

  const auto lines = log::captured_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The timestamp is date, time and milliseconds after a comma, followed by level, source and
  // logger name in that order.
  const std::regex layout(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[INFO\] \[cloud-backend\] cloud\.ws\.handlers: )"
      R"(ws connected: connection_id=conn-1 user_id=None)");
  EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
}

TEST_F(LogCapture, LevelsFilterAndNameEachLine) {
  log::set_level(log::Level::Warning);
  log::set_source("test-source");
  const log::Logger logger("cloud.main");
  EXPECT_FALSE(logger.enabled(log::Level::Info));
  EXPECT_TRUE(logger.enabled(log::Level::Warning));
  // Debug and info fall below Warning and are dropped, so three lines remain, in call order.
  logger.debug("hidden %d", 1);
  logger.info("hidden %d", 2);
  logger.warning("shown %d", 3);
  logger.error("shown %d", 4);
  logger.critical("shown %d", 5);

  const auto lines = log::captured_lines();
  ASSERT_EQ(lines.size(), 3u);
  const char* levels[] = {"WARNING", "ERROR", "CRITICAL"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto expected_tail = std::string(" [") + levels[i] + "] [test-source] cloud.main: shown " + std::to_string(i + 3);
    ASSERT_GE(lines[i].size(), expected_tail.size());
    // The timestamp "YYYY-MM-DD HH:MM:SS,mmm" is 10 + 1 + 8 + 1 + 3 = 23 characters, so the tail
    // starts at the space before the level.
    EXPECT_EQ(lines[i].substr(23), expected_tail) << lines[i];
  }
  EXPECT_EQ(log::level_name(log::Level::Debug), "DEBUG");
}

TEST_F(LogCapture, ExceptionTraceFollowsTheMessage) {
  log::set_level(log::Level::Error);
  const log::Logger logger("cloud.services.data_deletion");
  try {
    try {
      throw std::runtime_error("disk gone");
    } catch (...) {
      // Wraps the first error inside a new one, so the trace has two causes to report.
      std::throw_with_nested(std::logic_error("cleanup failed"));
    }
  } catch (...) {
    // Called inside the catch, where the current exception is still available to trace.
    logger.exception("Failed to delete account/ride file: %s", "/tmp/x.jsonl");
  }
  const auto lines = log::captured_lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  const auto first_break = line.find('\n');
  ASSERT_NE(first_break, std::string::npos);
  EXPECT_EQ(line.substr(23, first_break - 23),
            " [ERROR] [cloud-backend] cloud.services.data_deletion: Failed to delete account/ride file: /tmp/x.jsonl");
  const auto trace = line.substr(first_break);
  EXPECT_NE(trace.find("cleanup failed"), std::string::npos) << trace;
  EXPECT_NE(trace.find("disk gone"), std::string::npos) << trace;
  // The outer message must come before its inner cause.
  EXPECT_LT(trace.find("cleanup failed"), trace.find("disk gone")) << trace;
}

}  // namespace
}  // namespace korvane
