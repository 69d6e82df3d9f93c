/*
 * Writes and reads the manifest of a backup or export. manifest_text builds the JSON by hand in a
 * fixed member order, with one list entry per line. parse_manifest drives the streaming json_read
 * parser with a ManifestReader, whose events check each top-level member and each list entry as it
 * closes, so the file list is never built as a whole JSON tree. parse_manifest then checks format,
 * version and created_at. read_manifest opens the file without following a link and caps its size
 * before parsing. write_manifest goes through write_file_atomically.
 */
#include "backup/manifest.hpp"

#include "backup/file_copy.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <variant>

namespace korvane::backup {
namespace {

namespace fs = std::filesystem;

// The longest path, in bytes, that is_safe_relative_path accepts.
constexpr std::size_t kMaxPathBytes = 4096;

void append_text(std::string& out, std::string_view key, std::string_view value) {
  json_text::append_string(out, key, true);
  out += ": ";
  json_text::append_string(out, value, true);
}

// An unset value is written as JSON null rather than left out, so "storage_dir" is always present.
void append_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    append_text(out, key, *value);
  } else {
    json_text::append_string(out, key, true);
    out += ": null";
  }
}

void append_file(std::string& out, const ManifestFile& file) {
  out += '{';
  append_text(out, "path", file.path);
  // The size is written as a plain decimal, which the reader receives through integer().
  out += ", \"size\": " + std::to_string(file.size) + ", ";
  append_text(out, "sha256", file.sha256);
  out += '}';
}

void append_missing(std::string& out, const MissingFile& file) {
  out += '{';
  append_text(out, "path", file.path);
  out += ", ";
  append_text(out, "table", file.table);
  out += ", ";
  append_text(out, "row", file.row);
  out += ", ";
  append_text(out, "column", file.column);
  out += '}';
}

// Example: 64 characters of 0-9 and a-f pass; a single upper-case "A" or a 63-character string
// fails.
bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One scalar of a flat record.
using Scalar = std::variant<std::monostate, std::int64_t, std::string, double, bool>;
using Record = std::map<std::string, Scalar, std::less<>>;

// Reads a manifest from the reader's events: the top-level members, the database record
// and one flat record per list entry, checked as they complete.
class ManifestReader final : public json_read::Events {
 public:
  // Only closing the outer object sets done_, so text that stopped early cannot produce a
  // manifest.
  Manifest take() {
    if (!done_) fail("the manifest is not complete");
    return std::move(manifest_);
  }

  bool null() override { return scalar(Scalar{}); }
  bool boolean(bool value) override { return scalar(value); }
  bool integer(std::int64_t value) override { return scalar(value); }
  // Numbers too large for int64 arrive here; no member accepts them.
  bool unsigned_integer(std::uint64_t) override { fail("a number in the manifest is too large"); }
  bool number(double value) override { return scalar(value); }
  bool text(std::string_view value) override { return scalar(std::string(value)); }

  bool key(std::string_view name) override {
    if (place_ == Place::Top) {
      // Top-level names go into seen_, so a repeated member fails instead of the later value
      // winning. Inside a record a repeated name overwrites the earlier one, and the entry then
      // fails its exact member count.
      if (!seen_.insert(std::string(name)).second) fail("the manifest member \"" + std::string(name) + "\" appears twice");
      top_key_ = name;
    } else {
      record_key_ = name;
    }
    return true;
  }

  bool start_object() override {
    switch (place_) {
      // The reader's places: the outer brace moves Start to Top. At Top only "database" may open
      // an object, and only "files" or "missing" a list. Each list entry is one flat record.
      case Place::Start:
        place_ = Place::Top;
        return true;
      case Place::Top:
        if (top_key_ != "database") fail("the manifest member \"" + top_key_ + "\" is not an object");
        place_ = Place::DatabaseRecord;
        // record_ is cleared whenever a record opens, so members of one entry never carry into the
        // next.
        record_.clear();
        return true;
      case Place::List:
        place_ = Place::ListRecord;
        record_.clear();
        return true;
      default:
        fail("an entry of \"" + top_key_ + "\" holds an object");
    }
  }

