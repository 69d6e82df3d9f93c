#include "rides/ride_deletion.hpp"

#include "common/json_text.hpp"
#include "common/log.hpp"

#include <array>
#include <exception>
#include <system_error>

namespace korvane {

namespace {

const log::Logger kLog("cloud.services.data_deletion");

// The ids travel as one bound JSON array read back by json_each, so a deletion of any
// number of rides stays one statement per table, clear of SQLite's parameter limit.
std::string id_list(const std::set<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id);
  return json_text::http(list);
}

}  // namespace

std::set<std::filesystem::path> ride_file_paths(const db::Ride& ride, const RideStore& ride_store) {
  std::set<std::filesystem::path> paths{ride_store.log_path(ride.id)};
  if (ride.log_path && !ride.log_path->empty()) paths.insert(*ride.log_path);
  return paths;
}

void delete_ride_records(db::Session& db, const std::set<std::string>& ride_ids) {
  if (ride_ids.empty()) return;
  static constexpr std::array<std::string_view, 4> kStatements = {
      "DELETE FROM analytics_events WHERE ride_id IN (SELECT value FROM json_each(?))",
      "DELETE FROM ride_environments WHERE ride_id IN (SELECT value FROM json_each(?))",
      "DELETE FROM ride_summary WHERE ride_id IN (SELECT value FROM json_each(?))",
      "DELETE FROM rides WHERE id IN (SELECT value FROM json_each(?))",
  };
  const std::string ids = id_list(ride_ids);
  for (const auto sql : kStatements) db.execute(sql, ids);
}

std::optional<DeletionArtifacts> delete_owned_ride_records(db::Session& db, std::string_view ride_id,
                                                           std::string_view user_id, const RideStore& ride_store) {
  const auto ride = db::select_one<db::Ride>(db, "WHERE id = ? AND user_id = ?", ride_id, user_id);
  if (!ride) return std::nullopt;
  DeletionArtifacts artifacts;
  artifacts.ride_ids.insert(ride->id);
  artifacts.file_paths = ride_file_paths(*ride, ride_store);
  delete_ride_records(db, artifacts.ride_ids);
  return artifacts;
}

void remove_files(const std::set<std::filesystem::path>& paths) noexcept {
  for (const auto& path : paths) {
    try {
      std::error_code error;
      std::filesystem::remove(path, error);  // false without an error when it is missing
      if (error) throw std::filesystem::filesystem_error("cannot remove file", path, error);
    } catch (...) {
      try {
        kLog.log_with(log::Level::Warning, std::current_exception(), "Failed to delete account/ride file: %s",
                      path.string());
      } catch (...) {
        // The log itself failed (out of memory): removal still never fails its caller.
      }
    }
  }
}

}  // namespace korvane
