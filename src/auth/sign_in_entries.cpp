/*
 * Stores and advances Strava sign-in rows in strava_sign_ins, keyed by the SHA-256 of the OAuth
 * state so the state text itself is never kept. A row is opened pending, or rebuilt from a state
 * that verifies, then gets its code exchanges counted and stored by the callback. It then moves
 * through guarded UPDATEs whose WHERE clauses require status pending plus a given confirming flag
 * or confirmation hash, so a zero row count means another request got there first. The confirming
 * flag is a lock held from claim_confirmation until complete_sign_in or release_confirmation;
 * cancelling, storing a new exchange and refusing all need it clear. Every end status is written
 * through ending(), which wipes athlete and token columns.
 */
#include "auth/sign_in_entries.hpp"

#include "common/crypto.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using db::Changes;

constexpr std::string_view kTable = "strava_sign_ins";

// Maps an end status to the SignInEndedError text; any status other than cancelled or replaced,
// pending and complete included, gives the refused message.
std::string ended_message(std::string_view status) {
  if (status == sign_in_status::kCancelled) return "Sign-in was cancelled in the browser";
  if (status == sign_in_status::kReplaced) return "Sign-in was replaced by a newer request";
  return "Sign-in was refused";
}

// An ended sign-in keeps nothing of the athlete or its tokens.
Changes ending(std::string_view status) {
  // Clearing confirmation_hash and confirming here means no later claim, cancel or completion can
  // match the row; the status comes from the caller's argument.
  Changes changes;
  changes.set("status", status)
      .set("confirmation_hash", std::nullopt)
      .set("confirming", false)
      .set("athlete_id", std::nullopt)
      .set("athlete_name", std::nullopt)
      .set("athlete_avatar_url", std::nullopt)
      .set("athlete_weight_kg", std::nullopt)
      .set("athlete_ftp", std::nullopt)
      .set("access_token", std::nullopt)
      .set("refresh_token", std::nullopt)
      .set("token_expires_at", std::nullopt);
  return changes;
}

// The strict expires_at > now hides expired rows even before prune deletes them; a row expiring
// exactly at now is both unfound and prunable.
std::optional<db::StravaSignIn> find_by_key(db::Session& db, const std::string& key, UtcTime now) {
  return db::select_one<db::StravaSignIn>(db, "WHERE state_key = ? AND expires_at > ?", key, now);
}

}  // namespace

SignInEndedError::SignInEndedError(std::string_view status) : std::runtime_error(ended_message(status)) {}

// Only this hash is stored and looked up, so the same state text always reaches the same row.
std::string sign_in_key(std::string_view state) { return crypto::sha256_hex(state); }

void prune_sign_ins(db::Session& db, UtcTime now) {
  db.execute("DELETE FROM strava_sign_ins WHERE expires_at <= ?", now);
}

void open_sign_in(db::Session& db, const OAuthState& state, std::optional<std::string> requester_address,
                  UtcTime requested_at) {
  // Pruning first keeps expired rows from counting toward the capacity check below.
  prune_sign_ins(db, requested_at);
  // An empty count result counts as zero. With 10000 live rows left after pruning, the request is
  // refused even though it would have replaced one of them.
  if (db.scalar<std::int64_t>("SELECT COUNT(*) FROM strava_sign_ins").value_or(0) >= MAX_STRAVA_SIGN_INS) {
    throw SignInCapacityError();
  }
  // Only a pending row of the same requesting user is replaced. It runs before the insert so the
  // new row, also pending, is not matched.
  db::update(db, kTable, ending(sign_in_status::kReplaced), "request_user_id = ? AND status = ?", state.user_id,
             sign_in_status::kPending);
  db::StravaSignIn row;
  row.state_key = sign_in_key(state.token);
  row.request_user_id = state.user_id;
  row.status = std::string(sign_in_status::kPending);
  row.requester_address = std::move(requester_address);
  row.requested_at = requested_at;
  // The row's expiry is the state's own, so the row lasts exactly as long as the token it was
  // opened for.
  row.expires_at = state.expires_at;
  db::insert(db, row);
}

std::optional<db::StravaSignIn> find_sign_in(db::Session& db, std::string_view state, UtcTime now) {
  // An empty state returns none without hashing or querying.
  if (state.empty()) return std::nullopt;
  return find_by_key(db, sign_in_key(state), now);
}

