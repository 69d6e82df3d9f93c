#include "storage/ride_store.hpp"

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace korvane {

namespace {

constexpr std::size_t kReadLastBlock = 4096;

[[noreturn]] void throw_errno(const char* what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

// Owns one descriptor; the log files are never held open beyond one operation.
class File {
 public:
  File(const std::filesystem::path& path, int flags) : path_(path) {
    do {
      fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  std::uint64_t size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw_errno("cannot stat", path_);
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Reads up to `count` bytes at `offset`; fewer only at the end of the file.
  std::size_t read_at(char* out, std::size_t count, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno("cannot read", path_);
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  void write_all(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno("cannot write", path_);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void sync_data() const {
    int result = 0;
    do {
      result = ::fdatasync(fd_);
    } while (result != 0 && errno == EINTR);
    if (result != 0) throw_errno("cannot sync", path_);
  }

  // Closing reports delayed write errors (NFS, full disks), so it is checked.
  void close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw_errno("cannot close", path_);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The whole file, or no value when it does not exist.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  File file(path, O_RDONLY);
  if (!file.is_open()) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("cannot open", path);
  }
  std::string data(file.size(), '\0');
  data.resize(file.read_at(data.data(), data.size(), 0));
  return data;
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// Calls f(line) for every line of `data` in order (breaks: LF, CR, CR LF) until f gives true.
template <class F>
void for_each_line(std::string_view data, F&& f) {
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = start;
    while (end < data.size() && !is_line_break(data[end])) ++end;
    if (f(data.substr(start, end - start))) return;
    if (end + 1 < data.size() && data[end] == '\r' && data[end + 1] == '\n') ++end;
    start = end + 1;
  }
}

std::string_view strip_line(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    json_text::append_double(out, value);
  }
}

void append_member(std::string& out, std::string_view name) {
  out += out.empty() ? "{\"" : ", \"";
  out += name;
  out += "\": ";
}

void append_optional(std::string& out, const std::optional<double>& value) {
  if (value) {
    append_number(out, *value);
  } else {
    out += "null";
  }
}

// Member readers for parse_ride_sample_line: a missing or mistyped required member makes
// the whole line unreadable.
const Json* find(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> as_number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::int64_t> as_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// A member that may be missing or null (no value then); false when it holds another type.
bool read_nullable(const Json* value, std::optional<double>& out) {
  if (value == nullptr || value->is_null()) return true;
  out = as_number(value);
  return out.has_value();
}

}  // namespace

std::string ride_sample_line(const RideSample& s) {
  std::string out;
  out.reserve(400);
  append_member(out, "t_ms");
  out += std::to_string(s.t_ms);
  append_member(out, "wall_ts");
  json_text::append_string(out, s.wall_ts, true);
  const std::pair<const char*, double> plain[] = {
      {"lat", s.lat},           {"lng", s.lng},           {"elevation_m", s.elevation_m},
      {"distance_m", s.distance_m}, {"speed_mps", s.speed_mps}, {"grade_pct", s.grade_pct},
      {"power_raw", s.power_raw}};
  for (const auto& [name, value] : plain) {
    append_member(out, name);
    append_number(out, value);
  }
  append_member(out, "power_smoothed");
  append_optional(out, s.power_smoothed);
  append_member(out, "cadence");
  append_optional(out, s.cadence);
  append_member(out, "hr");
  append_optional(out, s.hr);
  append_member(out, "distance_delta_m");
  append_number(out, s.distance_delta_m);
  append_member(out, "elevation_gain_delta_m");
  append_number(out, s.elevation_gain_delta_m);
  append_member(out, "seq");
  out += s.seq ? std::to_string(*s.seq) : "null";
  append_member(out, "operation_id");
  if (s.operation_id) {
    json_text::append_string(out, *s.operation_id, true);
  } else {
    out += "null";
  }
  append_member(out, "distance_ridden_m");
  append_optional(out, s.distance_ridden_m);
  append_member(out, "elevation_gain_m");
  append_optional(out, s.elevation_gain_m);
  out += "}\n";
  return out;
}

std::optional<RideSample> parse_ride_sample_line(std::string_view line) {
  line = strip_line(line);
  if (line.empty()) return std::nullopt;
  const std::optional<Json> doc = json_read::try_parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& o = *doc;

  RideSample s;
  const auto t_ms = as_integer(find(o, "t_ms"));
  const Json* wall_ts = find(o, "wall_ts");
  if (!t_ms || wall_ts == nullptr || !wall_ts->is_string()) return std::nullopt;
  s.t_ms = *t_ms;
  s.wall_ts = wall_ts->get<std::string>();

  const std::pair<const char*, double*> required[] = {
      {"lat", &s.lat},           {"lng", &s.lng},           {"distance_m", &s.distance_m},
      {"speed_mps", &s.speed_mps}, {"grade_pct", &s.grade_pct}, {"power_raw", &s.power_raw}};
  for (const auto& [name, field] : required) {
    const auto value = as_number(find(o, name));
    if (!value) return std::nullopt;
    *field = *value;
  }
  // power_smoothed must be present, but a null stands (statistics read it as no power).
  const Json* power_smoothed = find(o, "power_smoothed");
  if (power_smoothed == nullptr || !read_nullable(power_smoothed, s.power_smoothed)) return std::nullopt;

  std::optional<double> elevation;
  std::optional<double> distance_delta;
  std::optional<double> gain_delta;
  if (!read_nullable(find(o, "elevation_m"), elevation) ||
      !read_nullable(find(o, "cadence"), s.cadence) || !read_nullable(find(o, "hr"), s.hr) ||
      !read_nullable(find(o, "distance_delta_m"), distance_delta) ||
      !read_nullable(find(o, "elevation_gain_delta_m"), gain_delta) ||
      !read_nullable(find(o, "distance_ridden_m"), s.distance_ridden_m) ||
      !read_nullable(find(o, "elevation_gain_m"), s.elevation_gain_m)) {
    return std::nullopt;
  }
  s.elevation_m = elevation.value_or(0.0);
  s.distance_delta_m = distance_delta.value_or(0.0);
  s.elevation_gain_delta_m = gain_delta.value_or(0.0);

  const Json* seq = find(o, "seq");
  if (seq != nullptr && !seq->is_null()) {
    s.seq = as_integer(seq);
    if (!s.seq) return std::nullopt;
  }
  const Json* operation_id = find(o, "operation_id");
  if (operation_id != nullptr && !operation_id->is_null()) {
    if (!operation_id->is_string()) return std::nullopt;
    s.operation_id = operation_id->get<std::string>();
  }
  return s;
}

// The logs known to end in a line feed because this store wrote their last bytes (a
// cache: a log missing from it is simply checked, so it is emptied when it grows large);
// and the logs written since they were last synced, with whether logs were created since
// the directory was.
struct RideStore::CleanEnds {
  static constexpr std::size_t kMaxEntries = 1 << 16;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  std::mutex mutex;
  Set ride_ids;
  Set unsynced;
  bool directory_unsynced = false;

  bool contains(std::string_view ride_id) {
    std::lock_guard lock(mutex);
    return ride_ids.contains(ride_id);
  }
  // After a complete write: the log ends in a line feed and is not synced yet.
  void written(std::string_view ride_id) {
    std::lock_guard lock(mutex);
    if (ride_ids.find(ride_id) == ride_ids.end()) {
      if (ride_ids.size() >= kMaxEntries) ride_ids.clear();
      ride_ids.emplace(ride_id);
    }
    if (unsynced.find(ride_id) == unsynced.end()) unsynced.emplace(ride_id);
  }
  void erase(std::string_view ride_id) {
    std::lock_guard lock(mutex);
    if (auto it = ride_ids.find(ride_id); it != ride_ids.end()) ride_ids.erase(it);
    if (unsynced.find(ride_id) == unsynced.end()) unsynced.emplace(ride_id);  // part may be written
  }
  void created() {
    std::lock_guard lock(mutex);
    directory_unsynced = true;
  }
  void synced(std::string_view ride_id) {
    std::lock_guard lock(mutex);
    if (auto it = unsynced.find(ride_id); it != unsynced.end()) unsynced.erase(it);
  }
  bool is_unsynced(std::string_view ride_id) {
    std::lock_guard lock(mutex);
    return unsynced.find(ride_id) != unsynced.end();
  }
  Set take_unsynced() {
    std::lock_guard lock(mutex);
    return std::exchange(unsynced, {});
  }
  bool take_directory_unsynced() {
    std::lock_guard lock(mutex);
    return std::exchange(directory_unsynced, false);
  }
};

RideStore::RideStore(std::string_view storage_dir, std::string_view rides_subdir)
    : dir_(paths::join(storage_dir, rides_subdir)), clean_ends_(std::make_shared<CleanEnds>()) {}

void RideStore::ensure_dir() const { std::filesystem::create_directories(dir_); }

std::filesystem::path RideStore::log_path(std::string_view ride_id) const {
  std::string name(ride_id);
  name += ".jsonl";
  return dir_ / name;
}

std::filesystem::path RideStore::open(std::string_view ride_id) const {
  ensure_dir();
  const auto path = log_path(ride_id);
  File file(path, O_WRONLY | O_CREAT);
  if (!file.is_open()) throw_errno("cannot create", path);
  file.close();
  clean_ends_->created();
  return path;
}

void RideStore::append(std::string_view ride_id, std::span<const RideSample> samples) const {
  if (samples.empty()) return;
  const auto path = log_path(ride_id);
  File file(path, O_RDWR | O_CREAT | O_APPEND);
  if (!file.is_open()) throw_errno("cannot open", path);
  std::string text;
  // A crash may have left a last line without its line feed; end it first so that the
  // new samples start on lines of their own instead of extending the torn one.
  if (!clean_ends_->contains(ride_id)) {
    if (const std::uint64_t size = file.size(); size > 0) {
      char last = '\n';
      if (file.read_at(&last, 1, size - 1) == 1 && last != '\n') text += '\n';
    }
  }
  for (const RideSample& sample : samples) text += ride_sample_line(sample);
  try {
    file.write_all(text);
    file.close();
  } catch (...) {
    clean_ends_->erase(ride_id);  // part of the text may have been written
    throw;
  }
  clean_ends_->written(ride_id);
}

bool RideStore::append_once(std::string_view ride_id, const RideSample& sample,
                            std::string_view operation_id) const {
  if (const auto data = read_whole_file(log_path(ride_id))) {
    bool found = false;
    for_each_line(*data, [&](std::string_view line) {
      const auto existing = parse_ride_sample_line(line);
      found = existing && existing->operation_id == operation_id;
      return found;
    });
    if (found) return false;
  }
  append(ride_id, std::span<const RideSample>(&sample, 1));
  return true;
}

void RideStore::truncate(std::string_view ride_id) const {
  ensure_dir();
  const auto path = log_path(ride_id);
  File file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file.is_open()) throw_errno("cannot truncate", path);
  file.close();
  clean_ends_->created();
  clean_ends_->written(ride_id);  // empty
}

void RideStore::sync_directory() const {
  File directory(dir_, O_RDONLY | O_DIRECTORY);
  if (!directory.is_open()) {
    if (errno == ENOENT) return;
    throw_errno("cannot open", dir_);
  }
  int result = 0;
  do {
    result = ::fsync(directory.descriptor());
  } while (result != 0 && errno == EINTR);
  if (result != 0) throw_errno("cannot sync", dir_);
}

void RideStore::sync(std::string_view ride_id) const {
  const auto path = log_path(ride_id);
  // Marked first: an append that lands during the sync marks the log again.
  clean_ends_->synced(ride_id);
  File file(path, O_RDONLY);
  if (!file.is_open()) {
    if (errno == ENOENT) return;
    throw_errno("cannot open", path);
  }
  file.sync_data();
  if (clean_ends_->take_directory_unsynced()) sync_directory();
}

std::size_t RideStore::sync_pending() const {
  const auto pending = clean_ends_->take_unsynced();
  std::exception_ptr failure;  // the first; the other logs are synced all the same
  for (const auto& ride_id : pending) {
    try {
      sync(ride_id);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (clean_ends_->take_directory_unsynced()) sync_directory();
  if (failure) std::rethrow_exception(failure);
  return pending.size();
}

bool RideStore::unsynced(std::string_view ride_id) const { return clean_ends_->is_unsynced(ride_id); }

std::vector<RideSample> RideStore::read_all(std::string_view ride_id) const {
  std::vector<RideSample> samples;
  const auto data = read_whole_file(log_path(ride_id));
  if (!data) return samples;
  for_each_line(*data, [&](std::string_view line) {
    if (auto sample = parse_ride_sample_line(line)) samples.push_back(std::move(*sample));
    return false;
  });
  return samples;
}

std::optional<RideSample> RideStore::read_last(std::string_view ride_id) const {
  const auto path = log_path(ride_id);
  File file(path, O_RDONLY);
  if (!file.is_open()) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("cannot open", path);
  }
  // Walks back block by block. Every complete line (one with a break before it) is tried
  // once, last first; the bytes before the earliest break seen so far wait in `head`
  // (newest block last) until the break that starts their line, or the file's start, is
  // read. Each block is copied into a line at most once, so a long line costs its length.
  std::vector<std::string> head;
  const auto take_head = [&](std::string_view tail) {
    std::string line(tail);
    for (auto it = head.rbegin(); it != head.rend(); ++it) line += *it;
    head.clear();
    return line;
  };
  std::uint64_t pos = file.size();
  std::string block;
  while (pos > 0) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kReadLastBlock, pos));
    pos -= len;
    block.resize(len);
    block.resize(file.read_at(block.data(), len, pos));
    std::size_t end = block.size();
    std::size_t brk = block.find_last_of("\r\n");
    if (brk == std::string::npos) {
      head.push_back(block);
      continue;
    }
    if (auto sample = parse_ride_sample_line(take_head(std::string_view(block).substr(brk + 1)))) {
      return sample;
    }
    end = brk;
    while (end > 0 && (brk = block.find_last_of("\r\n", end - 1)) != std::string::npos) {
      if (auto sample = parse_ride_sample_line(std::string_view(block).substr(brk + 1, end - brk - 1))) {
        return sample;
      }
      end = brk;
    }
    head.push_back(block.substr(0, end));
  }
  return parse_ride_sample_line(take_head({}));
}

}  // namespace korvane
