// A backup of the server's durable state, made while the server runs.
//
// Into a new (or empty) folder it writes, in this order:
//  1. `database.sqlite3`: the database as of one moment (SQLite's online backup, db/
//     online_backup.hpp), the copy's moment T;
//  2. `storage/`: every regular file of the storage directory (links and other kinds are
//     left out), ride logs (`*.jsonl` of the rides folder) up to their last complete line;
//  3. `manifest.json` (backup/manifest.hpp), last: each copied file with its size and
//     SHA-256, and the files the copied rows name that are not in the copy.
// The order is what makes the copy consistent: a file that a row names is written before
// the row commits (ride logs when the ride starts, Strava documents inside the write
// transaction, feedback files before their index row), so every file a row of the copy
// names existed at T; the only way one is not in the copy is that it was removed after T
// (a row rewritten or deleted since), and such files are listed as missing. Files written
// after T are copied too; the restored server never names them, or (feedback files) indexes
// them at start-up.
//
// A run that fails removes what it wrote; one that is killed leaves a folder without a
// manifest, which restore refuses.
#pragma once

#include "backup/progress.hpp"
#include "backup/storage_files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvane::backup {

inline constexpr std::string_view kDatabaseCopyName = "database.sqlite3";
inline constexpr std::string_view kStorageCopyName = "storage";

struct BackupOptions {
  // The SQLite database file. None: the database is not copied (a database server is
  // backed up with its own tools), only the storage directory.
  std::optional<std::filesystem::path> database_file;
  StorageLayout storage;
  std::filesystem::path target;  // the folder to write: missing or empty
};

struct BackupReport {
  std::filesystem::path target;
  std::uint64_t database_bytes = 0;
  std::size_t files = 0;        // copied from the storage directory
  std::uint64_t bytes = 0;      // their size
  std::size_t ride_logs = 0;    // of them, ride logs (copied up to their last complete line)
  std::size_t skipped = 0;      // links and other entries that are not regular files
  std::size_t missing = 0;      // files rows name that are not in the copy
};

// Throws std::runtime_error (and its kinds) when the backup cannot be made; what it wrote
// is removed again.
BackupReport make_backup(const BackupOptions& options, const ProgressFn& progress);

}  // namespace korvane::backup
