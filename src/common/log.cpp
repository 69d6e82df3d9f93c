/*
 * Keeps the process-wide log state in one Root built on first use and turns calls into finished
 * lines. format expands printf-style placeholders from Arg values through the append_* helpers,
 * and write or write_always pass the text to emit. emit builds the line from timestamp, level
 * name, source, logger name and an optional exception trace. Under the Root mutex it then checks
 * the level and sends the line to the file, standard error and the capture list. The set_* and
 * capture functions change the same Root under that mutex.
 */
#include "common/log.hpp"

#include "common/json_text.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cxxabi.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace korvane::log {
namespace {

// The single shared log state. level starts at Error, so Debug, Info and Warning lines are dropped
// until set_level lowers it.
struct Root {
  std::mutex mutex;
  Level level = Level::Error;
  std::string source = "cloud-backend";
  std::ofstream file;
  bool to_stderr = true;
  bool capturing = false;
  std::vector<std::string> captured;
};

Root& root() {
  // Function-local static: it is built on first use, so logging from other static initialisers
  // finds it ready.
  static Root instance;
  return instance;
}

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto t = system_clock::to_time_t(now);
  // Milliseconds within the current second, taken from the same clock reading as the seconds so
  // the two agree.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // localtime_r writes into this local tm, so concurrent callers share no buffer.
  localtime_r(&t, &local);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return buf;
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, freed below, and a nonzero status on failure; in
  // that case the raw type name is kept.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out != nullptr) ? out : name;
  std::free(out);
  return result;
}

// The exception's trace: its type and message, then those of any nested exceptions.
void append_trace(std::string& out, std::exception_ptr error) {
  out += "\nTraceback (exception):";
  int depth = 0;
  // Follows at most 16 links. Each pass rethrows to read the exception, and rethrow_if_nested
  // throws any nested one, which is caught into nested for the next pass; a non-std exception ends
  // the chain.
  while (error && depth < 16) {
    std::exception_ptr nested;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      out += "\n  ";
      out += demangle(typeid(e).name());
      out += ": ";
      out += e.what();
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        nested = std::current_exception();
      }
    } catch (...) {
      out += "\n  unknown exception";
    }
    error = nested;
    ++depth;
  }
}

// A number's text form as Python's str(float) gives it ("45.0", "1e-05", "nan", "inf").
void append_float_text(std::string& out, double v) {
  if (std::isnan(v)) out += "nan";
  else if (std::isinf(v)) out += v > 0 ? "inf" : "-inf";
  else json_text::append_double(out, v);
}

void append_text(std::string& out, const Arg& arg) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // An absent value (monostate) prints None, a bool True or False, an integer in decimal,
        // and a double through append_float_text.
        if constexpr (std::is_same_v<T, std::monostate>) out += "None";
        else if constexpr (std::is_same_v<T, bool>) out += v ? "True" : "False";
        else if constexpr (std::is_same_v<T, std::string>) out += v;
        else if constexpr (std::is_same_v<T, double>) append_float_text(out, v);
        else out += std::to_string(v);
      },
      arg.value());
}

void append_fixed(std::string& out, const Arg& arg, int decimals) {
  const auto& v = arg.value();
  double d = 0;
  // Numbers are converted to double and printed with N decimals, e.g. %.2f of 3.14159 gives 3.14;
  // bools, strings and absent values fall back to the %s form.
  if (auto p = std::get_if<double>(&v)) d = *p;
  else if (auto i = std::get_if<std::int64_t>(&v)) d = static_cast<double>(*i);
  else if (auto u = std::get_if<std::uint64_t>(&v)) d = static_cast<double>(*u);
  else return append_text(out, arg);
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
  out += buf;
}

