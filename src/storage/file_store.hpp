// The JSON file store: raw documents fetched from Strava, kept as files below one base
// directory (storage_dir joined with the Strava subdirectory), beside the database rows
// that point at them.
//  - Files are never overwritten: each write makes "<source id>-<32 hex digits>.json" in
//    its category directory, so concurrent writers for one source never clash; the row
//    keeps the newest path.
//  - Document text: keys sorted at every level, indent 2, ASCII-only, no final newline.
//  - Paths handed back are the base joined with the relative path, as text; they stay
//    relative when the base is relative, with "./" components dropped.
//  - File-system errors reach the caller; read_json lets a parse error through too.
#pragma once

#include "common/json_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

class FileStore {
 public:
  // The categories accepted by write_json.
  static constexpr std::string_view kRoutesSummary = "routes/summary";
  static constexpr std::string_view kRoutesStreams = "routes/streams";
  static constexpr std::string_view kActivitiesSummary = "activities/summary";
  static constexpr std::string_view kActivitiesStreams = "activities/streams";

  // `base_dir` is the Strava storage directory text (storage_dir joined with the subdir).
  explicit FileStore(std::string_view base_dir);
  FileStore(std::string_view storage_dir, std::string_view strava_subdir);

  const std::string& base_dir() const { return base_dir_; }

  void ensure_directories() const;  // the base and its parents; existing is fine

  // Writes `payload` to a new file under `category` (created when missing) and returns its
  // path. `source_id` is the Strava id as decimal text (rows keep it as text). Throws
  // std::invalid_argument for an unknown category or a source id that is not decimal,
  // since it becomes part of a file name.
  std::string write_json(std::string_view category, std::string_view source_id, const Json& payload) const;
  std::string write_json(std::string_view category, std::int64_t source_id, const Json& payload) const;

  // No value for an absent or empty path or a missing file; otherwise the parsed document
  // (throws json_read::ParseError when it is not JSON or not UTF-8).
  std::optional<Json> read_json(const std::optional<std::string>& path) const;

  // "<base>/sync_meta/<user id>_<kind>.json" (kind "routes" or "activities"); creates the
  // sync_meta directory. The Strava client reads and overwrites that file itself.
  std::string sync_meta_path(std::string_view user_id, std::string_view kind) const;

 private:
  std::string base_dir_;
};

}  // namespace korvane
