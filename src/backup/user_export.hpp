// Everything the service holds about one user, for a person who asks for their data: JSON
// files of their rows and copies of their files, in a new (or empty) folder.
//
//   account.json            {"user": the account row, "rider_profile": its row or null}
//   installations.json      their installations: id, created_at, last_seen_at (no secret hash)
//   strava_link.json        {"strava_id", "providers": the linked sign-in providers,
//                            "tokens": {"expires_at", "created_at", "updated_at"} or null
//                            (the tokens themselves are not written), "sign_ins": Strava
//                            sign-ins they asked for or that named their account, without
//                            their state, codes, tokens and session claims}
//   rides.json              their rides, each with "summary" (or null) and "log" (the copy
//                            of its sample log in files/, or null when it has none)
//   ride_environments.json  the client and devices of each ride
//   routes.json             the routes they imported, and activities.json the Strava
//                            activities cached for them, each with "files": the copies of
//                            the documents its columns name
//   client_sessions.json, analytics_events.json (theirs and their sessions'),
//   dialog_dismissals.json, message_deliveries.json
//   group_rides.json        {"hosted": group sessions they host, "joined": their places in
//                            group sessions}
//   files/                  copies of their files, at their place below the storage
//                            directory: rides/<ride id>.jsonl (ride logs, up to their last
//                            complete line), strava/... (cached Strava documents and sync
//                            state), feedback/... (their feedback)
//   manifest.json           last: every file above with its size and SHA-256, and the files
//                            their rows name that could not be copied
//
// Rows are read in one consistent view. Lists hold one row per line; date-times are ISO
// 8601 in UTC, JSON columns are written as JSON.
#pragma once

#include "backup/progress.hpp"
#include "backup/storage_files.hpp"
#include "db/database.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace korvane::backup {

class NoSuchAccountError : public std::runtime_error {
 public:
  explicit NoSuchAccountError(const std::string& user_id) : std::runtime_error("no account " + user_id) {}
};

struct ExportOptions {
  std::string user_id;
  StorageLayout storage;
  std::filesystem::path target;  // missing or empty
};

struct ExportReport {
  std::filesystem::path target;
  std::size_t rides = 0;
  std::size_t routes = 0;
  std::size_t activities = 0;
  std::size_t files = 0;    // every file written, the JSON files included
  std::uint64_t bytes = 0;
  std::size_t missing = 0;
};

// Throws NoSuchAccountError (nothing written) when there is no such account, and other
// std::runtime_error kinds when the export cannot be made (what it wrote is removed).
ExportReport export_user(db::Session& db, const ExportOptions& options, const ProgressFn& progress);

}  // namespace korvane::backup