asio::awaitable<std::optional<db::StravaSignIn>> find_or_rebuild_sign_in(db::Session& db, const TokenSettings& tokens,
                                                                         std::string state, UtcTime now) {
  if (state.empty()) co_return std::nullopt;
  const std::string key = sign_in_key(state);
  if (auto found = find_by_key(db, key, now)) co_return found;
  // A missing row is rebuilt only when the state token verifies; anything that does not verify
  // yields none.
  const auto verified = read_oauth_state(tokens, state);
  if (!verified) co_return std::nullopt;
  // The write transaction begins only on this path and stays open for the caller to commit, also
  // when the second lookup below finds a row.
  co_await db.begin_write();
  // Another request (or process) may have rebuilt it while this one waited.
  if (auto found = find_by_key(db, key, now)) co_return found;
  // The state was issued 15 minutes before it expires; where from is not known.
  open_sign_in(db, *verified, std::nullopt, verified->expires_at - AUTH_RESULT_TTL);
  // Re-reads so the caller gets the row as the database holds it; open_sign_in throws
  // SignInCapacityError rather than inserting when the table is full.
  co_return find_by_key(db, key, now);
}

asio::awaitable<db::StravaSignIn> begin_code_exchange(db::Session& db, const TokenSettings& tokens,
                                                      std::optional<std::string> state, UtcTime now) {
  // The prune runs in its own short transaction, committed before any check, so a callback that
  // then throws still clears expired rows.
  co_await db.begin_write();
  prune_sign_ins(db, now);
  db.commit();  // whatever this callback's fate
  // This second transaction covers the lookup, any rebuild and the counter update; the caller
  // commits it.
  co_await db.begin_write();
  std::optional<db::StravaSignIn> sign_in;
  // A missing state is treated like an empty one: no row, so InvalidOAuthStateError.
  if (state) sign_in = co_await find_or_rebuild_sign_in(db, tokens, *state, now);
  if (!sign_in) throw InvalidOAuthStateError();
  if (sign_in->status != sign_in_status::kPending) throw OAuthStateUsedError();
  // With the limit at 3, stored counts 0, 1 and 2 pass and become 1, 2 and 3; a fourth exchange
  // sees 3 and throws before anything is written.
  if (sign_in->code_exchanges >= MAX_CODE_EXCHANGES) throw TooManyCodeExchangesError();
  ++sign_in->code_exchanges;
  // Writes only that column, so the rest of this in-memory copy cannot overwrite concurrent
  // changes.
  db::update_record(db, *sign_in, {"code_exchanges"});
  co_return std::move(*sign_in);
}

void store_exchange(db::Session& db, const std::string& key, const ExchangedSignIn& exchange) {
  const StravaAthleteLink& athlete = exchange.athlete;
  // The new confirmation_hash makes any earlier code fail claim_confirmation and cancel_sign_in,
  // which both match on the hash.
  Changes changes;
  changes.set("confirmation_hash", exchange.confirmation_hash)
      .set("confirming", false)
      .set("browser_address", exchange.browser_address)
      .set("target_user_id", exchange.target_user_id)
      .set("athlete_id", athlete.strava_id)
      .set("athlete_name", athlete.display_name)
      .set("athlete_avatar_url", athlete.avatar_url)
      .set("athlete_weight_kg", athlete.weight_kg)
      .set("athlete_ftp", athlete.ftp)
      .set("access_token", athlete.access_token)
      .set("refresh_token", athlete.refresh_token)
      .set("token_expires_at", athlete.expires_at);
  // A Connect that holds the earlier code keeps it: its link must not change under it.
  if (db::update(db, kTable, changes, "state_key = ? AND status = ? AND confirming = 0", key,
                 sign_in_status::kPending) == 0) {
    // Zero rows: the sign-in ended, has no row, or a Connect holds the earlier code.
    throw OAuthStateUsedError();
  }
}

std::optional<StravaAthleteLink> exchanged_athlete(const db::StravaSignIn& sign_in) {
  // All four must be present; an ended row has them cleared by ending(), so it yields none as
  // well.
  if (!sign_in.athlete_id || !sign_in.access_token || !sign_in.refresh_token || !sign_in.token_expires_at) {
    return std::nullopt;
  }
  StravaAthleteLink link;
  link.strava_id = *sign_in.athlete_id;
  // Only the name falls back to a default; avatar, weight and FTP stay optional as stored.
  link.display_name = sign_in.athlete_name.value_or(std::string(STRAVA_DEFAULT_NAME));
  link.avatar_url = sign_in.athlete_avatar_url;
  link.weight_kg = sign_in.athlete_weight_kg;
  link.ftp = sign_in.athlete_ftp;
  link.access_token = *sign_in.access_token;
  link.refresh_token = *sign_in.refresh_token;
  link.expires_at = *sign_in.token_expires_at;
  return link;
}

