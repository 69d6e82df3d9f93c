/*
 * Tests how the log level is resolved from KORVANE_LOG_LEVEL and where and in what layout log
 * lines are written. EnvGuard sets or unsets variables for one scope, then restores them and
 * resets the logging outputs and level, so each case starts from the same process state. Every
 * test builds its environment through a guard before calling resolve_log_level or
 * configure_logging.
 */
#include "app/logging_setup.hpp"
#include "support/file_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace korvane {
namespace {

using EnvValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Records each variable's old value (nullopt when unset) before changing it, so the destructor can
// restore or unset it exactly.
struct EnvGuard {
  explicit EnvGuard(EnvValues values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    // Resets the logger as well, so outputs chosen by configure_logging in one test do not leak
    // into the next.
    log::set_outputs("", true);
    log::set_level(log::Level::Error);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST(LogLevel, ResolvesNamesFromTheTable) {
  struct Case {
    std::optional<std::string> value;
    std::string name;
    log::Level level;
  };
  // Names are trimmed and upper-cased: "  warn " gives WARN; an unknown name such as "verbose"
  // keeps its name but falls back to Error, as do empty and unset values.
  const std::vector<Case> cases = {
      {std::nullopt, "ERROR", log::Level::Error},  {"  warn ", "WARN", log::Level::Warning},
      {"warning", "WARNING", log::Level::Warning}, {"verbose", "VERBOSE", log::Level::Error},
      {"", "ERROR", log::Level::Error},            {"debug", "DEBUG", log::Level::Debug},
      {"Critical", "CRITICAL", log::Level::Critical}, {"info", "INFO", log::Level::Info},
  };
  for (const auto& c : cases) {
    // Scoped to one iteration, so each case's value is restored before the next is set.
    EnvGuard env(EnvValues{{"KORVANE_LOG_LEVEL", c.value}});
    const auto [name, level] = resolve_log_level();
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(level, c.level) << c.name;
  }
  EnvGuard env(EnvValues{{"KORVANE_LOG_LEVEL", "verbose"}});
  // With an unknown value in the environment, the passed "INFO" decides the level.
  EXPECT_EQ(resolve_log_level("INFO").second, log::Level::Info);
}

TEST(Logging, WritesTheFixedLineLayoutToTheFileOnly) {
  const auto dir = std::filesystem::temp_directory_path() / "korvane-log-test" / "nested";
  // Removing the parent means the file exists afterwards only if configuring logging creates the
  // nested directories.
  std::filesystem::remove_all(dir.parent_path());
  const auto file = dir / "server.log";
  EnvGuard env(EnvValues{{"KORVANE_LOG_FILE", file.string()}, {"KORVANE_LOG_STDOUT", std::nullopt},
                {"KORVANE_LOG_LEVEL", "info"}});
  EXPECT_EQ(configure_logging("cloud-backend"), log::Level::Info);
  ::testing::internal::CaptureStderr();
  const log::Logger logger("cloud.ws.handlers");
  // The empty optional is printed as "None", and 2.25 with %.1f gives 2.2, as the regex expects.
  logger.info("joined %s at %.1f km, seq %d, op %s", "route-1", 2.25, 7, std::optional<std::string>());
  // Below the Info level, so the regex, matching the whole file, allows only the one info line.
  logger.debug("not shown");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto content = read_file_text(file);
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[INFO\] \[cloud-backend\] cloud\.ws\.handlers: joined route-1 at 2\.2 km, seq 7, op None\n)");
  EXPECT_TRUE(std::regex_match(content, line)) << content;
  std::filesystem::remove_all(dir.parent_path());
}

TEST(Logging, WritesToBothOutputsWhenStdoutIsAskedFor) {
  const auto file = std::filesystem::temp_directory_path() / "korvane-log-both.log";
  std::filesystem::remove(file);
  EnvGuard env(EnvValues{{"KORVANE_LOG_FILE", file.string()}, {"KORVANE_LOG_STDOUT", "1"}, {"KORVANE_LOG_LEVEL", "error"}});
  configure_logging("cloud-backend");
  ::testing::internal::CaptureStderr();
  try {
    throw std::runtime_error("disk full");
  } catch (...) {
    // Called inside the catch so the active exception's type and message reach the output.
    log::Logger("cloud.main").exception("ride_summary backfill failed");
  }
  const auto console = ::testing::internal::GetCapturedStderr();
  // Both outputs receive identical text.
  EXPECT_EQ(console, read_file_text(file));
  EXPECT_NE(console.find("[ERROR] [cloud-backend] cloud.main: ride_summary backfill failed\n"), std::string::npos);
  EXPECT_NE(console.find("std::runtime_error: disk full"), std::string::npos);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace korvane