void append_integer(std::string& out, const Arg& arg) {
  if (auto p = std::get_if<double>(&arg.value())) {
    // Converting a non-finite or huge double to an integer is undefined; print it as is.
    if (std::isfinite(*p) && std::fabs(*p) < 9.2e18) out += std::to_string(static_cast<long long>(*p));
    else append_float_text(out, *p);
  } else if (auto b = std::get_if<bool>(&arg.value())) {
    // A bool prints as 1 or 0 under %d; strings and absent values fall back to the %s form.
    out += *b ? '1' : '0';
  } else {
    append_text(out, arg);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "ERROR";
}

// Scans once, copying text and using arguments left to right. A lone % at the end is literal, and
// %% gives one %. .N sets the decimals for %f (default 6). When the arguments run out, the
// placeholder is copied unchanged. An unknown conversion is copied too and leaves its argument for
// the next placeholder. For example, "%d of %.2f" with 3 and 3.14159 gives "3 of 3.14".
std::string format(std::string_view f, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%' || i + 1 >= f.size()) {
      out += f[i];
      continue;
    }
    std::size_t j = i + 1;
    if (f[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    int decimals = 6;
    if (f[j] == '.') {
      std::size_t k = j + 1;
      int value = 0;
      while (k < f.size() && f[k] >= '0' && f[k] <= '9') value = value * 10 + (f[k++] - '0');
      decimals = value;
      j = k;
    }
    if (j >= f.size() || next >= args.size()) {
      out.append(f.substr(i, j - i + 1));
      i = j;
      continue;
    }
    const Arg& arg = args[next++];
    switch (f[j]) {
      case 's': case 'r': append_text(out, arg); break;
      case 'd': case 'i': append_integer(out, arg); break;
      case 'f': append_fixed(out, arg, decimals); break;
      default: out.append(f.substr(i, j - i + 1)); --next; break;
    }
    i = j;
  }
  return out;
}

void set_level(Level l) {
  std::lock_guard lock(root().mutex);
  root().level = l;
}

Level level() { return root().level; }

void set_source(std::string source) {
  std::lock_guard lock(root().mutex);
  root().source = std::move(source);
}

// Opens the new file before taking the lock, so a failed open throws with the old outputs still in
// place; an empty path moves in a closed stream, which stops file output.
void set_outputs(const std::string& file_path, bool to_stderr) {
  std::ofstream file;
  if (!file_path.empty()) {
    const std::filesystem::path path(file_path);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    file.open(path, std::ios::app | std::ios::binary);
    if (!file) {
      throw std::system_error(errno, std::generic_category(), "cannot open log file " + file_path);
    }
  }
  std::lock_guard lock(root().mutex);
  root().file = std::move(file);
  root().to_stderr = to_stderr;
}

void capture(bool on) {
  std::lock_guard lock(root().mutex);
  root().capturing = on;
}

std::vector<std::string> captured_lines() {
  std::lock_guard lock(root().mutex);
  return root().captured;
}

void clear_captured() {
  std::lock_guard lock(root().mutex);
  root().captured.clear();
}

namespace {

// The line is built outside the lock, except for reading source. The level check, the writes and
// the capture then run under one lock, so lines from different threads never interleave. filtered
// is false only for write_always.
void emit(Level l, std::string_view logger, std::string_view message, std::exception_ptr error, bool filtered) {
  auto& r = root();
  std::string line = timestamp();
  line += " [";
  line += level_name(l);
  line += "] [";
  {
    std::lock_guard lock(r.mutex);
    line += r.source;
  }
  line += "] ";
  line += logger;
  line += ": ";
  line += message;
  if (error) append_trace(line, error);
  line += '\n';

  std::lock_guard lock(r.mutex);
  if (filtered && static_cast<int>(l) < static_cast<int>(r.level)) return;
  if (r.file.is_open()) {
    r.file << line;
    r.file.flush();
  }
  if (r.to_stderr) std::cerr << line << std::flush;
  // Captured lines are stored without their trailing newline.
  if (r.capturing) r.captured.emplace_back(line.substr(0, line.size() - 1));
}

}  // namespace

void write(Level l, std::string_view logger, std::string_view message, std::exception_ptr error) {
  emit(l, logger, message, error, true);
}

void write_always(Level l, std::string_view logger, std::string_view message) {
  emit(l, logger, message, nullptr, false);
}

}  // namespace korvane::log
