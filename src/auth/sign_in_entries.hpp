// The Strava sign-ins as stored (table strava_sign_ins), from GET /auth/strava until their
// OAuth state expires. Kept in the database, not in memory, so that the callback, the
// consent and the client's polls may reach different server processes, and so that an
// ended sign-in stays ended across a restart.
//
// A sign-in is "pending" from GET /auth/strava (or from a state token that verifies but
// has no row: it is rebuilt, counting like a new one) until it ends:
//  - "complete": the consent page's Connect linked (or recovered) and kept the session;
//  - "cancelled": the page's Cancel;
//  - "refused": the third wrong confirmation code;
//  - "replaced": the same account asked again (one pending sign-in per account).
// An ended sign-in keeps its row until the state's 15 minutes are over, so the callback,
// the consent and the result refuse it instead of rebuilding it; its Strava tokens and
// athlete are wiped when it ends. A completed one keeps the session token's claims and the
// payload's `user`, never the token itself: the token is signed again when it is read.
//
// The callback exchanges at most three codes per state and keeps the last exchange's
// tokens and athlete with the hash of a new one-time confirmation code (the earlier code
// stops working). The consent's POST must carry that code: compared in constant time,
// held by the first POST that carries it (`confirming`) and used up when the sign-in
// completes; a Connect that fails gives it back.
//
// Functions that write need the caller's write transaction and never commit.
#pragma once

#include "auth/jwt.hpp"
#include "auth/strava_signin.hpp"
#include "common/iso_time.hpp"
#include "db/database.hpp"
#include "db/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::int64_t MAX_STRAVA_SIGN_INS = 10000;  // rows kept at once, all states
inline constexpr std::int64_t MAX_CODE_EXCHANGES = 3;       // per state
inline constexpr std::int64_t MAX_WRONG_CONFIRMATIONS = 3;  // the third ends the sign-in

namespace sign_in_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kReplaced = "replaced";
}  // namespace sign_in_status

// More sign-ins than MAX_STRAVA_SIGN_INS are recorded (503).
class SignInCapacityError : public std::runtime_error {
 public:
  SignInCapacityError() : std::runtime_error("Too many Strava sign-ins in progress; try again later") {}
};
// A fourth code exchange for one state (400).
class TooManyCodeExchangesError : public std::runtime_error {
 public:
  TooManyCodeExchangesError() : std::runtime_error("Too many sign-in attempts for this OAuth state") {}
};
// The result of a sign-in that ended without a session (404): "Sign-in was cancelled in
// the browser", "Sign-in was refused", "Sign-in was replaced by a newer request".
class SignInEndedError : public std::runtime_error {
 public:
  explicit SignInEndedError(std::string_view status);
};
// The consent no longer describes what Connect would do: the athlete was linked to another
// account since the page was shown (a link would now be a recovery, or a recovery of
// another account).
class SignInTargetChangedError : public std::runtime_error {
 public:
  SignInTargetChangedError()
      : std::runtime_error("The Strava athlete's Korvane account changed since the page was shown") {}
};

// The row key of a state: its SHA-256, lower-case hex.
std::string sign_in_key(std::string_view state);

// Removes every sign-in whose state has expired (expires_at at or before `now`).
void prune_sign_ins(db::Session& db, UtcTime now);

// GET /auth/strava: prunes, refuses past MAX_STRAVA_SIGN_INS (SignInCapacityError), ends
// the account's pending sign-in as "replaced" and records a pending one.
void open_sign_in(db::Session& db, const OAuthState& state, std::optional<std::string> requester_address,
                  UtcTime requested_at);

// The sign-in of a state, unless its state has expired; reads only.
std::optional<db::StravaSignIn> find_sign_in(db::Session& db, std::string_view state, UtcTime now);

// The sign-in of a non-empty state; without a row, one rebuilt as pending from a state
// token that verifies (opened like a new one, requested 15 minutes before the token
// expires, from an unknown address). Begins a write transaction only to rebuild (the
// caller commits). None when there is neither.
boost::asio::awaitable<std::optional<db::StravaSignIn>> find_or_rebuild_sign_in(db::Session& db,
                                                                                const TokenSettings& tokens,
                                                                                std::string state, UtcTime now);

// The callback's first step: prune (committed whatever follows), then, in a write
// transaction it begins, find or rebuild the sign-in, check that it is pending
// (InvalidOAuthStateError without one, also for a missing or empty state;
// OAuthStateUsedError when it ended) and below MAX_CODE_EXCHANGES
// (TooManyCodeExchangesError), and count this exchange.
boost::asio::awaitable<db::StravaSignIn> begin_code_exchange(db::Session& db, const TokenSettings& tokens,
                                                             std::optional<std::string> state, UtcTime now);

// What the callback's consent page names, kept with the exchange.
struct ExchangedSignIn {
  StravaAthleteLink athlete;
  std::string target_user_id;  // the requester for a link, the athlete's account for a recovery
  std::string confirmation_hash;
  std::string browser_address;
};
// Keeps the exchange on the sign-in, replacing an earlier one and its code.
// OAuthStateUsedError when the sign-in is no longer pending.
void store_exchange(db::Session& db, const std::string& key, const ExchangedSignIn& exchange);

// The athlete and tokens an exchange kept; none before the callback stored one.
std::optional<StravaAthleteLink> exchanged_athlete(const db::StravaSignIn& sign_in);

// A new one-time confirmation code: 256 random bits, base64url (43 characters).
std::string new_confirmation_code();
std::string confirmation_hash(std::string_view code);  // SHA-256, lower-case hex
// Whether `code` is the sign-in's current code (compared in constant time); false when it
// has none.
bool confirmation_matches(const db::StravaSignIn& sign_in, std::string_view code);

// A wrong code: counted; the MAX_WRONG_CONFIRMATIONS-th ends the sign-in as "refused".
// Returns whether it ended it.
bool record_wrong_confirmation(db::Session& db, const std::string& key);
// Holds the code for a Connect: false when it is held already, was replaced or the sign-in
// ended.
bool claim_confirmation(db::Session& db, const std::string& key, const std::string& hash);
// Gives the code back after a Connect that failed (the sign-in stays pending).
void release_confirmation(db::Session& db, const std::string& key, const std::string& hash);
// Cancel: ends the sign-in as "cancelled"; false when the code is held, was replaced or the
// sign-in ended.
bool cancel_sign_in(db::Session& db, const std::string& key, const std::string& hash);
// Inside the link's transaction: the sign-in becomes complete with the session's claims and
// `user`. OAuthStateUsedError when the Connect no longer holds it.
void complete_sign_in(db::Session& db, const std::string& key, const Json& session_claims,
                      const Json& session_user);

// The session payload of a completed sign-in: its claims signed again, and its `user`.
Json completed_session_payload(const db::StravaSignIn& sign_in, const TokenSettings& tokens);

// Removes the sign-ins an account started or was signed into (the account is deleted).
void delete_sign_ins_of(db::Session& db, const std::string& user_id);

}  // namespace korvane
