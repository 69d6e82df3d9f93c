// Deleting rides in two phases: the rows go inside the caller's write transaction, which
// collects the files that belonged to them in a `DeletionArtifacts`; the files are removed
// only after the caller has committed (`remove_files`). So a failed or rolled-back
// transaction leaves every file in place, and a file that cannot be removed never undoes a
// committed deletion: it is logged and stays.
//
// Nothing here commits or begins a transaction: the caller owns it (a write transaction
// must be open, `db::Session::begin_write`). Account deletion and account consolidation
// use the same pieces: they gather ride ids, call `delete_ride_records`, add the rides'
// files to their artifacts (`ride_file_paths`), commit, then `remove_files`.
#pragma once

#include "db/database.hpp"
#include "db/records.hpp"
#include "storage/ride_store.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvane {

// What a deletion collected: the rides and routes whose rows went, and the files to remove
// once the transaction has committed.
struct DeletionArtifacts {
  std::set<std::string> ride_ids;
  std::set<std::string> route_ids;
  std::set<std::filesystem::path> file_paths;
  // The Strava ids of a deleted account's activities and routes: the files of the Strava
  // document store made for them that no row names any more go too.
  std::set<std::string> strava_source_ids;
};

// The files of one ride: its sample log at the store's path for the ride id, and the
// ride's `log_path` column when not empty (rows of earlier versions may hold a path there).
std::set<std::filesystem::path> ride_file_paths(const db::Ride& ride, const RideStore& ride_store);

// Deletes the rows of these rides and their dependants, one statement per table in this
// order: analytics_events, ride_environments, ride_summary (by ride_id), then rides. An
// empty set does nothing. Database errors propagate (the caller then rolls back).
void delete_ride_records(db::Session& db, const std::set<std::string>& ride_ids);

// Deletes one ride of one user and returns what it collected (the ride id, the ride's
// files). None when the user has no ride with that id: another user's ride is treated
// exactly like a missing one, and nothing is deleted.
std::optional<DeletionArtifacts> delete_owned_ride_records(db::Session& db, std::string_view ride_id,
                                                           std::string_view user_id, const RideStore& ride_store);

// Deletes each file, in no particular order; never fails. A missing file is skipped
// silently; any other failure is logged at WARNING ("Failed to delete account/ride file:
// <path>" with the error's trace) and the next path follows.
void remove_files(const std::set<std::filesystem::path>& paths) noexcept;

}  // namespace korvane
