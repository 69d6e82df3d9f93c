/*
 * Restores a backup folder into a server with no data yet. restore_backup reads the manifest,
 * rejects a wrong format, overlapping folders and a target that already holds data, then hands off
 * to run_restore, which reports three steps in order: it checks every listed file against its size
 * and SHA-256, copies the storage files, and last copies the database to a temporary name that is
 * hard-linked into place. A Written record shared by reference between the two notes what has been
 * written so far; when anything throws, restore_backup calls its discard before rethrowing.
 */
#include "backup/restore.hpp"

#include "backup/backup.hpp"
#include "backup/file_copy.hpp"
#include "backup/manifest.hpp"
#include "common/crypto.hpp"
#include "db/online_backup.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace korvane::backup {
namespace {

namespace fs = std::filesystem;

// Throws when the database file or any of its -wal, -shm or -journal companions exists, or when
// the storage root exists but is not a folder or is not empty; a missing storage root passes.
// symlink_status makes a dangling symlink count as existing.
void check_target(const RestoreOptions& options, const fs::path& storage_root) {
  std::error_code error;
  if (options.database_file) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const fs::path file = options.database_file->string() + suffix;
      if (fs::exists(fs::symlink_status(file, error))) {
        throw std::runtime_error("the database file " + file.string() +
                                 " already exists: restore only into a server without data");
      }
    }
  }
  if (fs::exists(fs::symlink_status(storage_root, error))) {
    if (!fs::is_directory(storage_root)) {
      throw std::runtime_error("the storage directory " + storage_root.string() + " is not a folder");
    }
    if (!fs::is_empty(storage_root)) {
      throw std::runtime_error("the storage directory " + storage_root.string() +
                               " is not empty: restore only into a server without data");
    }
  }
}

// Where a backup file goes below the storage directory; every listed file lies in storage/.
std::string storage_path_of(const ManifestFile& file) {
  // With a copy name of storage, "storage/rides/a.jsonl" yields "rides/a.jsonl"; a path lacking
  // the prefix and slash throws instead of being written elsewhere.
  const std::string prefix = std::string(kStorageCopyName) + "/";
  if (!file.path.starts_with(prefix)) {
    throw ManifestError("the manifest lists " + file.path + " outside " + std::string(kStorageCopyName) + "/");
  }
  return file.path.substr(prefix.size());
}

// Hashes the backup's copy at source/file.path; both size and SHA-256 must equal the manifest
// entry, and the message shows both pairs.
void verify(const fs::path& source, const ManifestFile& file) {
  const FileDigest digest = digest_file(source / file.path);
  if (digest.size != file.size || digest.sha256 != file.sha256) {
    throw std::runtime_error("the backup's " + file.path + " differs from its manifest (" +
                             std::to_string(digest.size) + " bytes, sha256 " + digest.sha256 + "; listed " +
                             std::to_string(file.size) + " bytes, sha256 " + file.sha256 + ")");
  }
}

// copy_to_new_file returns the digest of what it copied; an empty result or a digest unlike the
// manifest throws, so a file altered after step 1 checked it is never accepted.
void copy_verified(const fs::path& from, const fs::path& to, const ManifestFile& file) {
  const auto digest = copy_to_new_file(from, to);
  if (!digest || digest->size != file.size || digest->sha256 != file.sha256) {
    throw std::runtime_error("the backup's " + file.path + " changed while it was restored");
  }
}

// Tracks what the restore wrote, to take it back when it fails.
struct Written {
  // Recorded before anything is written; passed to discard_output along with storage_created.
  fs::path storage_root;
  // True when the storage root did not exist before the restore, so discarding may remove the
  // folder itself.
  bool storage_created = false;
  // Set only when step 2 starts; a failure during verification has written nothing and leaves the
  // storage root untouched.
  bool storage_used = false;
  // The temporary database copy while it exists; emptied once it is linked into place, so discard
  // no longer touches it.
  fs::path database_temporary;

  void discard() const {
    std::error_code ignored;
    if (!database_temporary.empty()) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(database_temporary.string() + suffix, ignored);
    }
    // Storage output is discarded after the database copy and only once step 2 has begun.
    if (storage_used) discard_output(storage_root, storage_created);
  }
};