  bool end_object() override {
    switch (place_) {
      case Place::Top:
        place_ = Place::End;
        // Marks the manifest complete for take().
        done_ = true;
        return true;
      case Place::DatabaseRecord:
        manifest_.database = file_entry("database");
        place_ = Place::Top;
        return true;
      case Place::ListRecord:
        // top_key_ still names the list being read, and it picks the entry's kind. Only "files"
        // paths are checked for duplicates.
        if (top_key_ == "files") {
          auto file = file_entry("files");
          if (!paths_.insert(file.path).second) fail("the manifest lists " + file.path + " twice");
          manifest_.files.push_back(std::move(file));
        } else {
          manifest_.missing.push_back(missing_entry());
        }
        place_ = Place::List;
        return true;
      default:
        fail("the manifest is not an object");
    }
  }

  bool start_array() override {
    if (place_ == Place::Start) fail("the manifest is not an object");
    if (place_ == Place::DatabaseRecord || place_ == Place::ListRecord) {
      fail("an entry of \"" + top_key_ + "\" holds a list");
    }
    if (place_ != Place::Top || (top_key_ != "files" && top_key_ != "missing")) {
      fail("the manifest member \"" + top_key_ + "\" is not a list");
    }
    place_ = Place::List;
    return true;
  }

  bool end_array() override {
    // Returns to the top level, ready for the next member name.
    place_ = Place::Top;
    return true;
  }

 private:
  enum class Place { Start, Top, DatabaseRecord, List, ListRecord, End };

  [[noreturn]] static void fail(const std::string& message) { throw ManifestError(message); }

  bool scalar(Scalar value) {
    // Inside a record every scalar is stored under its name and typed later by file_entry or
    // missing_entry. At the top level, each member's type is checked at once.
    if (place_ == Place::DatabaseRecord || place_ == Place::ListRecord) {
      record_[record_key_] = std::move(value);
      return true;
    }
    if (place_ != Place::Top) fail("the manifest is not an object");
    const auto* text = std::get_if<std::string>(&value);
    const bool null = std::holds_alternative<std::monostate>(value);
    if (top_key_ == "format" && text) {
      manifest_.format = *text;
    } else if (top_key_ == "version" && std::holds_alternative<std::int64_t>(value)) {
      manifest_.version = std::get<std::int64_t>(value);
    } else if (top_key_ == "created_at" && text) {
      manifest_.created_at = *text;
    } else if (top_key_ == "storage_dir" && (text || null)) {
      if (text) manifest_.storage_dir = *text;
    } else if (top_key_ == "user_id" && (text || null)) {
      if (text) manifest_.user_id = *text;
    } else if (top_key_ == "database" && null) {
      manifest_.database.reset();
    } else {
      fail("the manifest member \"" + top_key_ + "\" is not valid");
    }
    return true;
  }

  const std::string& text_member(std::string_view list, std::string_view name) const {
    auto it = record_.find(name);
    if (it == record_.end() || !std::holds_alternative<std::string>(it->second)) {
      fail("an entry of \"" + std::string(list) + "\" has no text \"" + std::string(name) + "\"");
    }
    return std::get<std::string>(it->second);
  }

  ManifestFile file_entry(std::string_view list) const {
    // With the count fixed at three and path, size and sha256 each required below, no extra member
    // can pass.
    if (record_.size() != 3) fail("an entry of \"" + std::string(list) + "\" needs exactly path, size and sha256");
    ManifestFile file;
    file.path = text_member(list, "path");
    // Checked here, so no entry with an absolute path or a "." or ".." part reaches the caller.
    if (!is_safe_relative_path(file.path)) fail("the manifest names an unsafe path: " + file.path);
    auto size = record_.find("size");
    if (size == record_.end() || !std::holds_alternative<std::int64_t>(size->second) ||
        std::get<std::int64_t>(size->second) < 0) {
      fail("the manifest entry " + file.path + " has no valid size");
    }
    file.size = static_cast<std::uint64_t>(std::get<std::int64_t>(size->second));
    file.sha256 = text_member(list, "sha256");
    if (!is_digest(file.sha256)) fail("the manifest entry " + file.path + " has no valid sha256");
    return file;
  }

  MissingFile missing_entry() const {
    // As with files, an exact count of four plus four required names rules out extra members.
    if (record_.size() != 4) fail("an entry of \"missing\" needs exactly path, table, row and column");
    return MissingFile{text_member("missing", "path"), text_member("missing", "table"), text_member("missing", "row"),
                       text_member("missing", "column")};
  }

