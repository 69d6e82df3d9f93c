// The stored Strava sign-ins without the wire: opening one (one pending per account, the
// cap), pruning by expiry, rebuilding from a state token, the code exchange limit, the
// exchange kept with its confirmation, wrong codes, holding and giving back the code,
// cancelling and completing, and what an ended sign-in keeps.
#include "auth/sign_in_entries.hpp"

#include "db/schema.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace asio = boost::asio;
using db::testing::RawConnection;
using db::testing::run_async;
using db::testing::TempDatabaseFile;
using Rows = std::vector<std::vector<std::string>>;

const TokenSettings kTokens{"unit-test-secret", "HS256"};
const UtcTime kNow = UtcTime(std::chrono::seconds(1'900'000'000));

OAuthState state_of(const std::string& token, const std::string& user_id, UtcTime expires = kNow + AUTH_RESULT_TTL) {
  return OAuthState{token, user_id, expires};
}

StravaAthleteLink athlete(std::int64_t id = 4242) {
  StravaAthleteLink link;
  link.strava_id = id;
  link.display_name = "Ada Lovelace";
  link.avatar_url = "m.jpg";
  link.weight_kg = 61.5;
  link.ftp = 250;
  link.access_token = "acc";
  link.refresh_token = "ref";
  link.expires_at = UtcTime(std::chrono::seconds(1'950'000'000));
  return link;
}

class SignInEntriesTest : public ::testing::Test {
 protected:
  SignInEntriesTest() : database_(file_.url()) { run_async(db::init_db(database_)); }

  // Runs `work` in one write transaction and commits.
  template <class Work>
  auto write(Work work) {
    return run_async([&]() -> asio::awaitable<decltype(work(std::declval<db::Session&>()))> {
      auto session = database_.session();
      co_await session.begin_write();
      if constexpr (std::is_void_v<decltype(work(session))>) {
        work(session);
        session.commit();
      } else {
        auto result = work(session);
        session.commit();
        co_return result;
      }
    }());
  }
  std::optional<db::StravaSignIn> find(const std::string& state, UtcTime now = kNow) {
    auto session = database_.session();
    return find_sign_in(session, state, now);
  }
  db::StravaSignIn exchange(std::optional<std::string> state, UtcTime now = kNow) {
    return run_async([&]() -> asio::awaitable<db::StravaSignIn> {
      auto session = database_.session();
      auto sign_in = co_await begin_code_exchange(session, kTokens, state, now);
      session.commit();
      co_return sign_in;
    }());
  }
  Rows rows(const std::string& sql) { return RawConnection(file_.path()).rows(sql); }
  std::string value(const std::string& sql) { return RawConnection(file_.path()).value(sql); }
  void open(const std::string& state, const std::string& user_id, UtcTime now = kNow) {
    write([&](db::Session& db) { open_sign_in(db, state_of(state, user_id, now + AUTH_RESULT_TTL), "10.0.0.1", now); });
  }
  std::string column(const std::string& state, const std::string& name) {
    return value("SELECT " + name + " FROM strava_sign_ins WHERE state_key = '" + sign_in_key(state) + "'");
  }

  TempDatabaseFile file_;
  db::Database database_;
};

TEST_F(SignInEntriesTest, OpeningRecordsAPendingSignInAndReplacesTheAccountsEarlierOne) {
  open("s1", "user-1");
  const auto s1 = find("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->state_key, sign_in_key("s1"));
  EXPECT_EQ(s1->state_key.size(), 64u) << "the state itself is not stored";
  EXPECT_EQ(s1->request_user_id, "user-1");
  EXPECT_EQ(s1->status, "pending");
  EXPECT_EQ(s1->requester_address, "10.0.0.1");
  EXPECT_EQ(s1->requested_at, kNow);
  EXPECT_EQ(s1->expires_at, kNow + AUTH_RESULT_TTL);
  EXPECT_FALSE(find("other"));
  EXPECT_FALSE(find(""));

  open("s2", "user-2");
  open("s3", "user-1");  // the same account asks again
  EXPECT_EQ(rows("SELECT request_user_id, status FROM strava_sign_ins ORDER BY request_user_id, status"),
            (Rows{{"user-1", "pending"}, {"user-1", "replaced"}, {"user-2", "pending"}}));
  EXPECT_EQ(find("s1")->status, "replaced");
  EXPECT_EQ(find("s3")->status, "pending");
}

TEST_F(SignInEntriesTest, ExpiredSignInsAreInvisibleAndPrunedThroughTheExpiryIndex) {
  open("old", "user-1", kNow - std::chrono::minutes(20));  // expired 5 minutes ago
  open("edge", "user-2", kNow - AUTH_RESULT_TTL);           // expires now
  open("young", "user-3", kNow - std::chrono::minutes(14));
  EXPECT_FALSE(find("old"));
  EXPECT_FALSE(find("edge")) << "expiry at or before now";
  EXPECT_TRUE(find("young"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_sign_ins"), "3") << "reading removes nothing";
  write([&](db::Session& db) { prune_sign_ins(db, kNow); });
  EXPECT_EQ(rows("SELECT request_user_id FROM strava_sign_ins"), (Rows{{"user-3"}}));
  const auto plan = rows("EXPLAIN QUERY PLAN DELETE FROM strava_sign_ins WHERE expires_at <= '2030-01-01'");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan.back().back().find("ix_strava_sign_ins_expires_at"), std::string::npos) << plan.back().back();
}

TEST_F(SignInEntriesTest, TheCapCountsEveryRecordedSignInAndExpiredOnesMakeRoom) {
  RawConnection raw(file_.path());
  raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(MAX_STRAVA_SIGN_INS - 1) +
           ") INSERT INTO strava_sign_ins (state_key, request_user_id, status, requested_at, expires_at) "
           "SELECT 'k' || i, 'u' || i, CASE WHEN i % 2 = 0 THEN 'complete' ELSE 'pending' END, "
           "'2030-03-17 17:46:40.000000', '2030-03-17 18:01:40.000000' FROM n");
  open("last", "user-x");  // the 10 000th
  EXPECT_THROW(open("one-more", "user-y"), SignInCapacityError);
  EXPECT_FALSE(find("one-more")) << "nothing was written";
  EXPECT_EQ(find("last")->status, "pending");
  // Once the others' states expire, there is room again.
  open("later", "user-y", kNow + std::chrono::minutes(16));
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_sign_ins"), "1");
}

TEST_F(SignInEntriesTest, AStateWithoutARowIsRebuiltOnlyWhenItsTokenVerifies) {
  const auto issued = issue_oauth_state(kTokens, "user-3");
  const auto now = iso_time::now();
  const auto rebuilt = run_async([&]() -> asio::awaitable<std::optional<db::StravaSignIn>> {
    auto session = database_.session();
    auto found = co_await find_or_rebuild_sign_in(session, kTokens, issued.token, now);
    session.commit();
    co_return found;
  }());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->request_user_id, "user-3");
  EXPECT_EQ(rebuilt->status, "pending");
  EXPECT_EQ(rebuilt->expires_at, issued.expires_at) << "it dies with its state";
  EXPECT_EQ(rebuilt->requested_at, issued.expires_at - AUTH_RESULT_TTL);
  EXPECT_FALSE(rebuilt->requester_address);

  for (const std::string& refused : {std::string(""), std::string("garbage"),
                                    sign_token(Json{{"sub", "u"}, {"ver", 1}}, kTokens),
                                    issue_oauth_state(TokenSettings{"other-secret", "HS256"}, "u").token}) {
    const auto none = run_async([&]() -> asio::awaitable<std::optional<db::StravaSignIn>> {
      auto session = database_.session();
      co_return co_await find_or_rebuild_sign_in(session, kTokens, refused, now);
    }());
    EXPECT_FALSE(none) << refused;
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_sign_ins"), "1");
}

TEST_F(SignInEntriesTest, TheCallbackExchangesAtMostThreeCodesOfAPendingSignIn) {
  open("s1", "user-1");
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(exchange(std::string("s1")).code_exchanges, n);
  EXPECT_THROW(exchange(std::string("s1")), TooManyCodeExchangesError);
  EXPECT_EQ(column("s1", "code_exchanges"), "3");
  EXPECT_THROW(exchange(std::nullopt), InvalidOAuthStateError);
  EXPECT_THROW(exchange(std::string("")), InvalidOAuthStateError);
  EXPECT_THROW(exchange(std::string("unknown")), InvalidOAuthStateError);

  open("s2", "user-1");  // replaces s1
  EXPECT_THROW(exchange(std::string("s1")), OAuthStateUsedError);
  EXPECT_EQ(exchange(std::string("s2")).code_exchanges, 1);
  // Expired states are pruned by the callback and refused.
  EXPECT_THROW(exchange(std::string("s2"), kNow + AUTH_RESULT_TTL), InvalidOAuthStateError);
  EXPECT_EQ(value("SELECT COUNT(*) FROM strava_sign_ins"), "0");
}

TEST_F(SignInEntriesTest, TheExchangeIsKeptWithTheHashOfANewCode) {
  open("s1", "user-1");
  const std::string code = new_confirmation_code();
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(new_confirmation_code(), code);
  EXPECT_FALSE(exchanged_athlete(*find("s1"))) << "nothing exchanged yet";
  EXPECT_FALSE(confirmation_matches(*find("s1"), code));

  const std::string key = sign_in_key("s1");
  write([&](db::Session& db) {
    store_exchange(db, key, ExchangedSignIn{athlete(), "user-1", confirmation_hash(code), "10.0.0.2"});
  });
  const auto stored = find("s1");
  EXPECT_EQ(stored->confirmation_hash, confirmation_hash(code));
  EXPECT_EQ(stored->confirmation_hash->size(), 64u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM strava_sign_ins WHERE confirmation_hash = '" + code + "'"), (Rows{{"0"}}))
      << "the code itself is not stored";
  EXPECT_EQ(stored->browser_address, "10.0.0.2");
  EXPECT_EQ(stored->target_user_id, "user-1");
  const auto kept = exchanged_athlete(*stored);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->strava_id, 4242);
  EXPECT_EQ(kept->display_name, "Ada Lovelace");
  EXPECT_EQ(kept->avatar_url, "m.jpg");
  EXPECT_EQ(kept->weight_kg, 61.5);
  EXPECT_EQ(kept->ftp, 250);
  EXPECT_EQ(kept->access_token, "acc");
  EXPECT_EQ(kept->refresh_token, "ref");
  EXPECT_EQ(kept->expires_at, athlete().expires_at);
  EXPECT_TRUE(confirmation_matches(*stored, code));
  EXPECT_FALSE(confirmation_matches(*stored, code + "x"));
  EXPECT_FALSE(confirmation_matches(*stored, ""));

  // A later exchange replaces the code; the earlier one no longer matches.
  const std::string second = new_confirmation_code();
  write([&](db::Session& db) {
    store_exchange(db, key, ExchangedSignIn{athlete(77), "user-9", confirmation_hash(second), "10.0.0.3"});
  });
  EXPECT_FALSE(confirmation_matches(*find("s1"), code));
  EXPECT_TRUE(confirmation_matches(*find("s1"), second));
  EXPECT_EQ(find("s1")->athlete_id, 77);
  // Not onto an ended sign-in.
  open("s2", "user-1");
  EXPECT_THROW(write([&](db::Session& db) {
                 store_exchange(db, key, ExchangedSignIn{athlete(), "user-1", confirmation_hash(code), "x"});
               }),
               OAuthStateUsedError);
}

TEST_F(SignInEntriesTest, WrongCodesAreCountedAndTheThirdRefusesAndWipes) {
  open("s1", "user-1");
  const std::string key = sign_in_key("s1");
  const std::string code = new_confirmation_code();
  write([&](db::Session& db) {
    store_exchange(db, key, ExchangedSignIn{athlete(), "user-1", confirmation_hash(code), "10.0.0.2"});
  });
  EXPECT_FALSE(write([&](db::Session& db) { return record_wrong_confirmation(db, key); }));
  EXPECT_FALSE(write([&](db::Session& db) { return record_wrong_confirmation(db, key); }));
  EXPECT_EQ(find("s1")->status, "pending");
  EXPECT_TRUE(confirmation_matches(*find("s1"), code)) << "wrong codes leave the right one valid";
  EXPECT_TRUE(write([&](db::Session& db) { return record_wrong_confirmation(db, key); }));
  const auto refused = find("s1");
  EXPECT_EQ(refused->status, "refused");
  EXPECT_EQ(refused->wrong_confirmations, 3);
  EXPECT_FALSE(refused->confirmation_hash);
  EXPECT_FALSE(exchanged_athlete(*refused)) << "the athlete and its tokens are wiped";
  EXPECT_EQ(rows("SELECT access_token, refresh_token, athlete_id, athlete_name FROM strava_sign_ins"),
            (Rows{{"NULL", "NULL", "NULL", "NULL"}}));
  EXPECT_FALSE(write([&](db::Session& db) { return record_wrong_confirmation(db, key); }));
}

TEST_F(SignInEntriesTest, TheCodeIsHeldByOneConnectAndGivenBackOrUsedUp) {
  open("s1", "user-1");
  const std::string key = sign_in_key("s1");
  const std::string code = new_confirmation_code();
  const std::string hash = confirmation_hash(code);
  write([&](db::Session& db) { store_exchange(db, key, ExchangedSignIn{athlete(), "user-1", hash, "10.0.0.2"}); });

  EXPECT_FALSE(write([&](db::Session& db) { return claim_confirmation(db, key, confirmation_hash("other")); }));
  EXPECT_TRUE(write([&](db::Session& db) { return claim_confirmation(db, key, hash); }));
  EXPECT_FALSE(write([&](db::Session& db) { return claim_confirmation(db, key, hash); })) << "held";
  EXPECT_FALSE(write([&](db::Session& db) { return cancel_sign_in(db, key, hash); })) << "held";
  EXPECT_THROW(write([&](db::Session& db) {
                 store_exchange(db, key, ExchangedSignIn{athlete(77), "user-1", confirmation_hash("new"), "x"});
               }),
               OAuthStateUsedError)
      << "a held code's exchange does not change under its Connect";
  write([&](db::Session& db) { release_confirmation(db, key, hash); });
  EXPECT_TRUE(write([&](db::Session& db) { return claim_confirmation(db, key, hash); })) << "given back";

  const Json claims = {{"sub", "user-1"}, {"name", "Ada"}, {"ver", 1}, {"exp", 1'950'000'000}, {"state", "s1"}};
  const Json user = {{"id", "user-1"}, {"name", "Ada"}};
  write([&](db::Session& db) { complete_sign_in(db, key, claims, user); });
  const auto done = find("s1");
  EXPECT_EQ(done->status, "complete");
  EXPECT_FALSE(done->confirming);
  EXPECT_FALSE(done->confirmation_hash) << "the code is used up";
  EXPECT_FALSE(exchanged_athlete(*done)) << "the tokens went to strava_tokens, not kept here";
  EXPECT_EQ(done->session_claims, claims);
  const auto payload = completed_session_payload(*done, kTokens);
  EXPECT_EQ(payload["token"], sign_token(claims, kTokens));
  EXPECT_EQ(payload["user"], user);
  EXPECT_EQ(completed_session_payload(*find("s1"), kTokens), payload) << "the same token every time";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM strava_sign_ins WHERE session_claims LIKE '%" +
                 payload["token"].get<std::string>() + "%'"),
            (Rows{{"0"}}))
      << "the token itself is not stored";
  EXPECT_THROW(write([&](db::Session& db) { complete_sign_in(db, key, claims, user); }), OAuthStateUsedError);
  EXPECT_FALSE(write([&](db::Session& db) { return claim_confirmation(db, key, hash); }));
}

TEST_F(SignInEntriesTest, CancelEndsAndOnlyACompletionThatHoldsTheCodeCompletes) {
  open("s1", "user-1");
  const std::string key = sign_in_key("s1");
  const std::string hash = confirmation_hash("code");
  write([&](db::Session& db) { store_exchange(db, key, ExchangedSignIn{athlete(), "user-1", hash, "10.0.0.2"}); });
  EXPECT_THROW(write([&](db::Session& db) { complete_sign_in(db, key, Json::object(), Json::object()); }),
               OAuthStateUsedError)
      << "not held";
  EXPECT_FALSE(write([&](db::Session& db) { return cancel_sign_in(db, key, confirmation_hash("wrong")); }));
  EXPECT_TRUE(write([&](db::Session& db) { return cancel_sign_in(db, key, hash); }));
  const auto cancelled = find("s1");
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_FALSE(exchanged_athlete(*cancelled));
  EXPECT_FALSE(write([&](db::Session& db) { return cancel_sign_in(db, key, hash); }));
  EXPECT_STREQ(SignInEndedError("cancelled").what(), "Sign-in was cancelled in the browser");
  EXPECT_STREQ(SignInEndedError("refused").what(), "Sign-in was refused");
  EXPECT_STREQ(SignInEndedError("replaced").what(), "Sign-in was replaced by a newer request");
}

TEST_F(SignInEntriesTest, AnAccountsSignInsGoWithIt) {
  open("asked", "user-1");
  open("other", "user-2");
  open("recovering", "user-3");
  write([&](db::Session& db) {
    store_exchange(db, sign_in_key("recovering"), ExchangedSignIn{athlete(), "user-1", confirmation_hash("c"), "x"});
  });
  write([&](db::Session& db) { delete_sign_ins_of(db, "user-1"); });
  EXPECT_EQ(rows("SELECT request_user_id FROM strava_sign_ins"), (Rows{{"user-2"}}));
}

}  // namespace
}  // namespace korvane
