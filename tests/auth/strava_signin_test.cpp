// Strava sign-in pieces without the wire: the authorization address, OAuth state tokens,
// reading Strava's token answer, the link with its weight and FTP rules, work done inside
// the link's transaction, and linking with a recovery against a scripted live engine.
#include "auth/strava_signin.hpp"

#include "auth/identity.hpp"
#include "auth/live_fake.hpp"
#include "common/crypto.hpp"
#include "common/json_read.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Calls = std::vector<std::string>;
using db::testing::RawConnection;
using db::testing::run_async;
using db::testing::TempDatabaseFile;
using testing::FakeLiveAccounts;

const TokenSettings kTokens{"unit-test-secret", "HS256"};

std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(iso_time::now()).time_since_epoch().count();
}

Json claims_of(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  return json_read::parse(crypto::base64url_decode(token.substr(a + 1, b - a - 1)).value());
}

TEST(AuthorizationUrl, KeysInOrderFormEncoded) {
  EXPECT_EQ(authorization_url("https://www.strava.com/oauth", "123", "http://127.0.0.1:45392/auth/strava/callback",
                              "read,activity:read_all,activity:write,profile:read_all", "abc.def-_x"),
            "https://www.strava.com/oauth/authorize?client_id=123&response_type=code&redirect_uri="
            "http%3A%2F%2F127.0.0.1%3A45392%2Fauth%2Fstrava%2Fcallback&approval_prompt=force&scope="
            "read%2Cactivity%3Aread_all%2Cactivity%3Awrite%2Cprofile%3Aread_all&state=abc.def-_x");
  EXPECT_EQ(authorization_url("http://fake/oauth", "a b", "x", "read write", "s"),
            "http://fake/oauth/authorize?client_id=a+b&response_type=code&redirect_uri=x&approval_prompt=force"
            "&scope=read+write&state=s");
}

TEST(OAuthState, ClaimsInOrderAndNeverASessionToken) {
  const auto issued = issue_oauth_state(kTokens, "user-1");
  const std::string& state = issued.token;
  const Json claims = claims_of(state);
  std::vector<std::string> keys;
  for (const auto& [key, value] : claims.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sub", "purpose", "nonce", "exp"}));
  EXPECT_EQ(claims["sub"], "user-1");
  EXPECT_EQ(claims["purpose"], "strava_oauth_state");
  const std::string nonce = claims["nonce"];
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NEAR(claims["exp"].get<double>(), static_cast<double>(now_seconds() + 900), 2.0);
  EXPECT_EQ(issued.user_id, "user-1");
  EXPECT_EQ(issued.expires_at, UtcTime(std::chrono::seconds(claims["exp"].get<std::int64_t>())));
  EXPECT_NE(claims_of(issue_oauth_state(kTokens, "user-1").token)["nonce"], nonce);

  const auto read = read_oauth_state(kTokens, state);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token, state);
  EXPECT_EQ(read->user_id, "user-1");
  EXPECT_EQ(read->expires_at, issued.expires_at);
  EXPECT_FALSE(decode_bearer_token(kTokens, "Bearer " + state));
  EXPECT_EQ(check_token_subject(state, kTokens).refusal, std::nullopt) << "it verifies...";
  // ...but carries no `ver`, so the user step refuses it (identity_test covers the rest).

  const auto expired = sign_token(
      Json{{"sub", "user-1"}, {"purpose", "strava_oauth_state"}, {"nonce", "n"}, {"exp", now_seconds() - 1}}, kTokens);
  EXPECT_FALSE(read_oauth_state(kTokens, expired));
  EXPECT_FALSE(read_oauth_state(kTokens, sign_token(Json{{"sub", "user-1"}, {"ver", 1}}, kTokens)));
  EXPECT_FALSE(read_oauth_state(kTokens, sign_token(Json{{"sub", 7}, {"purpose", "strava_oauth_state"}}, kTokens)));
  EXPECT_FALSE(read_oauth_state(kTokens, sign_token(Json{{"sub", "u"}, {"purpose", "strava_oauth_state"}}, kTokens)))
      << "a state always expires";
  EXPECT_FALSE(read_oauth_state(TokenSettings{"other-secret", "HS256"}, state));
}

