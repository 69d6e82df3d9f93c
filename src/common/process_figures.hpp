// The process's own figures as Prometheus's process_* metrics name them, read from /proc
// when a scrape asks: CPU time, resident memory, open and allowed descriptors, start time.
#pragma once

#include "common/metrics.hpp"

#include <cstdint>
#include <optional>

namespace korvane::metrics {

struct ProcessFigures {
  double cpu_seconds = 0.0;             // user + system time
  std::uint64_t resident_bytes = 0;
  std::uint64_t open_fds = 0;
  std::optional<std::uint64_t> max_fds;  // none: unlimited
  double start_time_seconds = 0.0;      // since the Unix epoch
};

// Throws std::runtime_error when /proc cannot be read.
ProcessFigures read_process_figures();

// process_cpu_seconds_total, process_resident_memory_bytes, process_open_fds,
// process_max_fds and process_start_time_seconds.
void add_process_metrics(Registry& registry);

}  // namespace korvane::metrics
