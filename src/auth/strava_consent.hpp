// The approving browser's consent between the Strava callback and the link: what the
// consent page names, and its Connect.
//
// The callback no longer links: it keeps the exchanged athlete and tokens on the sign-in
// (auth/sign_in_entries.hpp) and shows a page naming what Connect would do. Only Connect,
// posted by that page with its one-time code, links the athlete (or recovers the
// athlete's account), exactly as the callback used to: fences, drain, one transaction,
// release. The sign-in completes inside that transaction, so it cannot complete twice.
// Consent stops the silent takeover through a forwarded authorization address; it cannot
// stop a rider who is talked into pressing Connect for someone else's request.
#pragma once

#include "auth/account_fence.hpp"
#include "auth/sign_in_entries.hpp"
#include "auth/sign_in_pages.hpp"
#include "auth/strava_signin.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace korvane {

// The account a Connect would sign in: the requester for a link (also when the athlete is
// already its own), or the athlete's existing account for a recovery, with that account's
// public display name and number of rides. OAuthUserGoneError when the requester is gone.
struct ConsentTarget {
  std::string user_id;
  std::optional<ConsentPage::Recovery> recovery;
};
ConsentTarget consent_target(db::Session& db, const std::string& request_user_id, std::int64_t strava_id);

// Not an aggregate on purpose (see docs/architecture.md#coroutine-rules).
struct ConnectRequest {
  ConnectRequest(db::StravaSignIn entry, std::string oauth_state, std::string code, std::string address)
      : sign_in(std::move(entry)), state(std::move(oauth_state)), confirmation(std::move(code)),
        approving_address(std::move(address)) {}
  db::StravaSignIn sign_in;       // pending, with an exchange, whose code the POST carried
  std::string state;              // the OAuth state text (the session token's `state` claim)
  std::string confirmation;       // the code the POST carried
  std::string approving_address;  // the browser that pressed Connect
};

struct ConnectResult {
  enum class Refusal { CodeHeld, TargetChanged };
  std::optional<Refusal> refused;  // set: nothing was changed
  SignInOutcome outcome;           // when linked: the account signed in, the recovery's artifacts
};

// Connect: holds the code (CodeHeld when another POST holds it or the callback replaced
// it), checks that the athlete's account is still the one the page named (TargetChanged),
// links or recovers with the sign-in completed in the link's transaction, and writes one
// audit line (INFO) naming both accounts, the athlete and both addresses. A failure
// (OAuthUserGoneError, the recovery's 409s, anything else) gives the code back and
// propagates; the sign-in stays pending. The caller runs finish_account_recovery after a
// recovery.
boost::asio::awaitable<ConnectResult> connect_sign_in(db::Session& db, LiveAccounts& live, ConnectRequest request,
                                                      SignInStores stores);

}  // namespace korvane