TEST(ReadTokenAnswer, NamesAvatarsWeightAndFtp) {
  const auto answer = [](Json athlete) {
    return Json{{"access_token", "acc"}, {"refresh_token", "ref"}, {"expires_at", 1900000000}, {"athlete", athlete}};
  };
  struct Case {
    Json athlete;
    std::string name;
    std::optional<std::string> avatar;
    std::optional<double> weight;
    std::optional<std::int64_t> ftp;
  };
  const Case cases[] = {
      {{{"id", 1}, {"firstname", "Ada"}, {"lastname", "Lovelace"}, {"profile_medium", "m.jpg"}, {"profile", "p.jpg"},
        {"weight", 61.5}, {"ftp", 250.9}},
       "Ada Lovelace", "m.jpg", 61.5, 250},
      {{{"id", 1}, {"firstname", "Ada"}, {"lastname", ""}, {"profile_medium", ""}, {"profile", "p.jpg"}},
       "Ada", "p.jpg", std::nullopt, std::nullopt},
      {{{"id", 1}, {"lastname", "Lovelace"}, {"weight", 0}, {"ftp", 0}}, "Lovelace", std::nullopt, std::nullopt,
       std::nullopt},
      {{{"id", 1}, {"firstname", nullptr}, {"lastname", nullptr}, {"weight", nullptr}, {"ftp", nullptr}},
       "Strava Rider", std::nullopt, std::nullopt, std::nullopt},
      {{{"id", 1}}, "Strava Rider", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.athlete.dump());
    const auto link = read_token_answer(answer(c.athlete));
    EXPECT_EQ(link.display_name, c.name);
    EXPECT_EQ(link.avatar_url, c.avatar);
    EXPECT_EQ(link.weight_kg, c.weight);
    EXPECT_EQ(link.ftp, c.ftp);
    EXPECT_EQ(link.access_token, "acc");
    EXPECT_EQ(link.refresh_token, "ref");
    EXPECT_EQ(link.expires_at, UtcTime(std::chrono::seconds(1900000000)));
  }
  // Strava ids beyond 2^53 are read exactly.
  EXPECT_EQ(read_token_answer(json_read::parse(
                R"({"access_token":"a","refresh_token":"r","expires_at":1,"athlete":{"id":9007199254740993}})"))
                .strava_id,
            9007199254740993);
  for (const char* incomplete :
       {R"({"refresh_token":"r","expires_at":1,"athlete":{"id":1}})", R"({"access_token":"a","expires_at":1,"athlete":{"id":1}})",
        R"({"access_token":"a","refresh_token":"r","athlete":{"id":1}})",
        R"({"access_token":"a","refresh_token":"r","expires_at":1})",
        R"({"access_token":"a","refresh_token":"r","expires_at":1,"athlete":{"id":"x"}})"}) {
    EXPECT_THROW(read_token_answer(json_read::parse(incomplete)), StravaTokenAnswerError) << incomplete;
  }
}

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() : database_(db_file_.url()) {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() / ("korvane_signin_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    run_async(db::init_db(database_));
  }
  ~LinkTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void exec(const std::string& sql) { RawConnection(db_file_.path()).exec(sql); }
  std::string value(const std::string& sql) { return RawConnection(db_file_.path()).value(sql); }
  std::vector<std::vector<std::string>> rows(const std::string& sql) { return RawConnection(db_file_.path()).rows(sql); }

  static StravaAthleteLink link(std::int64_t id = 4242, std::optional<double> weight = 68.0,
                                std::optional<std::int64_t> ftp = 260) {
    StravaAthleteLink link;
    link.strava_id = id;
    link.display_name = "Ada Lovelace";
    link.avatar_url = "m.jpg";
    link.weight_kg = weight;
    link.ftp = ftp;
    link.access_token = "acc";
    link.refresh_token = "ref";
    link.expires_at = UtcTime(std::chrono::seconds(1900000000));
    return link;
  }
  SignInOutcome run_link(const std::string& user_id, const StravaAthleteLink& athlete,
                         InLinkTransaction in_transaction = {}) {
    return run_async([&]() -> asio::awaitable<SignInOutcome> {
      auto session = database_.session();
      auto outcome = co_await link_strava_athlete(
          session, live_, user_id, athlete,
          SignInStores{(root_ / "data").string(), (root_ / "data" / "strava").string()}, in_transaction);
      EXPECT_FALSE(session.in_write_transaction()) << "committed or rolled back, never left open";
      co_return outcome;
    }());
  }

  fs::path root_;
  TempDatabaseFile db_file_;
  db::Database database_;
  FakeLiveAccounts live_;
};

