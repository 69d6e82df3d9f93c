// Strava sign-in and linking: the OAuth state, the in-memory sign-in entries, and linking
// an athlete to an account — or, when the athlete already belongs to another account,
// recovering that account by merging the requesting account into it.
//
// The flow: GET /auth/strava issues a signed state and a pending entry; Strava sends the
// browser to the callback with a code; the callback claims the pending entry, exchanges
// the code, links (or recovers) and completes the entry with a session payload; the client
// polls the result with its bearer token.
//
//  - OAuth state: a token signed like session tokens with claims sub (the requesting
//    user), purpose "strava_oauth_state", nonce (32 hex digits) and exp (now + 15 min). It
//    carries no `ver`, so it never passes as a session token. After a restart a state
//    younger than 15 minutes rebuilds its pending entry.
//  - Entries live 15 minutes from their last write; every endpoint prunes expired ones
//    first. A callback claims its entry before anything awaits: the check that it is
//    pending and the mark happen in one step, so a second callback for the same state is
//    refused ("OAuth state has already been used") instead of running beside the first.
//    A callback that fails puts its entry back to pending, so the browser step can be
//    retried with the same state; only a successful callback completes it.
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
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::chrono::minutes AUTH_RESULT_TTL{15};
inline constexpr std::string_view OAUTH_STATE_PURPOSE = "strava_oauth_state";
inline constexpr std::string_view STRAVA_PROVIDER = "strava";
inline constexpr std::string_view STRAVA_DEFAULT_NAME = "Strava Rider";
// The page the browser shows after a successful callback.
extern const std::string_view STRAVA_CONNECTED_PAGE;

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

// Seconds since the Unix epoch, fractional.
double epoch_seconds(UtcTime time);

// ---- OAuth state --------------------------------------------------------------------------

std::string issue_oauth_state(const TokenSettings& settings, const std::string& user_id);
// The requesting user of a state that verifies, is not expired, has purpose
// "strava_oauth_state" and a text `sub`; else none.
std::optional<std::string> oauth_state_user_id(const TokenSettings& settings, std::string_view state);

// `<oauth_base>/authorize?` and the form-encoded query client_id, response_type=code,
// redirect_uri, approval_prompt=auto, scope, state (in this order; blank as "+").
std::string authorization_url(std::string_view oauth_base, std::string_view client_id,
                              std::string_view redirect_uri, std::string_view scope, std::string_view state);

// ---- Sign-in entries ----------------------------------------------------------------------

struct SignInEntry {
  enum class Status { Pending, InProgress, Complete };
  Status status = Status::Pending;  // InProgress: a callback holds it (pending to pollers)
  std::string request_user_id;
  double expires_at = 0.0;  // epoch seconds
  Json payload;             // when complete: the session payload {token, user}
  std::uint64_t claim = 0;  // the callback holding it while InProgress
};

class SignInClaim;

// The pending and completed sign-ins by state. Not locked: every method runs without
// awaiting, which on the one event-loop thread makes each one atomic.
class SignInEntries {
 public:
  // Removes every entry whose expiry is at or before `now`.
  void prune(double now);
  // Stores a new pending entry for `state`.
  void add_pending(const std::string& state, const std::string& user_id, double now);
  // The entry for a non-empty state; when missing, rebuilt as pending from a valid state
  // token (stored and returned); else null. The pointer is valid until the map changes.
  SignInEntry* find_or_recover(const std::string& state, const TokenSettings& settings, double now);
  // The callback's first step: prune, find or recover the entry, check that it is pending
  // and mark it in progress. InvalidOAuthStateError without an entry (also for a missing
  // or empty state), OAuthStateUsedError when it is not pending.
  SignInClaim claim(const std::optional<std::string>& state, const TokenSettings& settings, double now);
  // Removes every entry the account started (the account is deleted).
  void remove_for_user(const std::string& user_id);

  const SignInEntry* find(const std::string& state) const;
  std::size_t size() const { return entries_.size(); }

 private:
  friend class SignInClaim;
  std::map<std::string, SignInEntry> entries_;
  std::uint64_t next_claim_ = 1;
};

// A callback's hold on its entry. complete() replaces the entry with a complete one; a
// claim destroyed without completing puts the entry back to pending (when it is still
// there and still held by this claim).
class SignInClaim {
 public:
  SignInClaim(SignInEntries& entries, std::string state, std::string request_user_id, std::uint64_t id)
      : entries_(&entries), state_(std::move(state)), request_user_id_(std::move(request_user_id)), id_(id) {}
  SignInClaim(SignInClaim&& other) noexcept
      : entries_(std::exchange(other.entries_, nullptr)),
        state_(std::move(other.state_)),
        request_user_id_(std::move(other.request_user_id_)),
        id_(other.id_) {}
  SignInClaim& operator=(SignInClaim&&) = delete;
  ~SignInClaim();

  const std::string& state() const { return state_; }
  const std::string& request_user_id() const { return request_user_id_; }
  void complete(Json payload, double now);

 private:
  SignInEntries* entries_;  // null once completed or moved from
  std::string state_;
  std::string request_user_id_;
  std::uint64_t id_;
};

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

// Not an aggregate on purpose: GCC 12 destroys an aggregate temporary twice when it is
// built inside a co_await expression.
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

// Links the athlete and commits, recovering the linked account when it is another one:
// fence both accounts, drain the requesting account, merge it into the linked account and
// link in one transaction, release the fences. OAuthUserGoneError when the requesting
// account is gone; RecoveryInProgressError / RecoveryDuringRideError from the fences. On
// any failure the transaction is rolled back and the fences released.
boost::asio::awaitable<SignInOutcome> link_strava_athlete(db::Session& db, LiveAccounts& live,
                                                          std::string request_user_id, StravaAthleteLink link,
                                                          SignInStores stores);

// After a committed recovery: the file clean-up (failures logged as a warning), the cached
// route payloads dropped, and the merged account's connections closed once more (a failure
// there is logged, never raised).
boost::asio::awaitable<void> finish_account_recovery(LiveAccounts& live, AccountConsolidationArtifacts artifacts);

// Removes the user's Strava tokens and Strava provider link and clears users.strava_id;
// the name and avatar stay. Returns the user as stored. Never commits.
boost::asio::awaitable<db::User> unlink_strava(db::Session& db, db::User user);

}  // namespace korvane
