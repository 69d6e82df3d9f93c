// Puts a backup (backup/backup.hpp) back in place for a server that has no state yet.
//
// It refuses unless the target database file (with its -wal, -shm and -journal files)
// does not exist and the storage directory is missing or empty, so that it can never
// overwrite or mix with a server's data. Then, before it writes anything, it checks every
// file of the backup against the manifest (size and SHA-256). It writes the storage files
// (new files 0600, folders 0700) and, last, the database: a copy beside the target that is
// linked into place (never over an existing file), so a restore that stops halfway leaves
// no database behind. When the storage directory's setting differs from the one the
// backup was made with, the restored rows' file paths are moved to the new place. A
// failed restore removes what it wrote.
#pragma once

#include "backup/progress.hpp"
#include "backup/storage_files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvane::backup {

struct RestoreOptions {
  std::filesystem::path source;  // the backup folder
  // The SQLite database file to create. None: a database that is restored with its own
  // tools; the backup's database copy is then left alone.
  std::optional<std::filesystem::path> database_file;
  StorageLayout storage;  // the target storage directory
};

struct RestoreReport {
  std::filesystem::path database;  // empty when none was written
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t missing = 0;  // files the backup lists as missing
  std::int64_t paths_moved = 0;
};

// Throws std::runtime_error (and its kinds) naming the reason; nothing is left written.
RestoreReport restore_backup(const RestoreOptions& options, const ProgressFn& progress);

}  // namespace korvane::backup
