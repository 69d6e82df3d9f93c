// File work of backups, restores and exports. Everything written is a new file, created
// exclusively without following a link (mode 0600; folders 0700), so nothing that was
// there before is ever overwritten; errors reach the caller as std::system_error /
// std::filesystem::filesystem_error.
#pragma once

#include "common/crypto.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::backup {

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex

  bool operator==(const FileDigest&) const = default;
};

// Copies the regular file `from` to the new file `to`; no value when `from` no longer
// exists (removed since it was listed).
std::optional<FileDigest> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a ride log that may be appended to while it is copied: up to its last line feed,
// so the copy ends with its last complete line and a line being written is left out. A log
// emptied while it is copied (a reset of the ride's start) is copied again from its start.
// No value when `from` no longer exists.
std::optional<FileDigest> copy_complete_lines(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `text` to the new file `to`.
FileDigest write_new_file(const std::filesystem::path& to, std::string_view text);

// A new file written piece by piece (a long list of rows), with its digest.
class NewFile {
 public:
  explicit NewFile(const std::filesystem::path& path);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  void write(std::string_view text);
  FileDigest close();  // reports a failed close; the file stays

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  crypto::Sha256 digest_;
};

// The size and SHA-256 of a regular file (a link is refused, not followed).
FileDigest digest_file(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each with mode 0700; existing folders stay as
// they are.
void create_private_directories(const std::filesystem::path& dir);

// Writes `text` to `path` through a new file beside it that is synced and then renamed
// over `path`, and syncs the folder: a reader finds the old file, the new one or none,
// never a part.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

// Flushes the whole file system holding `path` to the disk (one call for many files).
void sync_file_system(const std::filesystem::path& path);

// The folder a run writes into: a missing one is created (with its parents, 0700), an
// empty one is used. Throws std::runtime_error naming the problem when it exists and is
// not an empty folder. Returns whether it was created.
bool prepare_output_directory(const std::filesystem::path& dir, std::string_view what);

// Removes what a failed run wrote into `dir`: the folder itself when the run created it,
// else everything in it (it was empty when the run began).
void discard_output(const std::filesystem::path& dir, bool created);

// Whether `inner` is `outer` or lies below it (both made absolute and normalised, links of
// the part that exists resolved).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace korvane::backup
