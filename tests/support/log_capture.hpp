// The log lines written while a test runs: captured from construction to destruction, at
// the level the test asks for (the level in force before comes back afterwards).
#pragma once

#include "common/log.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::level()) : saved_level_(log::level()) {
    log::set_level(level);
    log::capture(true);
    log::clear_captured();
  }
  ~LogCapture() {
    log::capture(false);
    log::clear_captured();
    log::set_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return log::captured_lines(); }
  void clear() const { log::clear_captured(); }
  // The captured lines that contain `text`.
  std::size_t count(std::string_view text) const {
    const auto captured = lines();
    return static_cast<std::size_t>(std::count_if(captured.begin(), captured.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  bool contains(std::string_view text) const { return count(text) > 0; }

 private:
  log::Level saved_level_;
};

}  // namespace korvane::testing
