/*
 * Writes a backup into a target folder in three reported steps: an online copy of the SQLite
 * database, a copy of every regular file under the storage directory, and a manifest. The manifest
 * lists each copy's size and SHA-256, and also the files that database rows name but that were not
 * copied. make_backup checks the inputs and prepares the folder, then run_backup drives the steps,
 * and any failure discards the output. The database is copied first so that the list of files its
 * rows name comes from that same snapshot.
 */
#include "backup/backup.hpp"

#include "backup/file_copy.hpp"
#include "backup/manifest.hpp"
#include "common/iso_time.hpp"
#include "common/paths.hpp"
#include "db/online_backup.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

namespace korvane::backup {
namespace {

namespace fs = std::filesystem;

struct StorageListing {
  std::vector<std::string> files;  // relative to the storage directory, sorted
  std::size_t skipped = 0;
};

// Every regular file below the storage directory, without following links; the database's
// own files are left out when the database lies inside it (they are copied through SQLite).
StorageListing list_storage(const fs::path& root, const std::optional<fs::path>& database_file) {
  StorageListing listing;
  // Holds the database path in absolute normal form with each SQLite side-file suffix, so those
  // files are not copied a second time as plain files.
  std::set<fs::path> excluded;
  if (database_file) {
    const fs::path database = fs::absolute(*database_file).lexically_normal();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) excluded.insert(database.string() + suffix);
  }
  std::error_code error;
  // A missing storage root gives an empty listing instead of an iterator error.
  if (!fs::exists(root, error)) return listing;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    // symlink_status does not follow links, so a link to a directory is not descended into and is
    // counted as skipped.
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      ++listing.skipped;
      continue;
    }
    if (excluded.contains(it->path().lexically_normal())) continue;
    listing.files.push_back(it->path().lexically_relative(root).generic_string());
  }
  // Sorting keeps the manifest order stable and keeps each directory's files together, so
  // run_backup mostly creates each target directory once.
  std::sort(listing.files.begin(), listing.files.end());
  return listing;
}

// Copies the database and reads, from the copy, the files its rows name.
std::vector<NamedFile> copy_database(const fs::path& database_file, const fs::path& copy, const StorageLayout& layout,
                                     StepReporter& steps, Manifest& manifest, BackupReport& report) {
  steps.begin("database", 0);
  std::int64_t pages = 0;
  // The callback's total is kept, so the final page count is the last total reported.
  db::online_backup(database_file, copy, [&](std::int64_t copied, std::int64_t total) {
    pages = total;
    steps.advance(static_cast<std::uint64_t>(copied), static_cast<std::uint64_t>(total));
  });
  std::vector<NamedFile> named;
  {
    // The copy is queried, not the live file, so the named files match the database as backed up;
    // the scope closes it before it is digested.
    db::Database database("sqlite:///" + fs::absolute(copy).string());
    auto session = database.session();
    named = named_files(session, layout);
  }
  const FileDigest digest = digest_file(copy);
  manifest.database = ManifestFile{std::string(kDatabaseCopyName), digest.size, digest.sha256};
  report.database_bytes = digest.size;
  steps.finish(static_cast<std::uint64_t>(pages),
               std::to_string(pages) + " pages (" + byte_count_text(digest.size) + ") copied");
  return named;
}