  Manifest manifest_;
  Place place_ = Place::Start;
  bool done_ = false;
  std::string top_key_;
  std::string record_key_;
  Record record_;
  // Top-level member names read so far.
  std::set<std::string> seen_;
  // Paths of "files" entries read so far; the database entry is not among them.
  std::set<std::string> paths_;
};

}  // namespace

bool is_safe_relative_path(std::string_view path) {
  // Absolute paths, over-long paths and invalid UTF-8 are refused before any part is looked at.
  if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/' || !text::is_valid_utf8(path)) return false;
  std::size_t pos = 0;
  // Looping while pos <= size makes a trailing slash yield a final empty part, which is refused.
  // Example: "a//b" fails on its empty middle part, while "rides/x.jsonl" passes.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const auto part = path.substr(pos, slash - pos);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    pos = slash + 1;
  }
  return true;
}

std::string manifest_text(const Manifest& manifest) {
  // Members follow the order given in manifest.hpp. user_id is left out when unset, while
  // storage_dir and database are written as null.
  std::string out = "{\n  ";
  append_text(out, "format", manifest.format);
  out += ",\n  \"version\": " + std::to_string(manifest.version) + ",\n  ";
  append_text(out, "created_at", manifest.created_at);
  out += ",\n  ";
  append_optional_text(out, "storage_dir", manifest.storage_dir);
  if (manifest.user_id) {
    out += ",\n  ";
    append_text(out, "user_id", *manifest.user_id);
  }
  out += ",\n  \"database\": ";
  if (manifest.database) {
    append_file(out, *manifest.database);
  } else {
    out += "null";
  }
  out += ",\n  \"files\": [";
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    // Each entry goes on its own line; an empty list stays as [] on one line.
    out += i == 0 ? "\n    " : ",\n    ";
    append_file(out, manifest.files[i]);
  }
  out += manifest.files.empty() ? "]" : "\n  ]";
  out += ",\n  \"missing\": [";
  for (std::size_t i = 0; i < manifest.missing.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    append_missing(out, manifest.missing[i]);
  }
  out += manifest.missing.empty() ? "]" : "\n  ]";
  out += "\n}\n";
  return out;
}

Manifest parse_manifest(std::string_view text) {
  ManifestReader reader;
  try {
    // Only the parser's ParseError is rewrapped; a ManifestError thrown from a reader callback
    // passes through unchanged.
    json_read::read(text, reader);
  } catch (const json_read::ParseError& error) {
    throw ManifestError(std::string("the manifest is not JSON: ") + error.what());
  }
  // take() fails unless the outer object was closed.
  Manifest manifest = reader.take();
  // A missing "format" stays empty and fails here. A missing "version" keeps the default
  // kManifestVersion and passes the check below.
  if (manifest.format != kBackupFormat && manifest.format != kExportFormat) {
    throw ManifestError("the manifest's format \"" + manifest.format + "\" is not one this server writes");
  }
  if (manifest.version != kManifestVersion) {
    throw ManifestError("the manifest's version " + std::to_string(manifest.version) + " is not one this server reads");
  }
  // created_at is checked only for being present, not for its form.
  if (manifest.created_at.empty()) throw ManifestError("the manifest has no created_at");
  return manifest;
}

Manifest read_manifest(const fs::path& dir) {
  const fs::path path = dir / kManifestName;
  // O_NOFOLLOW makes a link named manifest.json fail to open instead of being read through.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      throw ManifestError(dir.string() + " has no " + std::string(kManifestName) +
                          ": not a complete backup (a run that failed or is still running)");
    }
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  }
  std::string text;
  struct stat st {};
  try {
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (!S_ISREG(st.st_mode)) throw ManifestError(path.string() + " is not a regular file");
    // The size is checked before the buffer is sized, so the buffer never exceeds
    // kMaxManifestBytes.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) {
      throw ManifestError(path.string() + " is larger than 1 GiB");
    }
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // Reads up to the size fstat reported; a file that shrank meanwhile is parsed only as far as
    // it was read.
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return parse_manifest(text);
}

void write_manifest(const fs::path& dir, const Manifest& manifest) {
  // A reader finds either no manifest or the whole one. This is what lets a folder without one
  // count as unfinished.
  write_file_atomically(dir / kManifestName, manifest_text(manifest));
}

}  // namespace korvane::backup
