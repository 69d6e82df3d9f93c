#include "storage/feedback_files.hpp"

#include "common/crypto.hpp"
#include "common/json_read.hpp"
#include "common/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace korvane::feedback_files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "feedback-";
constexpr std::string_view kSuffix = ".json";
// Past this many numbered names something other than a collision is wrong.
constexpr int kMaxNumberedNames = 1000;

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Writes all of `text` to `fd` and flushes it to the disk; errno of the failure otherwise.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// Creates `path` exclusively and writes `text` into it. Returns false when the name is
// taken; a file that could not be written completely is removed again.
bool create_exclusive(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw_errno(errno, "cannot create " + path);
  }
  int error = write_all(fd, text);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    throw_errno(error, "cannot write " + path);
  }
  return true;
}

std::atomic<std::uint64_t> g_files_read{0};

// The whole file; std::system_error when it cannot be opened or read.
std::string read_file(const std::string& path) {
  g_files_read.fetch_add(1, std::memory_order_relaxed);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "cannot open " + path);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw_errno(error, "cannot read " + path);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Every `feedback-*.json` regular file directly in the directory, in ascending path order.
std::vector<std::string> feedback_paths(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw fs::filesystem_error("cannot list the feedback directory", dir, ec);
  }
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (!is_feedback_file_name(name) || !entry.is_regular_file(type_ec)) continue;
    out.push_back(paths::join(dir, name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string directory(std::string_view storage_dir) { return paths::join(storage_dir, kDirectoryName); }

std::string file_name(UtcTime submitted_at, std::string_view id_part) {
  const auto day = std::chrono::floor<std::chrono::days>(submitted_at);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<Microseconds> tod(submitted_at - day);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d-%02d-%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string name(kPrefix);
  name += stamp;
  name += '-';
  name += id_part;
  name += kSuffix;
  return name;
}

bool is_feedback_file_name(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

Json document(const Feedback& feedback) {
  Json content = Json::object();
  content["feedback_id"] = feedback.feedback_id;
  content["submitted_at"] = iso_time::format(feedback.submitted_at, true);
  content["app_version"] = feedback.app_version;
  content["machine_id"] = feedback.machine_id;
  content["user_id"] = feedback.user_id;
  content["email"] = optional_json(feedback.email);
  content["message"] = feedback.message;
  content["route_id"] = optional_json(feedback.route_id);
  return content;
}

std::string file_text(const Json& content) { return json_text::pretty_ascii(content); }

std::string write_feedback_file(std::string_view storage_dir, const Feedback& feedback) {
  const std::string& id = feedback.feedback_id;
  if (!valid_id(id)) throw std::invalid_argument("feedback id unfit for a file name: " + id);
  const std::string dir = directory(storage_dir);
  fs::create_directories(dir);
  const std::string text = file_text(document(feedback));

  const auto attempt = [&](std::string_view id_part) -> std::optional<std::string> {
    std::string path = paths::join(dir, file_name(feedback.submitted_at, id_part));
    if (create_exclusive(path, text)) return path;
    return std::nullopt;
  };
  if (auto path = attempt(std::string_view(id).substr(0, kNameIdChars))) return *path;
  if (id.size() > kNameIdChars) {
    if (auto path = attempt(id)) return *path;
  }
  for (int n = 2; n <= kMaxNumberedNames; ++n) {
    if (auto path = attempt(id + "-" + std::to_string(n))) return *path;
  }
  throw_errno(EEXIST, "no free feedback file name for " + id);
}

std::vector<FoundFile> find_user_feedback_files(std::string_view storage_dir, std::string_view user_id) {
  std::vector<FoundFile> found;
  for (std::string& path : feedback_paths(directory(storage_dir))) {
    std::string text;
    try {
      text = read_file(path);
    } catch (const std::system_error&) {
      continue;  // unreadable: not counted as anyone's
    }
    auto content = json_read::try_parse(text);
    if (!content || !content->is_object()) continue;
    const auto member = content->find("user_id");
    if (member == content->end() || !member->is_string() || member->get_ref<const std::string&>() != user_id) {
      continue;
    }
    found.push_back(FoundFile{std::move(path), std::move(*content)});
  }
  return found;
}

std::vector<std::string> list_file_names(std::string_view storage_dir) {
  std::vector<std::string> names;
  for (const std::string& path : feedback_paths(directory(storage_dir))) {
    names.push_back(fs::path(path).filename().string());
  }
  return names;
}

std::optional<std::string> read_user_id(const std::string& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const auto content = json_read::try_parse(text);
  if (!content || !content->is_object()) return std::nullopt;
  const auto member = content->find("user_id");
  if (member == content->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::uint64_t files_read() { return g_files_read.load(std::memory_order_relaxed); }

bool rewrite_feedback_file(const std::string& path, std::string_view source_user_id, std::string_view target_user_id,
                           const std::map<std::string, std::string>& route_id_remap) {
  const fs::path file(path);
  const std::string name = file.filename().string();
  if (!is_feedback_file_name(name)) throw std::invalid_argument("not a feedback file: " + path);

  Json content = json_read::parse(read_file(path));
  if (!content.is_object()) throw FeedbackFileError("feedback payload is not an object");

  bool changed = false;
  const auto user = content.find("user_id");
  if (user == content.end() || !user->is_string()) return false;
  if (user->get_ref<const std::string&>() == source_user_id) {
    *user = std::string(target_user_id);
    changed = true;
  } else if (user->get_ref<const std::string&>() != target_user_id) {
    return false;
  }
  const auto route = content.find("route_id");
  if (route != content.end() && route->is_string()) {
    const auto mapped = route_id_remap.find(route->get_ref<const std::string&>());
    if (mapped != route_id_remap.end()) {
      *route = mapped->second;
      changed = true;
    }
  }
  if (!changed) return false;

  const fs::path temporary = file.parent_path() / ("." + name + "." + crypto::uuid4_hex() + ".tmp");
  const std::string temporary_path = temporary.string();
  try {
    if (!create_exclusive(temporary_path, file_text(content))) throw_errno(EEXIST, "cannot create " + temporary_path);
    if (::rename(temporary_path.c_str(), path.c_str()) != 0) throw_errno(errno, "cannot replace " + path);
  } catch (...) {
    ::unlink(temporary_path.c_str());
    throw;
  }
  return true;
}

DeleteResult delete_user_feedback_files(std::string_view storage_dir, std::string_view user_id) {
  DeleteResult result;
  for (const FoundFile& file : find_user_feedback_files(storage_dir, user_id)) {
    std::error_code ec;
    fs::remove(file.path, ec);
    if (ec) {
      result.failures.emplace_back(file.path, ec.message());
    } else {
      result.deleted.push_back(file.path);
    }
  }
  return result;
}

}  // namespace korvane::feedback_files
