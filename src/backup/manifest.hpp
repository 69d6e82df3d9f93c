// The manifest of a backup or an export: `manifest.json` in its folder, written last (a
// new file synced and renamed into place), so a folder without one is an unfinished run
// and is never taken for a complete copy.
//
// Members, in this order: "format" ("korvane-cloud-backup" or
// "korvane-cloud-user-export"), "version" (1), "created_at" (ISO 8601, UTC), "storage_dir"
// (the setting's text when the copy was made: the paths the copied rows hold begin with
// it), "user_id" (exports only), "database" (backups: {"path", "size", "sha256"} of the
// database copy, null when the database was not copied), "files" (one {"path", "size",
// "sha256"} per copied file, paths relative to the folder, one entry per line), "missing"
// (one {"path", "table", "row", "column"} per file a copied row names that is not in the
// copy: removed before it could be copied, or outside the storage directory).
//
// Reading checks every member: paths must be relative without "." or ".." parts, digests
// 64 lower-case hex digits, no path twice. The file list is read entry by entry (no
// document of the whole manifest is built), and the manifest may be at most 1 GiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::backup {

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kBackupFormat = "korvane-cloud-backup";
inline constexpr std::string_view kExportFormat = "korvane-cloud-user-export";
inline constexpr std::int64_t kManifestVersion = 1;
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 30;

class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ManifestFile {
  std::string path;  // relative to the folder
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const ManifestFile&) const = default;
};

struct MissingFile {
  std::string path;    // as the row names it
  std::string table;
  std::string row;     // the row's id
  std::string column;  // the column that names the file

  bool operator==(const MissingFile&) const = default;
};

struct Manifest {
  std::string format;
  std::int64_t version = kManifestVersion;
  std::string created_at;
  std::optional<std::string> storage_dir;
  std::optional<std::string> user_id;
  std::optional<ManifestFile> database;
  std::vector<ManifestFile> files;
  std::vector<MissingFile> missing;
};

// Whether `path` is relative, with no empty, "." or ".." part, no NUL and at most 4096
// bytes: a path that stays inside the folder it is taken from.
bool is_safe_relative_path(std::string_view path);

std::string manifest_text(const Manifest& manifest);
// Throws ManifestError naming what is wrong.
Manifest parse_manifest(std::string_view text);

// `dir`/manifest.json: ManifestError when it is missing ("not a complete backup"), too
// large or not a valid manifest.
Manifest read_manifest(const std::filesystem::path& dir);
// Writes `dir`/manifest.json atomically; call it when everything else is on the disk.
void write_manifest(const std::filesystem::path& dir, const Manifest& manifest);

}  // namespace korvane::backup
