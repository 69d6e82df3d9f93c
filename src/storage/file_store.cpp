/*
 * Stores fetched JSON payloads as new, uniquely named files under a category directory of the
 * base, and reads them back by path. write_json checks the category and the source id before
 * touching the disk, creates the category directory, renders the text, then creates the file
 * exclusively and checks both the write and the close. The integer overload turns the id into
 * decimal text and delegates. sync_meta_path builds a per-user, per-kind path and creates its
 * directory.
 */
#include "storage/file_store.hpp"

#include "common/crypto.hpp"
#include "common/json_read.hpp"
#include "common/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace korvane {

FileStore::FileStore(std::string_view base_dir) : base_dir_(paths::normalize(base_dir)) {}

FileStore::FileStore(std::string_view storage_dir, std::string_view strava_subdir)
    : base_dir_(paths::join(storage_dir, strava_subdir)) {}

void FileStore::ensure_directories() const { std::filesystem::create_directories(base_dir_); }

std::string FileStore::write_json(std::string_view category, std::string_view source_id,
                                  const Json& payload) const {
  if (category != kRoutesSummary && category != kRoutesStreams && category != kActivitiesSummary &&
      category != kActivitiesStreams) {
    throw std::invalid_argument("unknown file store category: " + std::string(category));
  }
  // A single leading minus is accepted, so "-7" passes, while "-" alone leaves no digits and "--7"
  // has a non-digit, so both are rejected.
  const std::string_view digits = source_id.starts_with('-') ? source_id.substr(1) : source_id;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    throw std::invalid_argument("file store source id is not decimal: " + std::string(source_id));
  }
  const std::string dir = paths::join(base_dir_, category);
  std::filesystem::create_directories(dir);
  const std::string path =
      paths::join(dir, std::string(source_id) + "-" + crypto::uuid4_hex() + ".json");
  const std::string text = json_text::file_store(payload);
  // "x": a name clash (never expected with 122 random bits) fails instead of overwriting.
  std::FILE* out = std::fopen(path.c_str(), "wbx");
  if (out == nullptr) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // errno is saved before fclose, which may change it; the fwrite error is reported when the write
  // fell short, otherwise fclose's error.
  const int write_errno = errno;
  if (std::fclose(out) != 0 || !written) {
    throw std::system_error(written ? errno : write_errno, std::generic_category(), "cannot write " + path);
  }
  return path;
}

std::string FileStore::write_json(std::string_view category, std::int64_t source_id,
                                  const Json& payload) const {
  // The temporary string lives until the end of the full expression, so the view stays valid for
  // the whole call.
  return write_json(category, std::string_view(std::to_string(source_id)), payload);
}

std::optional<Json> FileStore::read_json(const std::optional<std::string>& path) const {
  if (!path || path->empty()) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    // A path that exists but cannot be opened throws instead of reading as missing.
    if (!std::filesystem::exists(*path)) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot open " + *path);
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Only badbit means a read error; reaching the end sets eofbit, which is expected here.
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + *path);
  return json_read::parse(text);
}

std::string FileStore::sync_meta_path(std::string_view user_id, std::string_view kind) const {
  const std::string dir = paths::join(base_dir_, "sync_meta");
  std::filesystem::create_directories(dir);
  // User "42" with kind "routes" gives "42_routes.json".
  std::string name(user_id);
  name += '_';
  name += kind;
  name += ".json";
  return paths::join(dir, name);
}

}  // namespace korvane
