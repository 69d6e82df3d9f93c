// Strava sign-in and linking: the OAuth state, reading Strava's token answer, and linking
// an athlete to an account — or, when the athlete already belongs to another account,
// recovering that account by merging the requesting account into it.
//
// The flow: GET /auth/strava issues a signed state and records a pending sign-in
// (auth/sign_in_entries.hpp); Strava asks the rider (approval_prompt=force) and sends the
// browser to the callback with a code; the callback exchanges the code, keeps the tokens
// on the sign-in and shows a consent page (auth/sign_in_pages.hpp); only the page's
// "Connect" links (or recovers) and completes the sign-in; the client polls the result
// with its bearer token.
//
//  - OAuth state: a token signed like session tokens with claims sub (the requesting
//    user), purpose "strava_oauth_state", nonce (32 hex digits) and exp (now + 15 min). It
//    carries no `ver`, so it never passes as a session token.
//  - Recovery fences both accounts off from live riding (RecoveryFences), drains the
//    requesting account's WebSocket work, merges it into the linked account and links the
//    athlete in one transaction, then releases the fences. Files change only after the
//    commit (finish_account_recovery).
#pragma once

#include "auth/account_consolidation.hpp"
#include "auth/account_fence.hpp"
#include "auth/tokens.hpp"
#include "common/iso_time.hpp"
#include "common/json_text.hpp"
#include "db/database.hpp"
#include "db/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::chrono::minutes AUTH_RESULT_TTL{15};
inline constexpr std::string_view OAUTH_STATE_PURPOSE = "strava_oauth_state";
inline constexpr std::string_view STRAVA_PROVIDER = "strava";
inline constexpr std::string_view STRAVA_DEFAULT_NAME = "Strava Rider";

class InvalidOAuthStateError : public std::runtime_error {
 public:
  InvalidOAuthStateError() : std::runtime_error("Invalid or expired OAuth state") {}
};
class OAuthStateUsedError : public std::runtime_error {
 public:
  OAuthStateUsedError() : std::runtime_error("OAuth state has already been used") {}
};
class OAuthUserGoneError : public std::runtime_error {
 public:
  OAuthUserGoneError() : std::runtime_error("OAuth user is no longer valid") {}
};
class UnknownAuthStateError : public std::runtime_error {
 public:
  UnknownAuthStateError() : std::runtime_error("Unknown auth state") {}
};
class AuthStateOwnerError : public std::runtime_error {
 public:
  AuthStateOwnerError() : std::runtime_error("Auth state belongs to another user") {}
};
// Strava's token answer lacks a member the link needs (a server error).
class StravaTokenAnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- OAuth state --------------------------------------------------------------------------

struct OAuthState {
  std::string token;    // the `state` text
  std::string user_id;  // the requesting user (`sub`)
  UtcTime expires_at;   // `exp`
};

OAuthState issue_oauth_state(const TokenSettings& settings, const std::string& user_id);
// A state that verifies, is not expired, has purpose "strava_oauth_state", a text `sub`
// and an integer `exp`; else none.
std::optional<OAuthState> read_oauth_state(const TokenSettings& settings, std::string_view state);

// `<oauth_base>/authorize?` and the form-encoded query client_id, response_type=code,
// redirect_uri, approval_prompt=force, scope, state (in this order; blank as "+"). Strava
// then asks the rider every time, also one who approved this application before.
std::string authorization_url(std::string_view oauth_base, std::string_view client_id,
                              std::string_view redirect_uri, std::string_view scope, std::string_view state);

// ---- Linking ------------------------------------------------------------------------------

// What the link needs of Strava's token answer.
struct StravaAthleteLink {
  std::int64_t strava_id = 0;
  std::string display_name;               // first and last name, or "Strava Rider"
  std::optional<std::string> avatar_url;  // profile_medium, else profile
  std::optional<double> weight_kg;        // athlete weight, when non-zero
  std::optional<std::int64_t> ftp;        // athlete FTP as an integer, when non-zero
  std::string access_token;
  std::string refresh_token;
  UtcTime expires_at{};
};

// Reads the token answer; StravaTokenAnswerError when the tokens, their expiry or the
// athlete id are missing.
StravaAthleteLink read_token_answer(const Json& answer);

// Links the athlete to `user` (its row in user_auth_providers created when missing) and
// writes the user's strava_id, name and avatar_url; the weight only when the user's is
// exactly 75.0, the FTP only when the user has none. Needs a write transaction.
void upsert_strava_link(db::Session& db, db::User& user, const StravaAthleteLink& link);
// Inserts or updates the user's strava_tokens row. Needs a write transaction.
void store_strava_tokens(db::Session& db, const std::string& user_id, const StravaAthleteLink& link);

// Not an aggregate on purpose (see docs/architecture.md#coroutine-rules).
struct SignInStores {
  SignInStores(std::string storage, std::string strava_storage)
      : storage_dir(std::move(storage)), strava_storage_dir(std::move(strava_storage)) {}
  std::string storage_dir;         // feedback files
  std::string strava_storage_dir;  // sync metadata
};

struct SignInOutcome {
  db::User user;  // the account signed in, as stored
  std::optional<AccountConsolidationArtifacts> recovery;  // set when an account was merged
};

// Runs inside the link's transaction, after the link and the tokens are written and before
// the commit, with the account signed in; what it writes commits with the link, and a
// failure it raises undoes the link.
using InLinkTransaction = std::function<void(db::Session&, const db::User& signed_in)>;

// The account the athlete is linked to, if any.
std::optional<db::User> account_linked_to(db::Session& db, std::int64_t strava_id);

// Links the athlete and commits, recovering the linked account when it is another one:
// fence both accounts, drain the requesting account, merge it into the linked account and
// link in one transaction, release the fences. OAuthUserGoneError when the requesting
// account is gone; RecoveryInProgressError / RecoveryDuringRideError from the fences. On
// any failure the transaction is rolled back and the fences released.
boost::asio::awaitable<SignInOutcome> link_strava_athlete(db::Session& db, LiveAccounts& live,
                                                          std::string request_user_id, StravaAthleteLink link,
                                                          SignInStores stores, InLinkTransaction in_transaction = {});

// After a committed recovery: the file clean-up (failures logged as a warning), the cached
// route payloads dropped, and the merged account's connections closed once more (a failure
// there is logged, never raised).
boost::asio::awaitable<void> finish_account_recovery(LiveAccounts& live, AccountConsolidationArtifacts artifacts);

// Removes the user's Strava tokens and Strava provider link and clears users.strava_id;
// the name and avatar stay. Returns the user as stored. Never commits.
boost::asio::awaitable<db::User> unlink_strava(db::Session& db, db::User user);

}  // namespace korvane
