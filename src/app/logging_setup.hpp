// The process log's set-up from KORVANE_LOG_LEVEL, KORVANE_LOG_FILE and KORVANE_LOG_STDOUT.
#pragma once

#include "common/log.hpp"

#include <string>
#include <utility>

namespace korvane {

// The level named by KORVANE_LOG_LEVEL (trimmed, upper-cased; empty means the default).
// A name outside the table is returned as written (normalised) with the default's level.
std::pair<std::string, log::Level> resolve_log_level(const std::string& default_name = "ERROR");

// Replaces the root log's outputs: the file named by KORVANE_LOG_FILE (parents created)
// and/or standard error (when there is no file, or KORVANE_LOG_STDOUT is non-empty).
// Returns the level in force. Throws when the log file cannot be opened.
log::Level configure_logging(const std::string& source, const std::string& default_name = "ERROR");

}  // namespace korvane
