// Test helpers for the PostgreSQL driver: the throw-away server that scripts/test starts
// (scripts/lib/postgres.sh exports its URL as KORVANE_TEST_POSTGRES_URL) and a schema of
// its own for each test, so test binaries may run at the same time against one database.
// Tests that need the server skip, saying why, when the variable is not set.
#pragma once

#include "db/postgres/connection.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

namespace korvane::db::testing {

inline constexpr const char* kPostgresUrlVariable = "KORVANE_TEST_POSTGRES_URL";

inline std::optional<std::string> postgres_test_url() {
  const char* url = std::getenv(kPostgresUrlVariable);
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

// Skips the calling test when no server is configured (a test binary run by hand).
#define KORVANE_REQUIRE_POSTGRES()                                                                  \
  do {                                                                                              \
    if (!::korvane::db::testing::postgres_test_url()) {                                             \
      GTEST_SKIP() << "KORVANE_TEST_POSTGRES_URL is not set: run scripts/test, or source "         \
                      "scripts/lib/postgres.sh and call postgres_start, to test against PostgreSQL"; \
    }                                                                                               \
  } while (false)

// The connection settings of the test server, with `schema` first on the search path
// (through libpq's "options" keyword) when one is given.
inline postgres::ConnectionSettings postgres_settings(const std::string& schema = {}) {
  std::string url = postgres_test_url().value_or("");
  if (!schema.empty()) url += std::string(url.find('?') == std::string::npos ? "?" : "&") +
                              "options=-c%20search_path%3D" + schema;
  postgres::ConnectionSettings settings;
  settings.url = parse_postgres_url(url);
  settings.connect_timeout = std::chrono::seconds(10);
  settings.statement_timeout = std::chrono::seconds(30);
  return settings;
}

// A schema created for one test and dropped (with everything in it) afterwards.
class PostgresTestSchema {
 public:
  PostgresTestSchema() {
    static std::atomic<int> counter{0};
    name_ = "test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    run_async(statement("CREATE SCHEMA " + name_));
  }
  ~PostgresTestSchema() {
    try {
      run_async(statement("DROP SCHEMA " + name_ + " CASCADE"));
    } catch (const std::exception& error) {
      ADD_FAILURE() << "dropping schema " << name_ << ": " << error.what();
    }
  }
  PostgresTestSchema(const PostgresTestSchema&) = delete;
  PostgresTestSchema& operator=(const PostgresTestSchema&) = delete;

  const std::string& name() const { return name_; }
  // Settings whose connections work in this schema.
  postgres::ConnectionSettings settings() const { return postgres_settings(name_); }

 private:
  static asio::awaitable<void> statement(std::string sql) {
    auto connection = co_await postgres::Connection::connect(postgres_settings());
    co_await connection->run(std::move(sql));
  }

  std::string name_;
};

}  // namespace korvane::db::testing
