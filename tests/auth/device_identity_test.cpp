#include "auth/device_identity.hpp"

#include "common/crypto.hpp"
#include "support/db_fixture.hpp"
#include "db/schema.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace asio = boost::asio;
using db::testing::RawConnection;
using db::testing::run_async;
using db::testing::TempDatabaseFile;

const std::string kSecret(32, 's');
const std::string kOtherSecret(40, 'o');

template <class Error, class F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(NormalizeInstallationId, TrimsAndChecks) {
  const std::string multibyte64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\u00e9";
    return s;
  }();
  EXPECT_EQ(normalize_installation_id(Json("  inst-1 \t")), "inst-1");
  EXPECT_EQ(normalize_installation_id(Json(std::string(64, 'x'))), std::string(64, 'x'));
  EXPECT_EQ(normalize_installation_id(Json(" " + multibyte64 + " ")), multibyte64);
  EXPECT_EQ(normalize_installation_id(Json("Inst")), "Inst");  // case is kept

  const struct {
    Json value;
    const char* message;
  } refused[] = {
      {Json(5), "installation_id must be a string"},
      {Json(nullptr), "installation_id must be a string"},
      {Json(""), "installation_id is required"},
      {Json(" \t\n "), "installation_id is required"},
      {Json(std::string(65, 'x')), "installation_id must be at most 64 characters"},
      {Json(multibyte64 + "x"), "installation_id must be at most 64 characters"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of<InvalidDeviceIdentityError>([&] { normalize_installation_id(c.value); }), c.message)
        << c.value.dump();
  }
}

TEST(HashDeviceSecret, CountsUtf8BytesAndNeverTrims) {
  std::string sixteen_two_byte;
  for (int i = 0; i < 16; ++i) sixteen_two_byte += "\u00fc";
  EXPECT_EQ(hash_device_secret(Json(kSecret)), crypto::sha256_hex(kSecret));
  EXPECT_EQ(hash_device_secret(Json(sixteen_two_byte)), crypto::sha256_hex(sixteen_two_byte));
  EXPECT_EQ(hash_device_secret(Json(std::string(1024, 'k'))).size(), 64u);
  EXPECT_NE(hash_device_secret(Json(" " + kSecret + " ")), hash_device_secret(Json(kSecret)));

  const struct {
    Json value;
    const char* message;
  } refused[] = {
      {Json(12345), "device_secret must be a string"},
      {Json(std::string(31, 's')), "device_secret must be at least 32 bytes"},
      {Json(sixteen_two_byte.substr(2)), "device_secret must be at least 32 bytes"},
      {Json(std::string(1025, 's')), "device_secret must be at most 1024 bytes"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of<InvalidDeviceIdentityError>([&] { hash_device_secret(c.value); }), c.message);
  }
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  DeviceIdentityTest() : database_(file_.url()) { run_async(db::init_db(database_)); }

  DeviceIdentityResult resolve(const std::string& id, const std::string& secret,
                               std::optional<std::string> existing_user = std::nullopt) {
    auto session = database_.session();
    auto result = run_async(resolve_or_create_installation(session, id, secret, std::move(existing_user)));
    session.commit();
    return result;
  }

  db::User add_user(bool initialized) {
    auto session = database_.session();
    run_async(session.begin_write());
    db::User user{.name = "Ann", .device_identity_initialized = initialized};
    db::insert(session, user);
    session.commit();
    return user;
  }

  std::string count(const std::string& table) { return raw().value("SELECT COUNT(*) FROM " + table); }
  RawConnection raw() { return RawConnection(file_.path()); }

  TempDatabaseFile file_;
  db::Database database_;
};

TEST_F(DeviceIdentityTest, NewInstallationGetsAGuestAndLaterCallsFindIt) {
  const auto first = resolve("  inst-1  ", kSecret);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.installation.installation_id, "inst-1");
  EXPECT_EQ(first.installation.secret_hash, crypto::sha256_hex(kSecret));
  EXPECT_EQ(first.user.name, "Guest Rider");
  EXPECT_TRUE(first.user.device_identity_initialized);
  EXPECT_EQ(first.installation.created_at, first.installation.last_seen_at);

  const auto again = resolve("inst-1", kSecret);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.user.id, first.user.id);
  EXPECT_GT(*again.installation.last_seen_at, *first.installation.last_seen_at);
  EXPECT_EQ(again.installation.created_at, first.installation.created_at);
  EXPECT_EQ(count("users"), "1");
  EXPECT_EQ(raw().value("SELECT user_id FROM device_installations WHERE installation_id = 'inst-1'"), first.user.id);
}