BackupReport run_backup(const BackupOptions& options, const fs::path& storage_root, const ProgressFn& progress) {
  // Three steps: database, storage and manifest.
  StepReporter steps(progress, 3);
  BackupReport report;
  report.target = fs::absolute(options.target).lexically_normal();
  Manifest manifest;
  manifest.format = std::string(kBackupFormat);
  manifest.created_at = iso_time::format(iso_time::now(), true);
  manifest.storage_dir = options.storage.storage_dir;

  // 1. The database first: its moment is the one every later file is measured against.
  std::vector<NamedFile> named;
  if (options.database_file) {
    named = copy_database(*options.database_file, options.target / kDatabaseCopyName, options.storage, steps, manifest,
                          report);
  } else {
    // Without a database file the step is still reported, so the step count stays at three.
    steps.begin("database", 0);
    steps.finish(0, "not copied (back it up with its own tools)");
  }

  // 2. The storage directory.
  const StorageListing listing = list_storage(storage_root, options.database_file);
  report.skipped = listing.skipped;
  steps.begin("storage", listing.files.size());
  // When storage_relative gives none, the prefix stays empty and no file counts as a ride log.
  const auto rides_dir = storage_relative(options.storage, paths::join(options.storage.storage_dir,
                                                                        options.storage.rides_subdir));
  const std::string rides_prefix = rides_dir ? *rides_dir + "/" : std::string();
  const fs::path storage_copy = options.target / kStorageCopyName;
  std::set<std::string> copied;
  fs::path made_dir;
  std::uint64_t done = 0;
  for (const auto& relative : listing.files) {
    const fs::path to = storage_copy / relative;
    // Consecutive files in the same directory skip the directory creation.
    if (to.parent_path() != made_dir) {
      create_private_directories(to.parent_path());
      made_dir = to.parent_path();
    }
    // Only .jsonl files directly inside the rides folder qualify, because a nested path has
    // another slash after the prefix; these are copied up to their last complete line.
    const bool ride_log = !rides_prefix.empty() && relative.starts_with(rides_prefix) && relative.ends_with(".jsonl") &&
                          relative.find('/', rides_prefix.size()) == std::string::npos;
    const auto digest = ride_log ? copy_complete_lines(storage_root / relative, to)
                                 : copy_to_new_file(storage_root / relative, to);
    steps.advance(++done);
    if (!digest) continue;  // removed since it was listed
    manifest.files.push_back({std::string(kStorageCopyName) + "/" + relative, digest->size, digest->sha256});
    copied.insert(relative);
    report.bytes += digest->size;
    if (ride_log) ++report.ride_logs;
  }
  report.files = manifest.files.size();
  std::string detail = std::to_string(report.files) + " files (" + byte_count_text(report.bytes) + "), " +
                       std::to_string(report.ride_logs) + " ride logs up to their last complete line";
  if (report.skipped > 0) detail += ", " + std::to_string(report.skipped) + " links or special files left out";
  steps.finish(done, detail);

  // 3. The manifest, once everything it lists is on the disk.
  steps.begin("manifest", 1);
  for (const auto& file : named) {
    // A named file with no storage-relative path, or one that was not copied, is recorded as
    // missing.
    if (file.relative && copied.contains(*file.relative)) continue;
    manifest.missing.push_back({file.stored, file.table, file.row, file.column});
  }
  report.missing = manifest.missing.size();
  sync_file_system(options.target);
  write_manifest(options.target, manifest);
  // The count adds one for the database copy when it was made.
  steps.finish(1, std::to_string(manifest.files.size() + (manifest.database ? 1 : 0)) + " files listed, " +
                      std::to_string(report.missing) + " named by rows but missing");
  return report;
}

}  // namespace

BackupReport make_backup(const BackupOptions& options, const ProgressFn& progress) {
  const fs::path storage_root = options.storage.root();
  // A target inside storage would list its own copies among the files to copy.
  if (lies_within(options.target, storage_root)) {
    throw std::runtime_error("the backup folder " + options.target.string() + " lies inside the storage directory " +
                             storage_root.string());
  }
  std::error_code error;
  // Checked before the folder is prepared, so a wrong database path leaves nothing behind.
  if (options.database_file && !fs::is_regular_file(*options.database_file, error)) {
    throw std::runtime_error("no database file " + options.database_file->string());
  }
  const bool created = prepare_output_directory(options.target, "the backup folder");
  try {
    return run_backup(options, storage_root, progress);
  } catch (...) {
    // created is passed so the discard can tell a folder this run made from one that already
    // existed.
    discard_output(options.target, created);
    throw;
  }
}

}  // namespace korvane::backup
