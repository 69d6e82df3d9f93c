// Test helpers for the database layer: a fresh database file per test, a coroutine runner on
// a local io_context, and direct access through the plain SQLite API (to build old table
// shapes and to inspect files without going through the code under test).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvane::db::testing {

// A unique database path under the temporary directory, removed with its WAL files.
class TempDatabaseFile {
 public:
  TempDatabaseFile() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "korvane_db_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    if (info != nullptr) name += std::string("_") + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / (name + ".db");
    remove_files();
  }
  ~TempDatabaseFile() { remove_files(); }
  TempDatabaseFile(const TempDatabaseFile&) = delete;
  TempDatabaseFile& operator=(const TempDatabaseFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string url() const { return "sqlite:///" + path_.string(); }  // absolute: four slashes

 private:
  void remove_files() {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(path_.string() + suffix, ignored);
    }
  }

  std::filesystem::path path_;
};

// Runs a coroutine to completion on a fresh io_context; rethrows what it threw.
template <class Awaitable>
auto run_async(Awaitable awaitable) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
  io.run();
  return future.get();
}

// A connection through the plain SQLite API, with no pragmas of ours.
class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &handle_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(handle_);
  }
  ~RawConnection() { sqlite3_close(handle_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << (error != nullptr ? error : "?") << " in: " << sql;
      sqlite3_free(error);
    }
  }

  // Every row of a query, each column as text ("NULL" for a null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(handle_) << " in: " << sql;
      return out;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        row.push_back(sqlite3_column_type(statement, i) == SQLITE_NULL ? "NULL" : std::string(text));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return out;
  }

  std::string value(const std::string& sql) {
    auto all = rows(sql);
    if (all.empty() || all.front().empty()) {
      ADD_FAILURE() << "no value from: " << sql;
      return {};
    }
    return all.front().front();
  }

 private:
  sqlite3* handle_ = nullptr;
};

}  // namespace korvane::db::testing
