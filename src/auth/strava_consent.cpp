/*
 * Decides which account a Connect would sign in and carries out the Connect. connect_sign_in
 * claims the confirmation in a committed transaction of its own, checks the target again with
 * consent_target, then hands link_strava_athlete a callback that completes the sign-in inside the
 * link's transaction. A refusal after the claim, or any exception, rolls back and releases the
 * claim in a fresh transaction before returning or rethrowing; each successful link is logged by
 * audit.
 */
#include "auth/strava_consent.hpp"

#include "auth/public_name.hpp"
#include "auth/tokens.hpp"
#include "common/log.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
const log::Logger kLog("cloud.auth.strava");

void audit(const ConnectRequest& request, const StravaAthleteLink& athlete, const SignInOutcome& outcome) {
  const auto& sign_in = request.sign_in;
  if (outcome.recovery) {
    kLog.info("Strava sign-in recovered account %s for athlete %d: account %s was merged into it "
              "(requested from %s, approved from %s)",
              outcome.user.id, athlete.strava_id, sign_in.request_user_id, sign_in.requester_address,
              request.approving_address);
  } else {
    kLog.info("Strava sign-in linked athlete %d to account %s, requested by account %s "
              "(requested from %s, approved from %s)",
              athlete.strava_id, outcome.user.id, sign_in.request_user_id, sign_in.requester_address,
              request.approving_address);
  }
}

// Gives the code back after a failed Connect; the Connect's own failure is the one reported.
asio::awaitable<void> give_code_back(db::Session& db, const std::string& key, const std::string& hash) {
  // Errors here are logged and swallowed, so the Connect's own exception is the one that
  // propagates.
  try {
    // Rolling back first ends whatever transaction the failed link left open before a fresh one
    // begins.
    db.rollback();
    co_await db.begin_write();
    release_confirmation(db, key, hash);
    db.commit();
  } catch (...) {
    kLog.exception("Failed to give back the confirmation of a Strava sign-in");
  }
}

}  // namespace

ConsentTarget consent_target(db::Session& db, const std::string& request_user_id, std::int64_t strava_id) {
  if (!db::find<db::User>(db, request_user_id)) throw OAuthUserGoneError();
  const auto linked = account_linked_to(db, strava_id);
  // No linked account, or one linked to the requester itself: a plain link to the requester with
  // no recovery.
  if (!linked || linked->id == request_user_id) return ConsentTarget{request_user_id, std::nullopt};
  const auto rides = db.scalar<std::int64_t>("SELECT COUNT(*) FROM rides WHERE user_id = ?", linked->id).value_or(0);
  return ConsentTarget{linked->id, ConsentPage::Recovery{public_display_name(*linked), rides}};
}

asio::awaitable<ConnectResult> connect_sign_in(db::Session& db, LiveAccounts& live, ConnectRequest request,
                                               SignInStores stores) {
  ConnectResult result;
  const std::string key = request.sign_in.state_key;
  // The claim matches this hash against the stored one; the code itself is never compared in the
  // database.
  const std::string hash = confirmation_hash(request.confirmation);
  const auto athlete = exchanged_athlete(request.sign_in);
  co_await db.begin_write();
  // Without an exchanged athlete the claim is not tried and the Connect is refused as CodeHeld;
  // the commit makes the held flag visible to other requests before the long link runs.
  const bool held = athlete && claim_confirmation(db, key, hash);
  db.commit();
  if (!held) {
    result.refused = ConnectResult::Refusal::CodeHeld;
    co_return result;
  }

  // A missing target is compared as an empty string.
  const std::string target = request.sign_in.target_user_id.value_or("");
  std::exception_ptr failure;
  try {
    if (consent_target(db, request.sign_in.request_user_id, athlete->strava_id).user_id != target) {
      result.refused = ConnectResult::Refusal::TargetChanged;
    } else {
      const std::string& state = request.state;
      // key, target and state live in this coroutine frame, which outlasts the co_await that runs
      // the callback.
      InLinkTransaction complete = [&key, &target, &state](db::Session& session, const db::User& signed_in) {
        // Checked again where it is written: the athlete may have been linked elsewhere
        // since the check above.
        if (signed_in.id != target) throw SignInTargetChangedError();
        complete_sign_in(session, key, session_token_claims(signed_in, state), session_user(session, signed_in));
      };
      result.outcome = co_await link_strava_athlete(db, live, request.sign_in.request_user_id, *athlete, stores,
                                                    std::move(complete));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A TargetChanged refusal releases the code too, since it changed nothing and the sign-in must
  // stay claimable; CodeHeld returned earlier without holding it.
  if (failure || result.refused) co_await give_code_back(db, key, hash);
  if (failure) std::rethrow_exception(failure);
  // Only a Connect that linked is audited; failures left through the rethrow above.
  if (!result.refused) audit(request, *athlete, result.outcome);
  co_return result;
}

}  // namespace korvane
