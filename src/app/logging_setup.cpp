#include "app/logging_setup.hpp"

#include "common/text.hpp"

#include <cstdlib>

namespace korvane {
namespace {

std::optional<log::Level> level_from_name(const std::string& name) {
  if (name == "CRITICAL") return log::Level::Critical;
  if (name == "ERROR") return log::Level::Error;
  if (name == "WARN" || name == "WARNING") return log::Level::Warning;
  if (name == "INFO") return log::Level::Info;
  if (name == "DEBUG") return log::Level::Debug;
  return std::nullopt;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::pair<std::string, log::Level> resolve_log_level(const std::string& default_name) {
  const char* configured = std::getenv("KORVANE_LOG_LEVEL");
  std::string name = text::to_upper_ascii(text::strip(configured != nullptr ? configured : default_name));
  const std::string default_upper = text::to_upper_ascii(text::strip(default_name));
  if (name.empty()) name = default_upper;
  const auto fallback = level_from_name(default_upper).value_or(log::Level::Error);
  return {name, level_from_name(name).value_or(fallback)};
}

log::Level configure_logging(const std::string& source, const std::string& default_name) {
  const auto [name, level] = resolve_log_level(default_name);
  const auto file = env("KORVANE_LOG_FILE");
  const bool to_stderr = file.empty() || !env("KORVANE_LOG_STDOUT").empty();
  log::set_source(source);
  log::set_level(level);
  log::set_outputs(file, to_stderr);
  return level;
}

}  // namespace korvane
