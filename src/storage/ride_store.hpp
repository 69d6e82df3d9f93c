// The per-ride sample logs: one JSON object per line in <storage_dir>/<rides subdir>/<ride
// id>.jsonl, appended as snapshots are accepted and read back for statistics, pages and
// exports. This is the only code that writes or reads these files.
//  - Line form: the eighteen RideSample members in declaration order, ", " and ": "
//    separators, ASCII-only, doubles in shortest round-trip form, absent values as null,
//    non-finite numbers as bare NaN / Infinity / -Infinity, one line feed per line.
//  - Readers skip every line that is blank, not UTF-8, not a JSON object, or lacks (or
//    mistypes) a required member, without a report; so a line torn by a crash is ignored.
//  - An append keeps the log's descriptor open (O_APPEND) for the next one, so a live
//    ride's sample costs one write; release() closes it when the ride ends or its rider is
//    gone. At most 4096 descriptors are kept (shared by copies of the store); past that a
//    log is opened and closed per append. When a log opened afresh does not end in a line
//    feed (a crash tore its last line), the append first ends that line, so the new sample
//    is never glued onto the torn bytes. The check costs two system calls, so it is skipped
//    for a log whose last write went through this store (or a copy of it) and completed:
//    such a log ends in a line feed. Truncation leaves an empty log, which needs no check
//    either (an open descriptor appends at its new end); a failed write closes and forgets
//    the log again.
//  - Durability: appends never wait for the disk (the snapshot path stays cheap); sync()
//    makes one log durable (fdatasync, and the directory when logs were created since it
//    was last synced) and sync_pending() every log written since its last sync. A ride is
//    synced before its finalization commits, and the checkpoint task syncs the rest, so a
//    power cut loses at most the samples of the last checkpoint interval.
//  - Reading never holds a whole log: for_each_sample walks it in 64 KiB blocks, so the
//    memory a reader needs does not grow with the log (a line longer than 64 KiB, which
//    this store never writes, is passed over like any other unreadable line).
//  - No locking: callers serialise writers of one ride (sync_pending and the readers may
//    run on other threads). File-system errors reach the caller as std::system_error /
//    std::filesystem::filesystem_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// One recorded moment of a ride; the members of a log line, in this order.
struct RideSample {
  std::int64_t t_ms = 0;  // ms since the ride started (or was reset), monotonic clock
  std::string wall_ts;    // UTC ISO 8601 with "+00:00"
  double lat = 0.0;
  double lng = 0.0;
  double elevation_m = 0.0;
  double distance_m = 0.0;  // position along the route
  double speed_mps = 0.0;
  double grade_pct = 0.0;
  double power_raw = 0.0;
  // Optional although the writer always sets it: statistics and exports give a null power
  // its own meaning (0 W in averages, but skipped by the power zones).
  std::optional<double> power_smoothed;
  std::optional<double> cadence;
  std::optional<double> hr;
  double distance_delta_m = 0.0;        // ridden since the previous recorded sample
  double elevation_gain_delta_m = 0.0;  // climbed since the previous recorded sample
  std::optional<std::int64_t> seq;
  std::optional<std::string> operation_id;    // set on an end request's final sample
  std::optional<double> distance_ridden_m;    // ride total up to this sample
  std::optional<double> elevation_gain_m;     // ride total up to this sample

  bool operator==(const RideSample&) const = default;
};

// The log line of `sample`, with its final line feed.
std::string ride_sample_line(const RideSample& sample);
void append_ride_sample_line(std::string& out, const RideSample& sample);

// The sample held by one line (surrounding white space ignored); no value for a line that
// is not a sample. Lines in the exact form ride_sample_line writes take a direct reader
// (a three-hour log is 10 800 of them); any other line goes through the JSON reader.
std::optional<RideSample> parse_ride_sample_line(std::string_view line);

// The two readers behind parse_ride_sample_line, for tests that hold them to the same
// results.
namespace ride_log_reader {
// No value for a line that departs in any way from the written form.
std::optional<RideSample> parse_written_form(std::string_view line);
// Any JSON object with the required members.
std::optional<RideSample> parse_json(std::string_view line);
}  // namespace ride_log_reader

// The longest line a reader takes; longer ones are passed over.
inline constexpr std::size_t kMaxRideLogLineBytes = 64 * 1024;
// Descriptors appends keep open by default (see set_max_open_logs).
inline constexpr std::size_t kDefaultMaxOpenRideLogs = 4096;

class RideStore {
 public:
  explicit RideStore(std::string_view storage_dir, std::string_view rides_subdir = "rides");

  const std::filesystem::path& dir() const { return dir_; }

  void ensure_dir() const;
  std::filesystem::path log_path(std::string_view ride_id) const;  // the file need not exist
  // Creates the directory and, when missing, an empty log; an existing log is untouched.
  std::filesystem::path open(std::string_view ride_id) const;
  // Writes one line per sample, in order, and returns the bytes written; an empty list does
  // nothing (creates no file).
  std::size_t append(std::string_view ride_id, std::span<const RideSample> samples) const;
  // False, writing nothing, when a readable line already carries `operation_id`.
  bool append_once(std::string_view ride_id, const RideSample& sample,
                   std::string_view operation_id) const;
  void truncate(std::string_view ride_id) const;  // leaves an empty log
  // Closes the descriptor appends keep open for the ride's log, if any.
  void release(std::string_view ride_id) const;
  std::size_t open_logs() const;  // descriptors kept open
  // How many descriptors appends may keep open (shared by copies); lowering it closes none
  // of those already open. Set once at start-up to fit the process's descriptor limit.
  void set_max_open_logs(std::size_t count) const;
  std::size_t max_open_logs() const;
  // Calls visit for every readable sample in file order, reading block by block; nothing
  // when the file does not exist.
  void for_each_sample(std::string_view ride_id, const std::function<void(RideSample&)>& visit) const;
  std::vector<RideSample> read_all(std::string_view ride_id) const;  // empty when no file
  // The last readable line, reading 4096-byte blocks backwards from the end, so the cost
  // follows the length of the last lines and not the size of the log.
  std::optional<RideSample> read_last(std::string_view ride_id) const;

  // Flushes the log (and, when logs were created since, the directory) to the disk; a log
  // that does not exist needs nothing.
  void sync(std::string_view ride_id) const;
  // Syncs every log written since it was last synced; returns how many. Thread-safe
  // against the writers of this store (and its copies).
  std::size_t sync_pending() const;
  // Whether the log was written since it was last synced.
  bool unsynced(std::string_view ride_id) const;

  // Test hook: while `error` is not 0, every append and open fails with that errno before
  // writing (a full disk without filling one).
  void inject_write_error(int error) const;

 private:
  struct CleanEnds;

  void sync_directory() const;

  std::filesystem::path dir_;
  std::shared_ptr<CleanEnds> clean_ends_;  // shared by copies of this store
};

// A ride's log read piece by piece across calls (an answer streamed to a client), never
// held whole. A missing log reads as empty.
class RideLogReader {
 public:
  RideLogReader(const RideStore& store, std::string_view ride_id);
  ~RideLogReader();
  RideLogReader(RideLogReader&&) noexcept;
  RideLogReader& operator=(RideLogReader&&) noexcept;

  // Reads the next block (64 KiB) and calls visit for each readable sample it completes;
  // false once the log has been read to its end (nothing more will come).
  bool read_block(const std::function<void(RideSample&)>& visit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
