/*
 * Implements Strava sign-in: it issues and reads signed OAuth states, builds the authorize URL,
 * turns Strava's token answer into a StravaAthleteLink, and links that athlete to an account.
 * read_token_answer feeds link_strava_athlete. That function either links inside one write
 * transaction, or, when the athlete belongs to another account, fences both accounts, merges the
 * requesting one into it and links there. finish_account_recovery then does the file and
 * connection work after that commit. upsert_strava_link and store_strava_tokens need a write
 * transaction already open, and unlink_strava opens one but leaves the commit to its caller.
 */
#include "auth/strava_signin.hpp"

#include "common/crypto.hpp"
#include "common/json_members.hpp"
#include "common/log.hpp"
#include "common/url_encoding.hpp"

#include <cmath>
#include <map>

namespace korvane {
namespace {

namespace asio = boost::asio;
const log::Logger kLog("cloud.auth.strava");

using json_member::Absent;

// A member that is a non-empty text.
std::optional<std::string> text_member(const Json& object, std::string_view name) {
  return json_member::text(object, name, Absent::Blank);
}

// A finite, non-zero number.
std::optional<double> nonzero_number(const Json& object, std::string_view name) {
  const auto number = json_member::number(object, name, Absent::MissingOrNull);
  // Infinite, NaN and zero values all count as absent, so an athlete weight of 0 leaves the
  // account's weight as it is.
  if (!number || !std::isfinite(*number) || *number == 0.0) return std::nullopt;
  return number;
}

std::optional<std::int64_t> integer_member(const Json& object, std::string_view name) {
  return json_member::integer(object, name, Absent::MissingOrNull);
}

std::string display_name(const Json& athlete) {
  std::string name;
  // Joins the parts present with one space: a first name "A" alone gives "A", and first "A" with
  // last "B" gives "A B".
  for (const std::string_view part : {"firstname", "lastname"}) {
    if (auto text = text_member(athlete, part)) {
      if (!name.empty()) name += ' ';
      name += *text;
    }
  }
  return name.empty() ? std::string(STRAVA_DEFAULT_NAME) : name;
}

std::string cleanup_failures_text(const std::map<std::string, std::string>& failures) {
  Json object = Json::object();
  // std::map iterates in key order, so the logged object lists the failing paths sorted.
  for (const auto& [path, error] : failures) object[path] = error;
  return json_text::http(object);
}

}  // namespace

// ---- OAuth state --------------------------------------------------------------------------

OAuthState issue_oauth_state(const TokenSettings& settings, const std::string& user_id) {
  // Floored to whole seconds, so the `exp` claim and the returned expires_at describe the same
  // instant.
  const auto expires = std::chrono::floor<std::chrono::seconds>(iso_time::now() + AUTH_RESULT_TTL);
  Json claims = Json::object();
  claims["sub"] = user_id;
  claims["purpose"] = OAUTH_STATE_PURPOSE;
  // A fresh random nonce makes two states for the same user in the same second differ.
  claims["nonce"] = crypto::uuid4_hex();
  claims["exp"] = expires.time_since_epoch().count();
  return OAuthState{sign_token(claims, settings), user_id, expires};
}

std::optional<OAuthState> read_oauth_state(const TokenSettings& settings, std::string_view state) {
  const auto claims = verify_token(state, settings);
  if (!claims) return std::nullopt;
  // A token signed with the same settings but with another purpose, or with none as in a session
  // token, is rejected here.
  if (json_member::text(*claims, "purpose", Absent::MissingOrNull) != OAUTH_STATE_PURPOSE) return std::nullopt;
  const auto sub = json_member::text(*claims, "sub", Absent::MissingOrNull);
  const auto exp = integer_member(*claims, "exp");
  if (!sub || !exp) return std::nullopt;
  // The state text itself is kept as the token, so the result carries exactly what the client sent
  // back.
  return OAuthState{std::string(state), *sub, UtcTime(std::chrono::seconds(*exp))};
}

std::string authorization_url(std::string_view oauth_base, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view scope, std::string_view state) {
  return std::string(oauth_base) + "/authorize?" +
         url::encode_form({{"client_id", std::string(client_id)},
                           {"response_type", "code"},
                           {"redirect_uri", std::string(redirect_uri)},
                           {"approval_prompt", "force"},
                           {"scope", std::string(scope)},
                           {"state", std::string(state)}});
}

// ---- Linking ------------------------------------------------------------------------------

StravaAthleteLink read_token_answer(const Json& answer) {
  StravaAthleteLink link;
  const auto access = text_member(answer, "access_token");
  const auto refresh = text_member(answer, "refresh_token");
  const auto expires = integer_member(answer, "expires_at");
  const Json* athlete = json_member::find(answer, "athlete", Absent::MissingOrNull);
  const auto id = athlete != nullptr ? integer_member(*athlete, "id") : std::nullopt;
  // All four are checked before any field is set, so an incomplete answer never yields a
  // half-filled link.
  if (!access || !refresh || !expires || !id) throw StravaTokenAnswerError("Strava token answer is incomplete");
  link.strava_id = *id;
  link.display_name = display_name(*athlete);
  link.avatar_url = text_member(*athlete, "profile_medium");
  // profile is used only when profile_medium is missing or blank.
  if (!link.avatar_url) link.avatar_url = text_member(*athlete, "profile");
  link.weight_kg = nonzero_number(*athlete, "weight");
  // The bound keeps the value below the int64 maximum (about 9.22e18), so the cast is defined; a
  // fractional FTP such as 250.7 is truncated to 250.
  if (const auto ftp = nonzero_number(*athlete, "ftp"); ftp && std::fabs(*ftp) < 9.2e18) {
    link.ftp = static_cast<std::int64_t>(*ftp);
  }
  link.access_token = *access;
  link.refresh_token = *refresh;
  link.expires_at = UtcTime(std::chrono::seconds(*expires));
  return link;
}

void upsert_strava_link(db::Session& db, db::User& user, const StravaAthleteLink& link) {
  const std::string strava_id = std::to_string(link.strava_id);
  // When a user has several Strava rows, the one with the lowest rowid is the one updated.
  auto provider = db::select_one<db::UserAuthProvider>(
      db, "WHERE user_id = ? AND provider = ? ORDER BY rowid LIMIT 1", user.id, STRAVA_PROVIDER);
  if (provider) {
    provider->provider_user_id = strava_id;
    provider->display_name = link.display_name;
    provider->avatar_url = link.avatar_url;
    // Only these three columns are written; the row's other columns keep their stored values.
    db::update_record(db, *provider, {"provider_user_id", "display_name", "avatar_url"});
  } else {
    db::UserAuthProvider row{.user_id = user.id,
                             .provider = std::string(STRAVA_PROVIDER),
                             .provider_user_id = strava_id,
                             .display_name = link.display_name,
                             .avatar_url = link.avatar_url};
    db::insert(db, row);
  }
  // The caller's user object is changed in place, so it reflects what was written.
  user.strava_id = link.strava_id;
  user.name = link.display_name;
  user.avatar_url = link.avatar_url;
  // An account whose weight still has the default takes Strava's; one the user set keeps it.
  if (link.weight_kg && user.weight_kg == 75.0) user.weight_kg = *link.weight_kg;
  // An FTP the account already has is kept even when Strava reports another.
  if (link.ftp && !user.ftp) user.ftp = link.ftp;
  db::update_record(db, user, {"strava_id", "name", "avatar_url", "weight_kg", "ftp"});
}

void store_strava_tokens(db::Session& db, const std::string& user_id, const StravaAthleteLink& link) {
  db::StravaToken token{.user_id = user_id,
                        .access_token = link.access_token,
                        .refresh_token = link.refresh_token,
                        .expires_at = link.expires_at};
  // The row is looked up by user_id, so a relink overwrites the tokens found there instead of
  // adding a row.
  if (db::find<db::StravaToken>(db, user_id)) {
    db::update_record(db, token, {"access_token", "refresh_token", "expires_at"});
  } else {
    db::insert(db, token);
  }
}

namespace {

// The user row read inside the write transaction, so the link works on what is stored now.
db::User linked_user(db::Session& db, const std::string& user_id) {
  auto user = db::find<db::User>(db, user_id);
  // The user can be deleted between the caller's first check and the write transaction; raising
  // here, inside the transaction, gets that case rolled back.
  if (!user) throw OAuthUserGoneError();
  return std::move(*user);
}

// Rolls back after a failure whose own error is the one to report.
void rollback_after_failure(db::Session& db) noexcept {
  try {
    db.rollback();
  } catch (...) {
    kLog.exception("Rollback after a failed Strava link failed");
  }
}

}  // namespace

std::optional<db::User> account_linked_to(db::Session& db, std::int64_t strava_id) {
  const auto provider = db::select_one<db::UserAuthProvider>(
      db, "WHERE provider = ? AND provider_user_id = ? ORDER BY rowid LIMIT 1", STRAVA_PROVIDER,
      std::to_string(strava_id));
  if (!provider) return std::nullopt;
  // A provider row whose user no longer exists gives none, the same as having no row.
  return db::find<db::User>(db, provider->user_id);
}

asio::awaitable<SignInOutcome> link_strava_athlete(db::Session& db, LiveAccounts& live, std::string request_user_id,
                                                   StravaAthleteLink link, SignInStores stores,
                                                   InLinkTransaction in_transaction) {
  // Checked before fences or a transaction, so a vanished requester fails without taking either.
  if (!db::find<db::User>(db, request_user_id)) throw OAuthUserGoneError();
  // Read outside the write transaction; it only chooses the path, and each path re-reads the user
  // it links once inside the transaction.
  const auto linked = account_linked_to(db, link.strava_id);
  SignInOutcome outcome;

  // The athlete has no account yet, or the requester already owns it: a plain link with no merge.
  if (!linked || linked->id == request_user_id) {
    co_await db.begin_write();
    try {
      outcome.user = linked_user(db, request_user_id);
      upsert_strava_link(db, outcome.user, link);
      store_strava_tokens(db, outcome.user.id, link);
      if (in_transaction) in_transaction(db, outcome.user);
      db.commit();
    } catch (...) {
      // Rolled back here, so the caller's next unit of work on this session starts clean.
      rollback_after_failure(db);
      throw;
    }
    // recovery stays empty on this path.
    co_return outcome;
  }

  // Built without a braced list: GCC 12 cannot keep an initializer list's array across a
  // co_await of the same expression.
  std::vector<std::string> accounts;
  accounts.push_back(request_user_id);
  accounts.push_back(linked->id);
  // Both accounts are fenced before any draining or writing, so neither can start live work while
  // they are merged.
  RecoveryFences fences(live);
  co_await fences.take(std::move(accounts));
  // co_await cannot appear inside a catch handler, so the failure is stored and rethrown only
  // after the fences are released.
  std::exception_ptr failure;
  try {
    // Only the requesting account is drained, because it is the one merged away.
    co_await drain_user_connections(live, request_user_id);
    co_await db.begin_write();
    outcome.recovery = co_await consolidate_user_accounts(db, request_user_id, linked->id, stores.storage_dir,
                                                          stores.strava_storage_dir);
    // The surviving account is the one already linked to the athlete, read again after the merge
    // has moved rows into it.
    outcome.user = linked_user(db, linked->id);
    upsert_strava_link(db, outcome.user, link);
    store_strava_tokens(db, outcome.user.id, link);
    if (in_transaction) in_transaction(db, outcome.user);
    db.commit();
  } catch (...) {
    failure = std::current_exception();
    rollback_after_failure(db);
  }
  // Reached on success and on failure alike, after either the commit or the rollback.
  co_await release_recovery_fences(fences);
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

asio::awaitable<void> finish_account_recovery(LiveAccounts& live, AccountConsolidationArtifacts artifacts) {
  // Cleanup failures are only logged, so the route invalidation and the connection closing still
  // run.
  const auto cleanup = execute_account_consolidation_cleanup(artifacts);
  if (!cleanup.failures.empty()) {
    kLog.warning("Account consolidation file cleanup had failures: %s", cleanup_failures_text(cleanup.failures));
  }
  for (const std::string& route_id : artifacts.route_cache_ids_to_invalidate) live.invalidate_route_payload(route_id);
  try {
    // A failure here is logged only, because the merge has already committed.
    co_await live.close_user_connections(artifacts.source_user_id);
  } catch (...) {
    kLog.exception("Failed to close consolidated source account connections");
  }
}

asio::awaitable<db::User> unlink_strava(db::Session& db, db::User user) {
  co_await db.begin_write();
  // The two deletes and the strava_id update share this transaction; the caller decides when to
  // commit.
  db.execute("DELETE FROM strava_tokens WHERE user_id = ?", user.id);
  db.execute("DELETE FROM user_auth_providers WHERE user_id = ? AND provider = ?", user.id, STRAVA_PROVIDER);
  // name and avatar_url are left as they are, so they keep the values the link set.
  user.strava_id.reset();
  db::update_record(db, user, {"strava_id"});
  co_return user;
}

}  // namespace korvane
