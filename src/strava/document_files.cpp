/*
 * Finds and deletes Strava document files that no activities or routes row names any more.
 * unreferenced_documents asks the database which of a set of paths are still named, and
 * remove_unreferenced_documents deletes the rest. DocumentTurnover collects the paths one unit of
 * work writes and replaces. After committed() the replaced ones are checked and deleted; a
 * turnover destroyed without it deletes the written ones instead. unnamed_source_documents scans
 * the four category directories for one set of ids and filters what it finds the same way.
 */
#include "strava/document_files.hpp"

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "storage/file_store.hpp"

#include <filesystem>
#include <span>
#include <system_error>

namespace korvane {
namespace {

namespace fs = std::filesystem;
const log::Logger kLog("cloud.strava.files");

// "<digits>-<32 lower-case hex digits>.json", the names the document store gives.
bool is_document_of(std::string_view name, std::string_view source_id) {
  constexpr std::string_view kSuffix = ".json";
  // The length must match exactly: id, dash, 32 hex digits and ".json". For id "123" that is 3 + 1
  // + 32 + 5 = 41 characters.
  if (name.size() != source_id.size() + 1 + 32 + kSuffix.size()) return false;
  if (!name.starts_with(source_id) || name[source_id.size()] != '-' || !name.ends_with(kSuffix)) return false;
  // Only lower-case hex digits pass, so an upper-case 'A' rejects the name.
  for (const char c : name.substr(source_id.size() + 1, 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::set<std::string> unreferenced_documents(db::Session& db, const std::set<std::string>& paths) {
  // Starts from every path and erases each one a row names. An empty set returns before any query.
  std::set<std::string> unnamed = paths;
  if (unnamed.empty()) return unnamed;
  Json list = Json::array();
  for (const auto& path : paths) list.push_back(path);
  const db::Value value = db::Value::json(list);
  // The same JSON array is bound once per IN clause, so there are three parameters for the three
  // file columns; SQLite's json_each unpacks it into rows.
  const db::Value params[] = {value, value, value};
  for (const std::string_view table : {"activities", "routes"}) {
    const std::string in = " IN (SELECT value FROM json_each(?))";
    const std::string sql = "SELECT summary_file_path, detail_file_path, streams_file_path FROM " + std::string(table) +
                            " WHERE summary_file_path" + in + " OR detail_file_path" + in + " OR streams_file_path" + in;
    // A matching row may name the path in one column and other paths in the rest. Every non-null
    // column is erased, so a path named only by a route's streams column still drops out.
    for (const db::Row& row : db.query(sql, std::span<const db::Value>(params))) {
      for (int column = 0; column < 3; ++column) {
        if (const auto path = row.get<std::optional<std::string>>(column)) unnamed.erase(*path);
      }
    }
  }
  return unnamed;
}

std::set<std::string> remove_unreferenced_documents(db::Session& db, const std::set<std::string>& paths) {
  std::set<std::string> removed;
  std::set<std::string> unnamed;
  try {
    // If the check fails, nothing is deleted and an empty set comes back.
    unnamed = unreferenced_documents(db, paths);
  } catch (const std::exception&) {
    // Kept rather than deleted unchecked; an account deletion sweeps them later.
    kLog.exception("cannot check which replaced Strava files are still named");
    return removed;
  }
  for (const auto& path : unnamed) {
    std::error_code error;
    // fs::remove with an error code does not throw. A path that no longer exists reports no error
    // and is counted as removed.
    fs::remove(path, error);
    if (error) {
      kLog.warning("cannot delete the replaced Strava file %s: %s", path, error.message());
    } else {
      removed.insert(path);
    }
  }
  return removed;
}

DocumentTurnover::~DocumentTurnover() {
  // After committed(), the written files are named by committed rows, so nothing is deleted.
  if (committed_) return;
  for (const auto& path : written_) {
    std::error_code ignored;
    // Errors are ignored so that the destructor never throws.
    fs::remove(path, ignored);
  }
}

void DocumentTurnover::replaced(const std::optional<std::string>& before, const std::optional<std::string>& after) {
  // A null or empty stored path names no file, and an unchanged path is still the row's file, so
  // only an old path that differs from the new one is collected.
  if (before && !before->empty() && before != after) replaced_.insert(*before);
}

void DocumentTurnover::committed() {
  // Set before the removal, so the destructor leaves the written files alone whatever the removal
  // does.
  committed_ = true;
  remove_unreferenced_documents(db_, replaced_);
  // Cleared so that a second committed() does not check the same paths again.
  replaced_.clear();
}

std::set<std::string> unnamed_source_documents(db::Session& db, const std::string& strava_storage_dir,
                                               const std::set<std::string>& source_ids) {
  std::set<std::string> candidates;
  if (source_ids.empty()) return candidates;
  for (const std::string_view category : {FileStore::kRoutesSummary, FileStore::kRoutesStreams,
                                          FileStore::kActivitiesSummary, FileStore::kActivitiesStreams}) {
    const std::string dir = paths::join(strava_storage_dir, category);
    std::error_code error;
    // A missing or unreadable category directory sets error and ends that directory's loop without
    // throwing; an error during the scan also stops it.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      const auto dash = name.find('-');
      // The text before the first dash must be one of the ids: for "123-<hex>.json" that is "123".
      if (dash == std::string::npos || !source_ids.contains(name.substr(0, dash))) continue;
      if (is_document_of(name, name.substr(0, dash))) candidates.insert(paths::join(dir, name));
    }
  }
  // Only the candidates no row names are returned; nothing is deleted here.
  return unreferenced_documents(db, candidates);
}

}  // namespace korvane
