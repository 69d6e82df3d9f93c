/*
 * Copies a SQLite database file page by page while its server keeps writing, and rewrites a stored
 * path prefix inside a database file. Both functions open their own connection through open, which
 * turns on extended result codes and a busy time-out, and both throw DatabaseError carrying
 * SQLite's code. online_backup holds a read transaction on the source for the whole backup, so
 * every step copies from one snapshot, and reports progress after each batch. move_file_paths runs
 * one UPDATE per listed path column inside a single immediate write transaction and rolls it back
 * at the first failure.
 */
#include "db/online_backup.hpp"

#include "db/database.hpp"
#include "db/schema.hpp"

#include <sqlite3.h>

#include <memory>
#include <set>
#include <string>

namespace korvane::db {
namespace {

// Pages per step: about 4 MiB with the default page size, so progress moves smoothly.
constexpr int kPagesPerStep = 1024;
// A busy or locked step is tried again after a pause, this many times.
constexpr int kBusyRetries = 100;
constexpr int kBusyPauseMs = 50;
constexpr int kBusyTimeoutMs = 5000;

struct CloseConnection {
  void operator()(sqlite3* handle) const { sqlite3_close(handle); }
};
using Handle = std::unique_ptr<sqlite3, CloseConnection>;

// A null handle is sqlite3_open_v2 failing to allocate a connection, reported as out of memory.
DatabaseError error_of(sqlite3* handle, const std::string& what) {
  const int code = handle != nullptr ? sqlite3_extended_errcode(handle) : SQLITE_ERROR;
  return DatabaseError(what + ": " + (handle != nullptr ? sqlite3_errmsg(handle) : "out of memory"), code);
}

[[noreturn]] void fail(sqlite3* handle, const std::string& what) { throw error_of(handle, what); }

// Rolls the open transaction back and throws the error that made it fail.
[[noreturn]] void fail_and_roll_back(sqlite3* handle, const std::string& what, sqlite3_stmt* statement = nullptr) {
  // The error is read before the finalize and ROLLBACK, which would replace the connection's last
  // error.
  DatabaseError error = error_of(handle, what);
  sqlite3_finalize(statement);
  sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  throw error;
}

Handle open(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is checked, so a handle returned along with a failed open is still closed.
  Handle handle(raw);
  if (rc != SQLITE_OK) fail(raw, "cannot open database " + path.string());
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return handle;
}

void exec(sqlite3* handle, const char* sql, const std::string& what) {
  if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(handle, what);
}

}  // namespace

void online_backup(const std::filesystem::path& source, const std::filesystem::path& destination,
                   const BackupProgress& progress) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(source, error)) {
    throw DatabaseError("no database file " + source.string(), SQLITE_CANTOPEN);
  }
  // A destination whose existence cannot be checked is refused like one that exists.
  if (std::filesystem::exists(destination, error) || error) {
    throw DatabaseError("the copy's file " + destination.string() + " already exists", SQLITE_CANTOPEN);
  }
  // Read-write without create: a source that vanished is an error, never a new empty file.
  Handle from = open(source, SQLITE_OPEN_READWRITE);
  exec(from.get(), "BEGIN DEFERRED", "cannot read " + source.string());
  // The snapshot is taken at the first read and kept until COMMIT.
  exec(from.get(), "SELECT COUNT(*) FROM sqlite_master", "cannot read " + source.string());
  Handle to = open(destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);

  // Finished on every way out: a connection with an unfinished backup cannot be closed.
  struct FinishBackup {
    void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
  };
  std::unique_ptr<sqlite3_backup, FinishBackup> backup(sqlite3_backup_init(to.get(), "main", from.get(), "main"));
  // On failure sqlite3_backup_init returns null and leaves its error on the destination
  // connection, so the error is read from `to`.
  if (!backup) fail(to.get(), "cannot copy " + source.string());
  int rc = SQLITE_OK;
  int busy = 0;
  for (;;) {
    rc = sqlite3_backup_step(backup.get(), kPagesPerStep);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      // busy is never reset, so the 100 pauses of 50 ms are shared by the whole copy, on top of
      // each step's own busy time-out.
      if (++busy > kBusyRetries) break;
      sqlite3_sleep(kBusyPauseMs);
      continue;
    }
    if (rc != SQLITE_OK && rc != SQLITE_DONE) break;
    if (progress) {
      // Example: a total of 5000 pages with 3976 remaining reports 1024 copied.
      const std::int64_t total = sqlite3_backup_pagecount(backup.get());
      progress(total - sqlite3_backup_remaining(backup.get()), total);
    }
    if (rc == SQLITE_DONE) break;
  }
  // Released from the guard so finish runs once and its code can be checked; an error from a step
  // takes precedence over it.
  const int finished = sqlite3_backup_finish(backup.release());
  if (rc != SQLITE_DONE) {
    throw DatabaseError("cannot copy " + source.string() + ": " + sqlite3_errstr(rc), rc);
  }
  if (finished != SQLITE_OK) fail(to.get(), "cannot copy " + source.string());
  // COMMIT ends the read transaction that held the snapshot.
  exec(from.get(), "COMMIT", "cannot read " + source.string());
}

std::int64_t move_file_paths(const std::filesystem::path& file, std::string_view from, std::string_view to) {
  if (from == to) return 0;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    throw DatabaseError("no database file " + file.string(), SQLITE_CANTOPEN);
  }
  Handle handle = open(file, SQLITE_OPEN_READWRITE);
  const std::string what = "cannot update the file paths in " + file.string();
  // Table names are read first, so a path column whose table this file lacks is skipped.
  std::set<std::string> tables;
  {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(handle.get(), "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &raw, nullptr) !=
        SQLITE_OK) {
      fail(handle.get(), what);
    }
    while (sqlite3_step(raw) == SQLITE_ROW) tables.insert(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
    sqlite3_finalize(raw);
  }
  // IMMEDIATE takes the write lock before any UPDATE, so every column changes in one transaction
  // or none does.
  exec(handle.get(), "BEGIN IMMEDIATE", what);
  std::int64_t changed = 0;
  for (const auto& [table, column] : file_path_columns()) {
    if (!tables.contains(std::string(table))) continue;
    // Table and column names come from the schema list, never from outside.
    const std::string name(column);
    // Example: from "/old/" and to "/new/" turn "/old/a.bin" into "/new/" followed by the text
    // from position 6, "/new/a.bin". With an empty from the prefix test matches every value, and
    // the last clause keeps it to values not starting with "/", which get `to` put in front.
    const std::string sql = "UPDATE " + std::string(table) + " SET " + name + " = ?1 || substr(" + name +
                            ", length(?2) + 1) WHERE substr(" + name + ", 1, length(?2)) = ?2 AND (?2 <> '' OR substr(" +
                            name + ", 1, 1) <> '/')";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(handle.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      fail_and_roll_back(handle.get(), what);
    }
    sqlite3_bind_text(raw, 1, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(raw);
    if (rc != SQLITE_DONE) fail_and_roll_back(handle.get(), what, raw);
    sqlite3_finalize(raw);
    changed += sqlite3_changes64(handle.get());
  }
  exec(handle.get(), "COMMIT", what);
  return changed;
}

}  // namespace korvane::db