std::string new_confirmation_code() { return crypto::base64url_encode(crypto::random_bytes(32)); }

std::string confirmation_hash(std::string_view code) { return crypto::sha256_hex(code); }

bool confirmation_matches(const db::StravaSignIn& sign_in, std::string_view code) {
  // A row without a stored hash, either before any exchange or after it ended, never matches,
  // whatever code is given.
  if (!sign_in.confirmation_hash) return false;
  // Both sides are 64 hex digits, so the comparison's time tells nothing about the code.
  return crypto::constant_time_equal(confirmation_hash(code), *sign_in.confirmation_hash);
}

// The increment applies even while a Connect holds the code, but the ending update needs
// confirming clear, so a held sign-in is counted yet not refused. With the limit at 3, the first
// two wrong codes return false and the third ends it and returns true.
bool record_wrong_confirmation(db::Session& db, const std::string& key) {
  db::update(db, kTable, Changes().set_sql("wrong_confirmations", "wrong_confirmations + 1"),
             "state_key = ? AND status = ?", key, sign_in_status::kPending);
  return db::update(db, kTable, ending(sign_in_status::kRefused),
                    "state_key = ? AND status = ? AND wrong_confirmations >= ? AND confirming = 0", key,
                    sign_in_status::kPending, MAX_WRONG_CONFIRMATIONS) > 0;
}

// A compare-and-set on confirming: of two concurrent POSTs with the same code, only one updates a
// row; a replaced hash or an ended status also gives false.
bool claim_confirmation(db::Session& db, const std::string& key, const std::string& hash) {
  return db::update(db, kTable, Changes().set("confirming", true),
                    "state_key = ? AND status = ? AND confirmation_hash = ? AND confirming = 0", key,
                    sign_in_status::kPending, hash) > 0;
}

void release_confirmation(db::Session& db, const std::string& key, const std::string& hash) {
  // Matches the hash but not the flag, so it is harmless when the flag is already clear and leaves
  // a code stored since untouched.
  db::update(db, kTable, Changes().set("confirming", false), "state_key = ? AND status = ? AND confirmation_hash = ?",
             key, sign_in_status::kPending, hash);
}

// Requires confirming clear, so Cancel cannot end a sign-in while a Connect is linking it.
bool cancel_sign_in(db::Session& db, const std::string& key, const std::string& hash) {
  return db::update(db, kTable, ending(sign_in_status::kCancelled),
                    "state_key = ? AND status = ? AND confirmation_hash = ? AND confirming = 0", key,
                    sign_in_status::kPending, hash) > 0;
}

void complete_sign_in(db::Session& db, const std::string& key, const Json& session_claims, const Json& session_user) {
  // ending() clears the hash and the flag in the same update that marks it complete, which uses up
  // the code.
  Changes changes = ending(sign_in_status::kComplete);
  changes.set_json("session_claims", session_claims).set_json("session_user", session_user);
  // Requires confirming = 1: only the Connect that claimed can complete, and a second call finds
  // the status complete and throws.
  if (db::update(db, kTable, changes, "state_key = ? AND status = ? AND confirming = 1", key,
                 sign_in_status::kPending) == 0) {
    throw OAuthStateUsedError();
  }
}

Json completed_session_payload(const db::StravaSignIn& sign_in, const TokenSettings& tokens) {
  Json payload = Json::object();
  // Missing claims or user become empty objects; the token is signed afresh from the stored claims
  // on each read.
  payload["token"] = sign_token(sign_in.session_claims.value_or(Json::object()), tokens);
  payload["user"] = sign_in.session_user.value_or(Json::object());
  return payload;
}

void delete_sign_ins_of(db::Session& db, const std::string& user_id) {
  // Covers the account both as the one that asked and as the one signed into.
  db.execute("DELETE FROM strava_sign_ins WHERE request_user_id = ? OR target_user_id = ?", user_id, user_id);
}

}  // namespace korvane