RestoreReport run_restore(const RestoreOptions& options, const Manifest& manifest, const fs::path& storage_root,
                          const ProgressFn& progress, Written& written) {
  StepReporter steps(progress, 3);
  RestoreReport report;
  report.missing = manifest.missing.size();
  // restore_backup already rejects asking for a database the backup lacks, so false here means the
  // caller asked for none or the backup has none and none was asked for.
  const bool with_database = options.database_file && manifest.database;

  // 1. Every file checked before anything is written.
  std::uint64_t total_bytes = 0;
  // The total counts the database as one item: 40 storage files plus a database give 41.
  steps.begin("verify", manifest.files.size() + (with_database ? 1 : 0));
  std::uint64_t checked = 0;
  if (with_database) {
    if (manifest.database->path != kDatabaseCopyName) {
      throw ManifestError("the manifest's database is " + manifest.database->path + ", not " +
                          std::string(kDatabaseCopyName));
    }
    verify(options.source, *manifest.database);
    total_bytes += manifest.database->size;
    steps.advance(++checked);
  }
  for (const auto& file : manifest.files) {
    // Called only for its check: a listed path outside the storage folder throws now, before any
    // write, not halfway through step 2.
    storage_path_of(file);
    verify(options.source, file);
    total_bytes += file.size;
    steps.advance(++checked);
  }
  steps.finish(checked, std::to_string(checked) + " files (" + byte_count_text(total_bytes) + ") match the manifest");

  // 2. The storage directory.
  steps.begin("storage", manifest.files.size());
  // Set before the first directory is created, so even a half-made tree is discarded on failure.
  written.storage_used = true;
  create_private_directories(storage_root);
  fs::path made_dir;
  for (const auto& file : manifest.files) {
    const fs::path to = storage_root / storage_path_of(file);
    // made_dir remembers the last folder created; consecutive files in one folder skip the
    // repeated call, and a folder seen again later is simply created again.
    if (to.parent_path() != made_dir) {
      create_private_directories(to.parent_path());
      made_dir = to.parent_path();
    }
    copy_verified(options.source / file.path, to, file);
    report.bytes += file.size;
    steps.advance(++report.files);
  }
  // The storage files are synced before the database is written, so a linked database never points
  // at unsynced files.
  sync_file_system(storage_root);
  steps.finish(report.files, std::to_string(report.files) + " files (" + byte_count_text(report.bytes) + ") written to " +
                                 storage_root.string());

  // 3. The database, last, linked into place only when complete.
  steps.begin("database", 1);
  // Step 3 still begins and finishes with 0 done; the detail tells a database left to its own
  // tools from a backup that has none.
  if (!with_database) {
    steps.finish(0, manifest.database ? "not written (restore it with its own tools)" : "none in the backup");
    return report;
  }
  // Made absolute so parent_path is a real folder even for a bare file name, whose parent_path
  // would be empty.
  const fs::path target = fs::absolute(*options.database_file).lexically_normal();
  create_private_directories(target.parent_path());
  // A hidden, randomly named file in the target's own folder, so link() below stays within one
  // file system.
  written.database_temporary = target.parent_path() / ("." + target.filename().string() + "." + crypto::uuid4_hex() +
                                                       ".restore");
  copy_verified(options.source / manifest.database->path, written.database_temporary, *manifest.database);
  std::string detail = "written to " + target.string();
  // The backup's setting and the new one each become a stored prefix; db::move_file_paths rewrites
  // the rows in the temporary copy, before it is linked, and returns how many it moved.
  if (manifest.storage_dir) {
    const std::string from = stored_prefix(*manifest.storage_dir);
    const std::string to = stored_prefix(options.storage.storage_dir);
    report.paths_moved = db::move_file_paths(written.database_temporary, from, to);
    if (report.paths_moved > 0) {
      detail += ", " + std::to_string(report.paths_moved) + " file paths moved from \"" + from + "\" to \"" + to + "\"";
    }
  }
  // Synced before linking, so the name that appears never refers to unsynced contents.
  sync_file_system(written.database_temporary);
  // link() fails when the target exists, so a database created after check_target makes the
  // restore fail instead of being replaced.
  if (::link(written.database_temporary.c_str(), target.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + target.string());
  }
  std::error_code ignored;
  // After the link both names refer to one file; removing the temporary name leaves only the
  // target.
  fs::remove(written.database_temporary, ignored);
  written.database_temporary.clear();
  // Syncing the folder makes the new name and the removed temporary name durable.
  sync_file_system(target.parent_path());
  report.database = target;
  steps.finish(1, detail);
  return report;
}

}  // namespace

RestoreReport restore_backup(const RestoreOptions& options, const ProgressFn& progress) {
  const Manifest manifest = read_manifest(options.source);
  // The manifest's format must be kBackupFormat; a folder holding an export or anything else
  // throws.
  if (manifest.format != kBackupFormat) {
    throw ManifestError(options.source.string() + " holds a " + manifest.format + ", not a backup");
  }
  if (options.database_file && !manifest.database) {
    throw std::runtime_error("the backup holds no database copy (it was made beside a database server)");
  }
  const fs::path storage_root = options.storage.root();
  // Checked in both directions: a storage root inside the backup or a backup inside the storage
  // root is refused.
  if (lies_within(storage_root, options.source) || lies_within(options.source, storage_root)) {
    throw std::runtime_error("the backup folder and the storage directory " + storage_root.string() + " overlap");
  }
  check_target(options, storage_root);
  Written written;
  written.storage_root = storage_root;
  std::error_code error;
  // Taken before any write, so discard_output can later tell a folder the restore made from one
  // that was there.
  written.storage_created = !fs::exists(storage_root, error);
  try {
    return run_restore(options, manifest, storage_root, progress, written);
  } catch (...) {
    written.discard();
    throw;
  }
}

}  // namespace korvane::backup
