// The storage directory as the rows of the database see it: which path texts the rows hold
// lie where below `storage_dir`, and every file some row names.
//  - The server stores the paths of Strava documents (and, in older rows, of ride logs) as
//    text: `storage_dir` joined with the file's place below it, relative when the setting
//    is relative. Such a text lies inside the storage directory when it begins with the
//    setting's text, or, when absolute, with the directory's absolute path.
//  - Ride logs, feedback files and classic thumbnails are named by their rows through the
//    ride id, the file name and the route id.
#pragma once

#include "db/database.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::backup {

struct StorageLayout {
  std::string storage_dir;  // the setting's text
  std::string rides_subdir = "rides";
  std::string strava_subdir = "strava";
  std::string classic_static_subdir = "classic";

  std::filesystem::path root() const;  // absolute, normalised
  std::string ride_log(std::string_view ride_id) const;  // as text, like every stored path
};

// The text every stored path of a file below `storage_dir` begins with: the normalised
// setting and "/", or nothing for the working directory itself ("." takes relative paths).
std::string stored_prefix(std::string_view storage_dir);

// Where the file a row names lies below the storage directory ("strava/routes/streams/
// 1-ab.json"); no value for a path outside it (or one that climbs out with "..").
std::optional<std::string> storage_relative(const StorageLayout& layout, std::string_view stored);

// A file named by a row: the row's table, id and the column that names it, the path as
// the server would open it, and its place in the storage directory (none when outside).
struct NamedFile {
  std::string table;
  std::string row;
  std::string column;
  std::string stored;
  std::optional<std::string> relative;
};

// Every file the rows of the database name, in table order (a table the database does not
// have names none).
std::vector<NamedFile> named_files(db::Session& db, const StorageLayout& layout);

}  // namespace korvane::backup
