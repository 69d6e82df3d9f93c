// What the Strava client and route store tests share: a FakeStrava, a fresh database and
// file store in a temporary directory, a StravaService pointed at the fake, and helpers to
// create users with stored tokens. Coroutines run on a local io_context, without the
// application.
#pragma once

#include "support/db_fixture.hpp"
#include "db/records.hpp"
#include "db/schema.hpp"
#include "storage/file_store.hpp"
#include "strava/strava_client.hpp"
#include "support/fake_strava.hpp"
#include "support/file_text.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace korvane::testing {

class StravaTestEnv {
 public:
  static constexpr const char* kClientId = "client-7";
  static constexpr const char* kClientSecret = "client-secret-value";

  StravaTestEnv()
      : database(db_file.url()), files((dir.path() / "cloud_data" / "strava").string()), strava(settings(), files) {
    db::testing::run_async(db::init_db(database));
  }

  StravaSettings settings() const {
    StravaSettings settings;
    settings.api_base = fake.api_base();
    settings.oauth_base = fake.oauth_base();
    settings.client_id = kClientId;
    settings.client_secret = kClientSecret;
    settings.timeout = std::chrono::seconds(10);
    return settings;
  }

  // A user with a Strava link (when `strava_id` is set) and a token row expiring after
  // `expires_in` (none when `with_token` is false).
  std::string add_user(std::optional<std::int64_t> strava_id, std::chrono::seconds expires_in = std::chrono::hours(1),
                       std::string access_token = "access-old", std::string refresh_token = "refresh-old",
                       bool with_token = true) {
    auto session = database.session();
    db::testing::run_async(session.begin_write());
    db::User user{.strava_id = strava_id};
    db::insert(session, user);
    if (with_token) {
      db::StravaToken token{.user_id = user.id,
                            .access_token = std::move(access_token),
                            .refresh_token = std::move(refresh_token),
                            .expires_at = iso_time::now() + expires_in};
      db::insert(session, token);
    }
    session.commit();
    return user.id;
  }

  template <class T>
  T run(boost::asio::awaitable<T> awaitable) {
    return db::testing::run_async(std::move(awaitable));
  }

  db::Session session() { return database.session(); }

  // The document without member order: file store documents are written with sorted keys.
  static nlohmann::json unordered(const Json& document) { return nlohmann::json::parse(document.dump()); }
  static nlohmann::json stored_document(const std::string& path) {
    return nlohmann::json::parse(read_file_text(path));
  }

  FakeStrava fake;
  TempDir dir;
  db::testing::TempDatabaseFile db_file;
  db::Database database;
  FileStore files;
  StravaService strava;
};

// A test of code that calls Strava: the environment, and the checks such tests share.
class StravaServiceFixture : public ::testing::Test {
 protected:
  // Every failure must carry the documented text.
  template <class Error, class T>
  void expect_failure(boost::asio::awaitable<T> operation, const std::string& message) {
    try {
      env_.run(std::move(operation));
      ADD_FAILURE() << "no failure, expected: " << message;
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }

  std::optional<db::StravaToken> stored_token(const std::string& user_id) {
    auto session = env_.session();
    return db::find<db::StravaToken>(session, user_id);
  }

  StravaTestEnv env_;
  FakeStrava& fake_ = env_.fake;
  StravaService& strava_ = env_.strava;
};

}  // namespace korvane::testing
