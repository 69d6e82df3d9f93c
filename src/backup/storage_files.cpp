/*
 * Relates the path texts database rows hold to places below the storage directory. stored_prefix
 * and storage_relative turn a stored text into a relative place or none, accepting either the
 * setting's own text or the directory's absolute path as the start. named_files looks up which
 * tables exist, queries each known table that does, and lists every file its rows name along with
 * that relative place.
 */
#include "backup/storage_files.hpp"

#include "common/paths.hpp"
#include "db/schema.hpp"
#include "storage/feedback_files.hpp"

#include <set>

namespace korvane::backup {
namespace {

// Splits on '/' and reports whether any segment is exactly "..": "a/../b" gives true, "a..b"
// false. The loop runs while pos <= size so the last segment, even an empty one after a trailing
// slash, is checked.
bool climbs_out(std::string_view relative) {
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos) slash = relative.size();
    if (relative.substr(pos, slash - pos) == "..") return true;
    pos = slash + 1;
  }
  return false;
}

// Lists the tables from sqlite_master, so named_files skips tables an older or partial database
// lacks.
std::set<std::string> table_names(db::Session& db) {
  std::set<std::string> names;
  for (const db::Row& row : db.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    names.insert(row.get<std::string>(0));
  }
  return names;
}

}  // namespace

std::filesystem::path StorageLayout::root() const {
  // An empty setting means the working directory.
  return std::filesystem::absolute(storage_dir.empty() ? std::string(".") : storage_dir).lexically_normal();
}

std::string StorageLayout::ride_log(std::string_view ride_id) const {
  return paths::join(paths::join(storage_dir, rides_subdir), std::string(ride_id) + ".jsonl");
}

std::string stored_prefix(std::string_view storage_dir) {
  // "." gives no prefix, meaning any relative path lies inside; "/" is returned alone so the
  // prefix never becomes "//".
  const std::string normal = paths::normalize(storage_dir.empty() ? std::string_view(".") : storage_dir);
  if (normal == ".") return "";
  if (normal == "/") return normal;
  return normal + "/";
}

std::optional<std::string> storage_relative(const StorageLayout& layout, std::string_view stored) {
  // An empty text names no file.
  if (stored.empty()) return std::nullopt;
  const std::string path = paths::normalize(stored);
  const std::string prefix = stored_prefix(layout.storage_dir);
  std::string rest;
  // Tried first: with no prefix any relative path matches; otherwise the text must begin with the
  // setting's prefix.
  if (prefix.empty() ? path.front() != '/' : path.starts_with(prefix)) {
    rest = path.substr(prefix.size());
  } else if (path.front() == '/') {
    std::string root = layout.root().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root != "/") root += '/';
    if (!path.starts_with(root)) return std::nullopt;
    rest = path.substr(root.size());
  } else {
    return std::nullopt;
  }
  // The directory itself and any path with a ".." segment count as outside.
  if (rest.empty() || rest == "." || climbs_out(rest)) return std::nullopt;
  return rest;
}

std::vector<NamedFile> named_files(db::Session& db, const StorageLayout& layout) {
  const auto tables = table_names(db);
  std::vector<NamedFile> files;
  // Every named file is listed, with no relative place when it lies outside.
  const auto add = [&](std::string_view table, std::string row, std::string_view column, std::string stored) {
    auto relative = storage_relative(layout, stored);
    files.push_back({std::string(table), std::move(row), std::string(column), std::move(stored), std::move(relative)});
  };
  if (tables.contains("rides")) {
    for (const db::Row& row : db.query("SELECT id FROM rides ORDER BY id")) {
      auto id = row.get<std::string>(0);
      // Ride logs are named by the ride id alone; their path comes from ride_log, not from a
      // column.
      add("rides", id, "id", layout.ride_log(id));
    }
  }
  for (const auto& [table, column] : db::file_path_columns()) {
    if (!tables.contains(std::string(table))) continue;
    const std::string name(column);
    // Table and column names come from the schema list, never from outside.
    const std::string sql = "SELECT id, " + name + " FROM " + std::string(table) + " WHERE " + name +
                            " IS NOT NULL AND " + name + " <> '' ORDER BY id";
    // Null and empty columns are left out by the query.
    for (const db::Row& row : db.query(sql)) add(table, row.get<std::string>(0), column, row.get<std::string>(1));
  }
  if (tables.contains("feedback_files")) {
    const std::string directory = feedback_files::directory(layout.storage_dir);
    for (const db::Row& row : db.query("SELECT file_name FROM feedback_files ORDER BY file_name")) {
      auto name = row.get<std::string>(0);
      add("feedback_files", name, "file_name", paths::join(directory, name));
    }
  }
  if (tables.contains("classic_catalog_nodes")) {
    const std::string thumbnails = paths::join(paths::join(layout.storage_dir, layout.classic_static_subdir), "thumbnails");
    for (const db::Row& row : db.query("SELECT DISTINCT route_id FROM classic_catalog_nodes "
                                       "WHERE route_id IS NOT NULL ORDER BY route_id")) {
      auto route_id = row.get<std::string>(0);
      // DISTINCT in the query lists each route's thumbnail once, however many nodes share the
      // route.
      add("classic_catalog_nodes", route_id, "route_id", paths::join(thumbnails, route_id + ".svg"));
    }
  }
  return files;
}

}  // namespace korvane::backup