TEST_F(DeviceIdentityTest, AWrongSecretFailsAndWritesNothing) {
  resolve("inst-1", kSecret);
  const auto seen = raw().value("SELECT last_seen_at FROM device_installations");
  auto session = database_.session();
  EXPECT_THROW(run_async(resolve_or_create_installation(session, "inst-1", kOtherSecret, std::nullopt)),
               DeviceSecretMismatchError);
  EXPECT_FALSE(session.in_write_transaction());
  EXPECT_EQ(raw().value("SELECT last_seen_at FROM device_installations"), seen);
}

TEST_F(DeviceIdentityTest, AnInvalidIdIsReportedBeforeAnInvalidSecret) {
  auto session = database_.session();
  try {
    run_async(resolve_or_create_installation(session, "  ", "short", std::nullopt));
    ADD_FAILURE() << "accepted";
  } catch (const InvalidDeviceIdentityError& error) {
    EXPECT_STREQ(error.what(), "installation_id is required");
  }
}

TEST_F(DeviceIdentityTest, AnAccountAdoptsOneInstallationOnlyOnce) {
  const auto account = add_user(false);
  const auto adopted = resolve("inst-a", kSecret, account.id);
  EXPECT_TRUE(adopted.created);
  EXPECT_EQ(adopted.user.id, account.id);
  EXPECT_TRUE(adopted.user.device_identity_initialized);
  EXPECT_EQ(raw().value("SELECT device_identity_initialized FROM users WHERE id = '" + account.id + "'"), "1");

  const auto second = resolve("inst-b", kSecret, account.id);
  EXPECT_TRUE(second.created);
  EXPECT_NE(second.user.id, account.id);
  EXPECT_EQ(second.user.name, "Guest Rider");
  EXPECT_EQ(count("users"), "2");
}

TEST_F(DeviceIdentityTest, NoAdoptionForAClaimedAccountOrAnUnknownOne) {
  const auto claimed = add_user(true);
  EXPECT_NE(resolve("inst-a", kSecret, claimed.id).user.id, claimed.id);
  const auto unknown = resolve("inst-b", kSecret, std::string("00000000-0000-4000-8000-000000000000"));
  EXPECT_TRUE(unknown.created);
  EXPECT_EQ(count("users"), "3");
}

TEST_F(DeviceIdentityTest, AnInstallationWhoseUserIsGoneIsAConflict) {
  const auto first = resolve("inst-1", kSecret);
  raw().exec("DELETE FROM users WHERE id = '" + first.user.id + "'");
  auto session = database_.session();
  EXPECT_EQ(error_of<DeviceIdentityError>(
                [&] { run_async(resolve_or_create_installation(session, "inst-1", kSecret, std::nullopt)); }),
            "installation user does not exist");
}

// Two requests register the same new id at once: both look it up before either can write
// (the writer gate is held), the first inserts it, and the second's insertion collides, is
// undone with its guest account, and resolves the winner's row with its own secret.
struct RaceOutcome {
  std::optional<DeviceIdentityResult> winner;
  std::optional<DeviceIdentityResult> loser;
  std::string loser_error;
};

RaceOutcome race(db::Database& database, const std::string& second_secret) {
  RaceOutcome outcome;
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto gate_holder = database.session();
    co_await gate_holder.begin_write();
    int finished = 0;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto session = database.session();
          outcome.winner = co_await resolve_or_create_installation(session, "inst-race", kSecret, std::nullopt);
          session.commit();
          ++finished;
        },
        asio::detached);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto session = database.session();
          try {
            outcome.loser = co_await resolve_or_create_installation(session, "inst-race", second_secret, std::nullopt);
            session.commit();
          } catch (const DeviceIdentityError& error) {
            outcome.loser_error = error.what();
          }
          ++finished;
        },
        asio::detached);
    for (int i = 0; i < 10; ++i) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_EQ(database.writer_gate().waiting(), 2u);  // both looked the id up and now wait to write
    gate_holder.rollback();
    while (finished < 2) co_await asio::post(executor, asio::use_awaitable);
  }());
  return outcome;
}

TEST_F(DeviceIdentityTest, TheLoserOfARaceResolvesTheWinnersRow) {
  const auto outcome = race(database_, kSecret);
  ASSERT_TRUE(outcome.winner && outcome.loser) << outcome.loser_error;
  EXPECT_TRUE(outcome.winner->created);
  EXPECT_FALSE(outcome.loser->created);
  EXPECT_EQ(outcome.loser->user.id, outcome.winner->user.id);
  EXPECT_EQ(count("users"), "1");  // the loser's guest account was undone
  EXPECT_EQ(count("device_installations"), "1");
}

TEST_F(DeviceIdentityTest, TheLoserOfARaceWithAnotherSecretIsRefused) {
  const auto outcome = race(database_, kOtherSecret);
  ASSERT_TRUE(outcome.winner);
  EXPECT_FALSE(outcome.loser);
  EXPECT_EQ(outcome.loser_error, "device secret does not match installation");
  EXPECT_EQ(count("users"), "1");
}

}  // namespace
}  // namespace korvane
