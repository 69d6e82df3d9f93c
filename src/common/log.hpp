// The process-wide log. One root with a level and outputs; components log through named
// loggers ("cloud.ws.handlers") with printf-style messages ("%s", "%d", "%.1f"), where an
// absent value (std::nullopt, nullptr) prints as "None".
// Line: "2024-05-01 07:08:09,123 [INFO] [cloud-backend] cloud.main: message" in local time.
// Writing is serialised by a mutex, so test threads may log too.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvane::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view level_name(Level level);  // "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"

// One printf argument.
class Arg {
 public:
  Arg(std::nullopt_t) {}
  Arg(std::nullptr_t) {}
  Arg(bool v) : value_(v) {}
  Arg(const char* v) : value_(v == nullptr ? Value{} : Value{std::string(v)}) {}
  Arg(std::string_view v) : value_(std::string(v)) {}
  Arg(const std::string& v) : value_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) : value_(std::is_signed_v<T> ? Value{static_cast<std::int64_t>(v)}
                                        : Value{static_cast<std::uint64_t>(v)}) {}
  template <class T>
    requires std::is_floating_point_v<T>
  Arg(T v) : value_(static_cast<double>(v)) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(std::nullopt)) {}

  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Expands %s %d %i %f %.Nf %r %% in `format`; a missing argument leaves its placeholder.
std::string format(std::string_view format, const std::vector<Arg>& args);

// Root configuration.
void set_level(Level level);
Level level();
void set_source(std::string source);
// Replaces every output: the file (opened for appending; parents created; throws on
// failure) when `file_path` is non-empty, and standard error when `to_stderr`.
void set_outputs(const std::string& file_path, bool to_stderr);
// Outputs to an in-memory sink too (tests read the exact lines).
void capture(bool on);
std::vector<std::string> captured_lines();
void clear_captured();

void write(Level level, std::string_view logger, std::string_view message,
           std::exception_ptr error = nullptr);
// Writes the line whatever the root's level: for the few start-up warnings an operator
// must see even at the default level (ERROR).
void write_always(Level level, std::string_view logger, std::string_view message);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(level()); }

  template <class... A> void debug(std::string_view f, A&&... a) const { log(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A> void info(std::string_view f, A&&... a) const { log(Level::Info, f, std::forward<A>(a)...); }
  template <class... A> void warning(std::string_view f, A&&... a) const { log(Level::Warning, f, std::forward<A>(a)...); }
  template <class... A> void error(std::string_view f, A&&... a) const { log(Level::Error, f, std::forward<A>(a)...); }
  template <class... A> void critical(std::string_view f, A&&... a) const { log(Level::Critical, f, std::forward<A>(a)...); }
  // ERROR followed by the trace of the exception being handled (call inside a catch).
  template <class... A> void exception(std::string_view f, A&&... a) const {
    log_with(Level::Error, std::current_exception(), f, std::forward<A>(a)...);
  }
  template <class... A> void log_with(Level l, std::exception_ptr e, std::string_view f, A&&... a) const {
    if (enabled(l)) write(l, name_, format(f, std::vector<Arg>{Arg(std::forward<A>(a))...}), e);
  }

 private:
  template <class... A> void log(Level l, std::string_view f, A&&... a) const {
    if (enabled(l)) write(l, name_, format(f, std::vector<Arg>{Arg(std::forward<A>(a))...}));
  }
  std::string name_;
};

}  // namespace korvane::log
