// The database settings and their checks at load.
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace korvane {
namespace {

class DatabaseSettingsTest : public ::testing::Test {
 protected:
  DatabaseSettingsTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-database-settings-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  ~DatabaseSettingsTest() override { std::filesystem::remove_all(dir_); }
  Settings load(const std::map<std::string, std::string>& env = {}) { return Settings::load(env, dir_); }

  std::filesystem::path dir_;
};

TEST_F(DatabaseSettingsTest, DefaultsAndValues) {
  auto s = load();
  EXPECT_EQ(s.database_pool_size, 10);
  EXPECT_EQ(s.database_connect_timeout_s, 10.0);
  EXPECT_EQ(s.database_statement_timeout_s, 30.0);
  s = load({{"KORVANE_CLOUD_DATABASE_URL", "postgresql://korvane:pw@db.internal:5433/cloud?sslmode=verify-full"},
            {"KORVANE_CLOUD_DATABASE_POOL_SIZE", "25"},
            {"KORVANE_CLOUD_DATABASE_CONNECT_TIMEOUT_S", "2.5"},
            {"KORVANE_CLOUD_DATABASE_STATEMENT_TIMEOUT_S", "0"}});
  EXPECT_EQ(s.database_url, "postgresql://korvane:pw@db.internal:5433/cloud?sslmode=verify-full");
  EXPECT_EQ(s.database_pool_size, 25);
  EXPECT_EQ(s.database_connect_timeout_s, 2.5);
  EXPECT_EQ(s.database_statement_timeout_s, 0.0);  // no limit
}

// Each bad value stops start-up naming its variable; a bad URL shows no password.
TEST_F(DatabaseSettingsTest, BadValuesStopStartUp) {
  struct Case {
    const char* variable;
    std::string value;
  };
  const Case cases[] = {
      {"KORVANE_CLOUD_DATABASE_POOL_SIZE", "0"},
      {"KORVANE_CLOUD_DATABASE_POOL_SIZE", "1001"},
      {"KORVANE_CLOUD_DATABASE_POOL_SIZE", "2.5"},
      {"KORVANE_CLOUD_DATABASE_CONNECT_TIMEOUT_S", "0"},
      {"KORVANE_CLOUD_DATABASE_CONNECT_TIMEOUT_S", "0.0001"},
      {"KORVANE_CLOUD_DATABASE_CONNECT_TIMEOUT_S", "3601"},
      {"KORVANE_CLOUD_DATABASE_CONNECT_TIMEOUT_S", "nan"},
      {"KORVANE_CLOUD_DATABASE_STATEMENT_TIMEOUT_S", "-1"},
      {"KORVANE_CLOUD_DATABASE_STATEMENT_TIMEOUT_S", "0.0004"},
      {"KORVANE_CLOUD_DATABASE_STATEMENT_TIMEOUT_S", "inf"},
      {"KORVANE_CLOUD_DATABASE_URL", "postgresql://korvane:Pw-9f1c@db:99999/cloud"},
      {"KORVANE_CLOUD_DATABASE_URL", "postgresql://korvane:Pw-9f1c@db/cloud?sslmod=require"},
  };
  for (const auto& c : cases) {
    try {
      load({{c.variable, c.value}});
      ADD_FAILURE() << c.variable << "=" << c.value << " was accepted";
    } catch (const SettingsError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(c.variable), std::string::npos) << text;
      EXPECT_EQ(text.find("Pw-9f1c"), std::string::npos) << text;
    }
  }
  // SQLite URLs are left to the database layer, as before.
  EXPECT_EQ(load({{"KORVANE_CLOUD_DATABASE_URL", "sqlite:////var/lib/cloud.db"}}).database_url,
            "sqlite:////var/lib/cloud.db");
}

}  // namespace
}  // namespace korvane