TEST_F(LinkTest, WeightOnlyOverTheDefaultFtpOnlyWhenNone) {
  struct Case {
    double weight;
    const char* ftp;
    std::optional<double> athlete_weight;
    std::optional<std::int64_t> athlete_ftp;
    std::string stored_weight;
    std::string stored_ftp;
  };
  const Case cases[] = {
      {75.0, "NULL", 68.0, 260, "68.0", "260"},
      {80.0, "200", 68.0, 260, "80.0", "200"},
      {75.0, "NULL", std::nullopt, std::nullopt, "75.0", "NULL"},
      {75.000001, "NULL", 68.0, std::nullopt, "75.000001", "NULL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "user-" + std::to_string(n++);
    SCOPED_TRACE(id);
    exec("INSERT INTO users (id, name, weight_kg, ftp) VALUES ('" + id + "', 'Guest Rider', " +
         std::to_string(c.weight) + ", " + c.ftp + ")");
    const auto outcome = run_link(id, link(5000 + n, c.athlete_weight, c.athlete_ftp));
    EXPECT_FALSE(outcome.recovery);
    EXPECT_EQ(outcome.user.id, id);
    EXPECT_EQ(rows("SELECT weight_kg, ftp, name, avatar_url, strava_id FROM users WHERE id = '" + id + "'"),
              (std::vector<std::vector<std::string>>{
                  {c.stored_weight, c.stored_ftp, "Ada Lovelace", "m.jpg", std::to_string(5000 + n)}}));
  }
  EXPECT_TRUE(live_.calls.empty()) << "linking without a recovery fences nothing";
}

TEST_F(LinkTest, RelinkingRefreshesTheSameRows) {
  exec("INSERT INTO users (id, name, weight_kg) VALUES ('u1', 'Guest Rider', 75.0)");
  run_link("u1", link());
  const auto provider_id = value("SELECT id FROM user_auth_providers");
  auto again = link();
  again.display_name = "Ada King";
  again.access_token = "acc-2";
  const auto outcome = run_link("u1", again);
  EXPECT_FALSE(outcome.recovery);
  EXPECT_EQ(rows("SELECT id, user_id, provider, provider_user_id, display_name FROM user_auth_providers"),
            (std::vector<std::vector<std::string>>{{provider_id, "u1", "strava", "4242", "Ada King"}}));
  EXPECT_EQ(rows("SELECT user_id, access_token, refresh_token FROM strava_tokens"),
            (std::vector<std::vector<std::string>>{{"u1", "acc-2", "ref"}}));
  EXPECT_TRUE(live_.calls.empty());
}

TEST_F(LinkTest, WorkInTheLinksTransactionCommitsWithItOrUndoesIt) {
  exec("INSERT INTO users (id, name, weight_kg) VALUES ('u1', 'Guest Rider', 75.0), "
       "('b-linked', 'Ada', 75.0), ('a-guest', 'Guest Rider', 75.0)");
  exec("INSERT INTO user_auth_providers (id, user_id, provider, provider_user_id) VALUES ('p1', 'b-linked', 'strava', "
       "'5555')");
  std::vector<std::string> seen;
  const auto note = [&](db::Session& db, const db::User& user) {
    seen.push_back(user.id + " " + db.scalar<std::string>("SELECT access_token FROM strava_tokens WHERE user_id = ?",
                                                          user.id).value_or("none"));
    db.execute("INSERT INTO dialog_dismissals (id, dialog_type, app_version, machine_id, user_id, dismissed_at) "
               "VALUES (?, 'x', '1', 'm', ?, '2024-01-01 00:00:00')", "dd-" + user.id, user.id);
  };
  // A link and a recovery: the work sees the account signed in, with its tokens written.
  run_link("u1", link(), note);
  run_link("a-guest", link(5555), note);
  EXPECT_EQ(seen, (std::vector<std::string>{"u1 acc", "b-linked acc"}));
  EXPECT_EQ(rows("SELECT id FROM dialog_dismissals ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"dd-b-linked"}, {"dd-u1"}}));

  // A failure in it undoes the link (and, in a recovery, the merge) and propagates.
  exec("INSERT INTO users (id, name, weight_kg) VALUES ('u2', 'Guest Rider', 75.0), ('c-guest', 'Guest Rider', 75.0)");
  const auto refuse = [](db::Session&, const db::User&) { throw std::runtime_error("refused in the transaction"); };
  EXPECT_THROW(run_link("u2", link(6000), refuse), std::runtime_error);
  EXPECT_THROW(run_link("c-guest", link(5555), refuse), std::runtime_error);
  EXPECT_EQ(value("SELECT COUNT(*) FROM user_auth_providers WHERE provider_user_id = '6000'"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_tokens WHERE user_id = 'u2'"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE id = 'c-guest'"), "1") << "the merge was undone";
  EXPECT_TRUE(live_.revoked.empty()) << "the fences were released";
}

TEST_F(LinkTest, ARequestingAccountThatIsGoneIsRefused) {
  EXPECT_THROW(run_link("nobody", link()), OAuthUserGoneError);
  EXPECT_EQ(value("SELECT COUNT(*) FROM user_auth_providers"), "0");
}

TEST_F(LinkTest, RecoveryFencesDrainsMergesAndReleasesInOrder) {
  exec("INSERT INTO users (id, name, weight_kg, strava_id) VALUES ('b-linked', 'Ada', 75.0, 4242), "
       "('a-guest', 'Guest Rider', 75.0, NULL)");
  exec("INSERT INTO user_auth_providers (id, user_id, provider, provider_user_id) VALUES ('p1', 'b-linked', 'strava', "
       "'4242')");
  exec("INSERT INTO routes (id, name, source, total_distance_m, total_elevation_m, created_by) VALUES "
       "('r1', 'Mine', 'manual', 0, 0, 'a-guest')");
  live_.connections["a-guest"] = {{"a-guest", std::nullopt, std::nullopt}};
  const auto outcome = run_link("a-guest", link());
  ASSERT_TRUE(outcome.recovery);
  EXPECT_EQ(outcome.user.id, "b-linked");
  EXPECT_EQ(outcome.recovery->route_cache_ids_to_invalidate, (std::set<std::string>{"r1"}));
  EXPECT_EQ(live_.calls, (Calls{"revoke a-guest", "revoke b-linked", "close a-guest", "wait a-guest", "close a-guest",
                                "restore a-guest 0", "restore b-linked 0"}));
  EXPECT_TRUE(live_.revoked.empty());
  EXPECT_EQ(rows("SELECT id FROM users"), (std::vector<std::vector<std::string>>{{"b-linked"}}));
  EXPECT_EQ(value("SELECT created_by FROM routes"), "b-linked");
  EXPECT_EQ(value("SELECT access_token FROM strava_tokens WHERE user_id = 'b-linked'"), "acc");
  EXPECT_EQ(value("SELECT weight_kg FROM users"), "68.0");

  live_.calls.clear();
  run_async(finish_account_recovery(live_, *outcome.recovery));
  EXPECT_EQ(live_.calls, (Calls{"invalidate r1", "close a-guest"}));
}

TEST_F(LinkTest, AFailedRecoveryRollsBackAndReleasesTheFences) {
  exec("INSERT INTO users (id, name, weight_kg, strava_id) VALUES ('b-linked', 'Ada', 75.0, 4242), "
       "('a-guest', 'Guest Rider', 75.0, NULL)");
  exec("INSERT INTO user_auth_providers (id, user_id, provider, provider_user_id) VALUES ('p1', 'b-linked', 'strava', "
       "'4242')");
  exec("INSERT INTO routes (id, name, source, total_distance_m, total_elevation_m, created_by) VALUES "
       "('r1', 'Mine', 'manual', 0, 0, 'a-guest')");
  // A row of the source written after the last re-pointing statement (a trigger stands in
  // for a writer that slipped past the fences) is what the invariant check catches.
  exec("CREATE TRIGGER late_writer AFTER UPDATE OF device_identity_initialized ON users BEGIN "
       "INSERT INTO client_sessions (session_id, user_id, machine_id, app_version) VALUES "
       "('late', 'a-guest', 'm', '1'); END");
  exec("INSERT INTO device_installations (installation_id, secret_hash, user_id) VALUES ('i1', 'h', 'a-guest')");
  EXPECT_THROW(run_link("a-guest", link()), AccountConsolidationInvariantError);
  EXPECT_EQ(live_.calls, (Calls{"revoke a-guest", "revoke b-linked", "close a-guest", "wait a-guest", "close a-guest",
                                "restore a-guest 0", "restore b-linked 0"}));
  EXPECT_TRUE(live_.revoked.empty());
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "2");
  EXPECT_EQ(value("SELECT created_by FROM routes"), "a-guest");
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_tokens"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM client_sessions"), "0");
}

TEST_F(LinkTest, ARefusedFenceChangesNothing) {
  exec("INSERT INTO users (id, name, weight_kg, strava_id) VALUES ('b-linked', 'Ada', 75.0, 4242), "
       "('a-guest', 'Guest Rider', 75.0, NULL)");
  exec("INSERT INTO user_auth_providers (id, user_id, provider, provider_user_id) VALUES ('p1', 'b-linked', 'strava', "
       "'4242')");
  live_.riders["b-linked"] = {testing::rider("ride-1", "route-1", "b-linked")};
  EXPECT_THROW(run_link("a-guest", link()), RecoveryDuringRideError);
  EXPECT_EQ(live_.calls, (Calls{"revoke a-guest", "revoke b-linked", "restore a-guest 0", "restore b-linked 1"}));
  EXPECT_EQ(live_.riders["b-linked"].size(), 1u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM users"), "2");
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_tokens"), "0");
}

}  // namespace
}  // namespace korvane
