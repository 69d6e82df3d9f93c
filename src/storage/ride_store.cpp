#include "storage/ride_store.hpp"

#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace korvane {

namespace {

constexpr std::size_t kReadLastBlock = 4096;

[[noreturn]] void throw_errno(const char* what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

// Writes all of `data` to `fd`; false (errno set) on failure.
bool write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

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

constexpr std::size_t kReadBlock = 64 * 1024;

// The lines of a file (breaks: LF, CR, CR LF), read block by block; a line longer than
// kMaxRideLogLineBytes is passed over, so the memory used stays bounded.
class LineBlocks {
 public:
  // A missing file reads as empty.
  explicit LineBlocks(const std::filesystem::path& path) : file_(path, O_RDONLY) {
    if (!file_.is_open()) {
      if (errno != ENOENT) throw_errno("cannot open", path);
      at_end_ = true;
      exists_ = false;
    }
  }

  bool exists() const { return exists_; }
  bool done() const { return at_end_ && buffer_.empty(); }

  // Reads one block and calls f(line) for each line it completes, until f gives true
  // (then true is answered).
  template <class F>
  bool next(F&& f) {
    if (done()) return false;
    const std::size_t kept = buffer_.size();
    if (!at_end_) {
      buffer_.resize(kept + kReadBlock);
      const std::size_t n = file_.read_at(buffer_.data() + kept, kReadBlock, offset_);
      buffer_.resize(kept + n);
      offset_ += n;
      at_end_ = n == 0;
    }
    std::size_t pos = 0;
    while (pos < buffer_.size()) {
      const char* begin = buffer_.data() + pos;
      const std::size_t left = buffer_.size() - pos;
      const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', left));
      const std::size_t span = lf != nullptr ? static_cast<std::size_t>(lf - begin) : left;
      const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', span));
      std::size_t line_len = 0;
      std::size_t next = 0;
      if (cr != nullptr) {
        line_len = static_cast<std::size_t>(cr - begin);
        // A CR at the end of the data read so far may be the first half of a CR LF.
        if (line_len + 1 == left && !at_end_) break;
        next = line_len + 1 + (line_len + 1 < left && begin[line_len + 1] == '\n' ? 1 : 0);
      } else if (lf != nullptr) {
        line_len = span;
        next = span + 1;
      } else if (at_end_) {
        line_len = left;
        next = left;
      } else {
        break;  // the line goes on in the next block
      }
      const bool skipped = skipping_;
      skipping_ = false;
      pos += next;
      if (!skipped && f(std::string_view(begin, line_len))) {
        buffer_.erase(0, pos);
        return true;
      }
    }
    buffer_.erase(0, pos);
    if (buffer_.size() > kMaxRideLogLineBytes) {
      skipping_ = true;
      buffer_.clear();
    }
    return false;
  }

 private:
  File file_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
  bool skipping_ = false;  // inside a line that grew past the bound
  bool at_end_ = false;
  bool exists_ = true;
};

// Calls f(line) for every line of the file at `path` in order until f gives true; false
// when the file does not exist.
template <class F>
bool for_each_file_line(const std::filesystem::path& path, F&& f) {
  LineBlocks lines(path);
  if (!lines.exists()) return false;
  while (!lines.done()) {
    if (lines.next(f)) return true;
  }
  return false;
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

// A member after the first one of a line.
void append_member(std::string& out, std::string_view name) {
  out += ", \"";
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

// The line form this store writes (ride_sample_line), read without building a JSON
// document: the eighteen members in their order with ", " and ": ", integers as
// -?(0|[1-9][0-9]*), other numbers as a JSON number with a point or an exponent or as NaN,
// Infinity, -Infinity, texts of printable ASCII without escapes. Every value this form can
// hold is read exactly as the JSON reader reads it (both round correctly), so the two
// readers agree; a line that departs from the form in any way is left to the JSON reader.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  std::optional<RideSample> read() {
    RideSample s;
    const bool ok =
        literal("{\"t_ms\": ") && integer(s.t_ms) && literal(", \"wall_ts\": ") && text(s.wall_ts) &&
        literal(", \"lat\": ") && number(s.lat) && literal(", \"lng\": ") && number(s.lng) &&
        literal(", \"elevation_m\": ") && number(s.elevation_m) &&
        literal(", \"distance_m\": ") && number(s.distance_m) &&
        literal(", \"speed_mps\": ") && number(s.speed_mps) &&
        literal(", \"grade_pct\": ") && number(s.grade_pct) &&
        literal(", \"power_raw\": ") && number(s.power_raw) &&
        literal(", \"power_smoothed\": ") && nullable(s.power_smoothed) &&
        literal(", \"cadence\": ") && nullable(s.cadence) && literal(", \"hr\": ") && nullable(s.hr) &&
        literal(", \"distance_delta_m\": ") && number(s.distance_delta_m) &&
        literal(", \"elevation_gain_delta_m\": ") && number(s.elevation_gain_delta_m) &&
        literal(", \"seq\": ") && nullable_integer(s.seq) &&
        literal(", \"operation_id\": ") && nullable_text(s.operation_id) &&
        literal(", \"distance_ridden_m\": ") && nullable(s.distance_ridden_m) &&
        literal(", \"elevation_gain_m\": ") && nullable(s.elevation_gain_m) && literal("}") && p_ == end_;
    if (!ok) return std::nullopt;
    return s;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // The length is a constant, so the comparison is inlined instead of a call per member.
  template <std::size_t N>
  bool literal(const char (&text)[N]) {
    constexpr std::size_t kLength = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < kLength || std::memcmp(p_, text, kLength) != 0) return false;
    p_ += kLength;
    return true;
  }

  // Skips the digits of an integer part without leading zeros; false when there are none.
  bool integer_digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_++ == '0') return true;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  bool integer(std::int64_t& out) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (!integer_digits()) return false;
    if (p_ - start == 2 && start[0] == '-' && start[1] == '0') return false;  // "-0": not written
    const auto [ptr, ec] = std::from_chars(start, p_, out);
    return ec == std::errc() && ptr == p_;
  }

