#include "common/process_figures.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korvane::metrics {
namespace {

std::string read_file(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The system's boot time in seconds since the epoch ("btime" of /proc/stat).
double boot_time_seconds() {
  std::istringstream stat(read_file("/proc/stat"));
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      double seconds = 0.0;
      stat >> seconds;
      return seconds;
    }
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  throw std::runtime_error("/proc/stat has no btime");
}

struct StatFigures {
  double cpu_seconds = 0.0;
  double start_time_seconds = 0.0;
};

StatFigures read_stat() {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The command name (field 2) is in parentheses and may hold spaces: the fields after it
  // are counted from the last ')'.
  const std::string stat = read_file("/proc/self/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("/proc/self/stat is malformed");
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  double utime = 0.0, stime = 0.0, starttime = 0.0;
  // Field 3 is the first after ')': utime is 14, stime 15, starttime 22.
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 14) utime = std::stod(field);
    if (number == 15) stime = std::stod(field);
    if (number == 22) starttime = std::stod(field);
  }
  return StatFigures{(utime + stime) / ticks, boot_time_seconds() + starttime / ticks};
}

std::uint64_t read_resident_bytes() {
  std::istringstream statm(read_file("/proc/self/statm"));
  std::uint64_t size_pages = 0, resident_pages = 0;
  statm >> size_pages >> resident_pages;
  return resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t count_open_fds() {
  std::uint64_t open = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  if (ec) throw std::runtime_error("cannot list /proc/self/fd: " + ec.message());
  // The listing's own descriptor was open while it was counted.
  return open > 0 ? open - 1 : 0;
}

std::optional<std::uint64_t> read_max_fds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

ProcessFigures read_process_figures() {
  const auto stat = read_stat();
  return ProcessFigures{stat.cpu_seconds, read_resident_bytes(), count_open_fds(), read_max_fds(),
                        stat.start_time_seconds};
}

void add_process_metrics(Registry& registry) {
  registry.add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::Counter,
               [](FamilyWriter& out) { out.sample({}, read_stat().cpu_seconds); });
  registry.add("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
               [](FamilyWriter& out) { out.sample({}, read_resident_bytes()); });
  registry.add("process_open_fds", "Number of open file descriptors.", Type::Gauge,
               [](FamilyWriter& out) { out.sample({}, count_open_fds()); });
  registry.add("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge, [](FamilyWriter& out) {
    if (const auto max = read_max_fds()) out.sample({}, *max);
  });
  registry.add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Type::Gauge,
               [](FamilyWriter& out) { out.sample({}, read_stat().start_time_seconds); });
}

}  // namespace korvane::metrics
