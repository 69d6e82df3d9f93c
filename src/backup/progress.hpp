// What a backup, a restore or an export tells its caller while it works: which step it is
// in, how far the step has come, and, once a step is over, what the step did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace korvane::backup {

struct Progress {
  std::size_t step = 0;   // 1-based
  std::size_t steps = 0;  // how many the whole run has
  std::string_view name;  // "database", "storage", ...
  std::uint64_t done = 0; // items (pages, files) of the step done so far
  std::uint64_t total = 0;
  bool finished = false;  // the step is over; `detail` says what it did
  std::string_view detail;
};

using ProgressFn = std::function<void(const Progress&)>;

// Reports the steps of one run in order.
class StepReporter {
 public:
  StepReporter(const ProgressFn& report, std::size_t steps) : report_(report), steps_(steps) {}

  void begin(std::string_view name, std::uint64_t total) {
    ++step_;
    name_ = name;
    total_ = total;
    advance(0);
  }
  void advance(std::uint64_t done) {
    if (report_) report_(Progress{step_, steps_, name_, done, total_, false, {}});
  }
  void advance(std::uint64_t done, std::uint64_t total) {
    total_ = total;
    advance(done);
  }
  void finish(std::uint64_t done, std::string_view detail) {
    if (report_) report_(Progress{step_, steps_, name_, done, total_, true, detail});
  }

 private:
  const ProgressFn& report_;
  std::size_t steps_;
  std::size_t step_ = 0;
  std::string_view name_;
  std::uint64_t total_ = 0;
};

// "512 bytes", "3.4 KiB", "12.0 MiB", "1.5 GiB".
inline std::string byte_count_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace korvane::backup