  // A non-finite token, or a JSON number with a point or an exponent. The digits are
  // gathered while the number is checked; with at most 15 significant digits and a decimal
  // exponent within 22, the digits and the power of ten are exact doubles, so one
  // multiplication or division gives the correctly rounded value. Other numbers go through
  // from_chars (correctly rounded too).
  bool number(double& out) {
    // A local cursor: stores through `out` and reads of chars could alias the member.
    const char* p = p_;
    const char* const end = end_;
    if (p == end) return false;
    const char* start = p;
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    }
    if (p == end) return false;
    if (*p == 'N') {
      p_ = p;
      if (negative || !literal("NaN")) return false;
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (*p == 'I') {
      p_ = p;
      if (!literal("Infinity")) return false;
      out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return true;
    }
    if (!is_digit(*p)) return false;

    std::uint64_t digits = 0;
    int significant = 0;
    int exponent = 0;
    bool exact = true;
    const auto take = [&](char c, bool fraction) {
      if (digits == 0 && c == '0') {  // a leading zero
        if (fraction) --exponent;
        return;
      }
      if (++significant > 15) {
        exact = false;
        return;
      }
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      if (fraction) --exponent;
    };
    if (*p == '0') {
      ++p;
    } else {
      while (p != end && is_digit(*p)) take(*p++, false);
    }
    bool point_or_exponent = false;
    if (p != end && *p == '.') {
      ++p;
      if (p == end || !is_digit(*p)) return false;
      while (p != end && is_digit(*p)) take(*p++, true);
      point_or_exponent = true;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      bool negative_exponent = false;
      if (p != end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
      if (p == end || !is_digit(*p)) return false;
      int value = 0;
      while (p != end && is_digit(*p)) {
        if (value < 100000) value = value * 10 + (*p - '0');
        ++p;
      }
      exponent += negative_exponent ? -value : value;
      point_or_exponent = true;
    }
    if (!point_or_exponent) return false;  // the writer gives every double a point or exponent

    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    p_ = p;
    if (exact && (digits == 0 || (exponent >= -22 && exponent <= 22))) {
      double value = static_cast<double>(digits);
      if (digits != 0) value = exponent < 0 ? value / kPow10[-exponent] : value * kPow10[exponent];
      out = negative ? -value : value;
      return true;
    }
    // Out of range (an overflow or an underflow to zero) is left to the JSON reader.
    const auto [ptr, ec] = std::from_chars(start, p_, out);
    return ec == std::errc() && ptr == p_;
  }

  bool nullable(std::optional<double>& out) {
    if (literal("null")) return true;
    double value = 0.0;
    if (!number(value)) return false;
    out = value;
    return true;
  }

  bool nullable_integer(std::optional<std::int64_t>& out) {
    if (literal("null")) return true;
    std::int64_t value = 0;
    if (!integer(value)) return false;
    out = value;
    return true;
  }

  // A quoted text of printable ASCII without escapes.
  bool text(std::string& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out.assign(start, p_);
    ++p_;
    return true;
  }

  bool nullable_text(std::optional<std::string>& out) {
    if (literal("null")) return true;
    std::string value;
    if (!text(value)) return false;
    out = std::move(value);
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::string ride_sample_line(const RideSample& s) {
  std::string out;
  out.reserve(400);
  append_ride_sample_line(out, s);
  return out;
}

void append_ride_sample_line(std::string& out, const RideSample& s) {
  out += "{\"t_ms\": ";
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
}

namespace ride_log_reader {

std::optional<RideSample> parse_written_form(std::string_view line) {
  return WrittenForm(strip_line(line)).read();
}

std::optional<RideSample> parse_json(std::string_view line) {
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

}  // namespace ride_log_reader

std::optional<RideSample> parse_ride_sample_line(std::string_view line) {
  line = strip_line(line);
  if (auto sample = WrittenForm(line).read()) return sample;
  return ride_log_reader::parse_json(line);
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
  // Descriptors kept open by appends (O_APPEND), so that a sample costs one write; at most
  // max_open_logs (past it a log is opened and closed per append). Each was opened by this
  // store, which wrote the log's last bytes through it, so its log ends cleanly.
  std::atomic<std::size_t> max_open_logs{kDefaultMaxOpenRideLogs};
  std::atomic<int> injected_write_error{0};

  std::mutex mutex;
  Set ride_ids;
  Set unsynced;
  bool directory_unsynced = false;
  std::unordered_map<std::string, int, Hash, std::equal_to<>> open_logs;

  CleanEnds() = default;
  CleanEnds(const CleanEnds&) = delete;
  CleanEnds& operator=(const CleanEnds&) = delete;
  ~CleanEnds() {
    for (const auto& [ride_id, fd] : open_logs) ::close(fd);
  }

  int open_log(std::string_view ride_id) {
    std::lock_guard lock(mutex);
    const auto it = open_logs.find(ride_id);
    return it == open_logs.end() ? -1 : it->second;
  }
  bool keep_open(std::string_view ride_id, int fd) {
    std::lock_guard lock(mutex);
    if (open_logs.size() >= max_open_logs.load()) return false;
    return open_logs.emplace(std::string(ride_id), fd).second;
  }
  int take_open(std::string_view ride_id) {
    std::lock_guard lock(mutex);
    const auto it = open_logs.find(ride_id);
    if (it == open_logs.end()) return -1;
    const int fd = it->second;
    open_logs.erase(it);
    return fd;
  }
  std::size_t open_count() {
    std::lock_guard lock(mutex);
    return open_logs.size();
  }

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
  if (const int error = clean_ends_->injected_write_error.load(); error != 0) {
    errno = error;
    throw_errno("cannot create", path);
  }
  File file(path, O_WRONLY | O_CREAT);
  if (!file.is_open()) throw_errno("cannot create", path);
  file.close();
  clean_ends_->created();
  return path;
}

std::size_t RideStore::append(std::string_view ride_id, std::span<const RideSample> samples) const {
  if (samples.empty()) return 0;
  if (const int error = clean_ends_->injected_write_error.load(); error != 0) {
    errno = error;
    throw_errno("cannot write", log_path(ride_id));
  }
  // One buffer per thread keeps its capacity: a sample costs no allocation for its text.
  thread_local std::string text;
  text.clear();

  if (const int fd = clean_ends_->open_log(ride_id); fd >= 0) {
    for (const RideSample& sample : samples) append_ride_sample_line(text, sample);
    if (!write_fully(fd, text)) {
      const int error = errno;
      release(ride_id);
      clean_ends_->erase(ride_id);  // part of the text may have been written
      errno = error;
      throw_errno("cannot write", log_path(ride_id));
    }
    clean_ends_->written(ride_id);
    return text.size();
  }

  const auto path = log_path(ride_id);
  File file(path, O_RDWR | O_CREAT | O_APPEND);
  if (!file.is_open()) throw_errno("cannot open", path);
  // A crash may have left a last line without its line feed; end it first so that the
  // new samples start on lines of their own instead of extending the torn one.
  if (!clean_ends_->contains(ride_id)) {
    if (const std::uint64_t size = file.size(); size > 0) {
      char last = '\n';
      if (file.read_at(&last, 1, size - 1) == 1 && last != '\n') text += '\n';
    }
  }
  for (const RideSample& sample : samples) append_ride_sample_line(text, sample);
  try {
    file.write_all(text);
    if (clean_ends_->keep_open(ride_id, file.descriptor())) {
      file.release();
    } else {
      file.close();
    }
  } catch (...) {
    clean_ends_->erase(ride_id);  // part of the text may have been written
    throw;
  }
  clean_ends_->written(ride_id);
  return text.size();
}

void RideStore::release(std::string_view ride_id) const {
  // Its last write was checked when it was made and the ride is synced where durability
  // counts, so a late error of close() has nothing left to report.
  if (const int fd = clean_ends_->take_open(ride_id); fd >= 0) ::close(fd);
}

std::size_t RideStore::open_logs() const { return clean_ends_->open_count(); }

void RideStore::set_max_open_logs(std::size_t count) const { clean_ends_->max_open_logs = count; }

std::size_t RideStore::max_open_logs() const { return clean_ends_->max_open_logs.load(); }

void RideStore::inject_write_error(int error) const { clean_ends_->injected_write_error = error; }

bool RideStore::append_once(std::string_view ride_id, const RideSample& sample,
                            std::string_view operation_id) const {
  const bool found = for_each_file_line(log_path(ride_id), [&](std::string_view line) {
    // Only lines that mention the id are parsed: most lines of a log carry none.
    if (line.find(operation_id) == std::string_view::npos) return false;
    const auto existing = parse_ride_sample_line(line);
    return existing && existing->operation_id == operation_id;
  });
  if (found) return false;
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

void RideStore::for_each_sample(std::string_view ride_id, const std::function<void(RideSample&)>& visit) const {
  for_each_file_line(log_path(ride_id), [&](std::string_view line) {
    if (auto sample = parse_ride_sample_line(line)) visit(*sample);
    return false;
  });
}

std::vector<RideSample> RideStore::read_all(std::string_view ride_id) const {
  std::vector<RideSample> samples;
  for_each_sample(ride_id, [&](RideSample& sample) { samples.push_back(std::move(sample)); });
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

struct RideLogReader::Impl {
  explicit Impl(const std::filesystem::path& path) : lines(path) {}
  LineBlocks lines;
};

RideLogReader::RideLogReader(const RideStore& store, std::string_view ride_id)
    : impl_(std::make_unique<Impl>(store.log_path(ride_id))) {}

RideLogReader::~RideLogReader() = default;
RideLogReader::RideLogReader(RideLogReader&&) noexcept = default;
RideLogReader& RideLogReader::operator=(RideLogReader&&) noexcept = default;

bool RideLogReader::read_block(const std::function<void(RideSample&)>& visit) {
  impl_->lines.next([&](std::string_view line) {
    if (auto sample = parse_ride_sample_line(line)) visit(*sample);
    return false;
  });
  return !impl_->lines.done();
}

}  // namespace korvane
