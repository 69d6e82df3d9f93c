// A fresh database (every table) and ride log directory per test, for the ride modules'
// unit tests; records are added in committed transactions of their own.
#pragma once

#include "db/records.hpp"
#include "db/schema.hpp"
#include "storage/ride_store.hpp"
#include "support/db_fixture.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace korvane::testing {

inline UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

class RideDbTest : public ::testing::Test {
 protected:
  RideDbTest() : database_(file_.url()), dir_(fresh_dir()), store_(dir_.string()) {
    db::testing::run_async(db::init_db(database_));
    store_.ensure_dir();
  }
  ~RideDbTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Inserts the records in one committed transaction (their keys are filled in).
  template <class... R>
  void add(R&... records) {
    auto session = database_.session();
    db::testing::run_async([&]() -> boost::asio::awaitable<void> {
      co_await session.begin_write();
      (db::insert(session, records), ...);
      session.commit();
    }());
  }

  db::testing::RawConnection raw() { return db::testing::RawConnection(file_.path()); }
  std::string count(const std::string& table, const std::string& where = "1") {
    return raw().value("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }

  static std::filesystem::path fresh_dir() {
    static std::atomic<int> counter{0};
    auto path = std::filesystem::temp_directory_path() /
                ("korvane_rides_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    return path;
  }

  db::testing::TempDatabaseFile file_;
  db::Database database_;
  std::filesystem::path dir_;
  RideStore store_;
};

}  // namespace korvane::testing
