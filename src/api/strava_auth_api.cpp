/*
 * Serves the Strava sign-in. The authorize call records a pending sign-in under a fresh OAuth
 * state. Strava's redirect exchanges the code and stores the athlete on that sign-in with a hashed
 * one-time confirmation. The consent form's Connect or Cancel ends the sign-in, and the app polls
 * the result with its bearer token until the session payload is ready. Each handler opens its own
 * database session and wraps every change in begin_write and commit, so each step's record is
 * written before the next refusal or network call. Errors raised by the sign-in helpers reach the
 * client through the status table registered with the routes.
 */
#include "api/strava_auth_api.hpp"

#include "api/account_guard.hpp"
#include "api/live_accounts.hpp"
#include "api/services.hpp"
#include "auth/identity.hpp"
#include "auth/sign_in_entries.hpp"
#include "auth/sign_in_pages.hpp"
#include "auth/strava_consent.hpp"
#include "auth/strava_signin.hpp"
#include "auth/tokens.hpp"
#include "http/client_address.hpp"
#include "http/error_table.hpp"
#include "http/page_security.hpp"
#include "http/validation.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

// Refusals about the state or code become 400, a vanished account 401, a wrong owner 403, an
// unknown or ended sign-in 404, a clash with a recovery, a ride or a changed target 409, and a
// full sign-in store 503.
const http::ErrorTable kStravaAuthErrors = {
    http::ErrorTable::map<InvalidOAuthStateError>(400),
    http::ErrorTable::map<OAuthStateUsedError>(400),
    http::ErrorTable::map<TooManyCodeExchangesError>(400),
    http::ErrorTable::map<OAuthUserGoneError>(401),
    http::ErrorTable::map<UnknownAuthStateError>(404),
    http::ErrorTable::map<SignInEndedError>(404),
    http::ErrorTable::map<AuthStateOwnerError>(403),
    http::ErrorTable::map<RecoveryInProgressError>(409),
    http::ErrorTable::map<RecoveryDuringRideError>(409),
    http::ErrorTable::map<SignInTargetChangedError>(409),
    http::ErrorTable::map<SignInCapacityError>(503),
};

// The consent's POST: three short texts. The state is a signed token of a few hundred
// bytes, the code 43 characters.
const url::FormLimits kConsentFormLimits{.max_bytes = 8192, .max_fields = 8};
// The whole POST body may be up to twice the form's own byte limit; register_strava_auth_routes
// sets it only on the confirm route.
constexpr std::size_t kConsentBodyLimit = 16384;

// The caller's address as resolved through the configured trusted proxies. It is recorded on the
// sign-in at authorize and at the callback, and both addresses are put on the consent page.
std::string address_of(const Request& request, const Services& services) {
  return http::client_address(request, services.trusted_proxies);
}

// A page of the sign-in, with the page security headers.
Response sign_in_page(std::string html, int status = 200) {
  auto response = Response::html(std::move(html), status);
  http::add_page_security_headers(response);
  return response;
}

// The consent's refusals: a small page, nothing changed.
Response refused_page(std::string_view message) {
  return sign_in_page(render_sign_in_message_page("Sign-in not confirmed", message), 400);
}

// What the consent's refusals say.
constexpr std::string_view kUnknownSignIn =
    "This sign-in is not known here any more, or it has expired. Start the sign-in again from the Korvane app.";
constexpr std::string_view kEndedSignIn =
    "This sign-in has already ended. Start the sign-in again from the Korvane app.";
constexpr std::string_view kWrongCode =
    "This confirmation is not valid or was already used. Start the sign-in again from the Korvane app.";
constexpr std::string_view kRefusedSignIn =
    "Too many wrong confirmations: the sign-in was refused. Start the sign-in again from the Korvane app.";
// Answered when cancel_sign_in returns false or connect_sign_in refuses with CodeHeld.
constexpr std::string_view kCodeInUse = "This confirmation is already being used.";
constexpr std::string_view kTargetChanged =
    "The Strava athlete's Korvane account changed since this page was shown. Start the sign-in again from the "
    "Korvane app.";

asio::awaitable<Response> strava_config(Request&, Services& services) {
  // Answers without any sign-in check, as {"configured": bool}.
  co_return Response::json(Json{{"configured", services.strava.settings().configured()}});
}

asio::awaitable<Response> strava_authorize(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  const auto& strava = services.strava.settings();
  // signed_in_user runs first, so a caller without a session is refused before the 503 for missing
  // credentials.
  if (!strava.configured()) throw http::HttpError(503, "Strava credentials are not configured");

  // The state is issued for this user and recorded as a pending sign-in, with the requester's
  // address and time, before the URL is returned. The same token goes into the URL and into the
  // answer's state, which /auth/strava/result later takes.
  const auto oauth_state = issue_oauth_state(services.tokens, user_id);
  co_await db.begin_write();
  open_sign_in(db, oauth_state, address_of(request, services), iso_time::now());
  db.commit();
  Json answer = Json::object();
  answer["url"] = authorization_url(strava.oauth_base, *strava.client_id, services.settings.strava_redirect_uri,
                                    services.settings.strava_scope, oauth_state.token);
  answer["state"] = oauth_state.token;
  co_return Response::json(answer);
}

// Strava's redirect: the code is exchanged and the athlete read, but nothing is linked:
// the tokens wait on the sign-in for the consent page's Connect.
asio::awaitable<Response> strava_callback(Request& request, Services& services) {
  static const http::Schema kQuery = {Field::string("code").require(), Field::string("state")};
  const auto query = http::validate_query(request, kQuery);
  auto db = services.session();
  // begin_code_exchange checks the state against a recorded sign-in and counts this attempt; its
  // errors map through kStravaAuthErrors.
  const auto sign_in = co_await begin_code_exchange(db, services.tokens, query.optional_text("state"), iso_time::now());
  db.commit();  // the exchange counts even when it fails
  const std::string oauth_state = *query.optional_text("state");

  // The code exchange and the athlete read run outside any write transaction. consent_target then
  // picks the account this athlete would link to and whether that is a recovery.
  const auto athlete = read_token_answer(co_await services.strava.exchange_code_for_token(query.text("code")));
  const auto target = consent_target(db, sign_in.request_user_id, athlete.strava_id);
  // The plain confirmation goes only into the page; the sign-in keeps its hash, which the confirm
  // form is checked against.
  const std::string confirmation = new_confirmation_code();
  const std::string browser = address_of(request, services);
  co_await db.begin_write();
  store_exchange(db, sign_in.state_key,
                 ExchangedSignIn{athlete, target.user_id, confirmation_hash(confirmation), browser});
  db.commit();

  ConsentPage page;
  page.athlete_name = athlete.display_name;
  page.recovery = target.recovery;
  page.requested_at = sign_in.requested_at;
  page.now = iso_time::now();
  page.requester_address = sign_in.requester_address;
  page.browser_address = browser;
  page.state = oauth_state;
  page.confirmation = confirmation;
  co_return sign_in_page(render_consent_page(page));
}

// The consent page's form. Never rebuilds a sign-in from its state: a state without a
// recorded sign-in is refused.
asio::awaitable<Response> strava_confirm(Request& request, Services& services) {
  // Each field has its own length cap, and kConsentFormLimits bounds the parse before any database
  // read. The decision must be exactly connect or cancel.
  static const http::Schema kForm = {Field::string("state").require().max_len(4096),
                                     Field::string("confirmation").require().max_len(256),
                                     Field::string("decision").require().choices({"connect", "cancel"})};
  const auto form = http::validate_form(request, kForm, kConsentFormLimits);
  const std::string oauth_state = form.text("state");
  const std::string code = form.text("confirmation");
  auto db = services.session();
  // The checks run in order: unknown sign-in, already ended, wrong code. Only a wrong code writes,
  // counting the miss, and record_wrong_confirmation reports whether that count refused the
  // sign-in.
  const auto sign_in = find_sign_in(db, oauth_state, iso_time::now());
  if (!sign_in) co_return refused_page(kUnknownSignIn);
  if (sign_in->status != sign_in_status::kPending) co_return refused_page(kEndedSignIn);
  if (!confirmation_matches(*sign_in, code)) {
    co_await db.begin_write();
    const bool refused = record_wrong_confirmation(db, sign_in->state_key);
    db.commit();
    co_return refused_page(refused ? kRefusedSignIn : kWrongCode);
  }

  if (form.text("decision") == "cancel") {
    co_await db.begin_write();
    // Cancel passes the code's hash; a false result answers kCodeInUse and leaves the sign-in as
    // it was.
    const bool cancelled = cancel_sign_in(db, sign_in->state_key, confirmation_hash(code));
    db.commit();
    if (!cancelled) co_return refused_page(kCodeInUse);
    co_return sign_in_page(render_sign_in_message_page(
        "Sign-in cancelled", "Nothing was linked and no account was changed. You can close this window."));
  }

  AppLiveAccounts live(services);
  const SignInStores stores{services.settings.storage_dir, services.settings.strava_storage_dir()};
  const std::string approving_address = address_of(request, services);
  // connect_sign_in gets the live accounts, the general and Strava storage roots, and the
  // approving browser's address.
  auto result = co_await connect_sign_in(db, live, ConnectRequest(*sign_in, oauth_state, code, approving_address),
                                         stores);
  if (result.refused == ConnectResult::Refusal::CodeHeld) co_return refused_page(kCodeInUse);
  if (result.refused == ConnectResult::Refusal::TargetChanged) co_return refused_page(kTargetChanged);
  // A recovery is finished only after connect_sign_in returned without a refusal.
  if (result.outcome.recovery) co_await finish_account_recovery(live, std::move(*result.outcome.recovery));
  co_return sign_in_page(std::string(STRAVA_CONNECTED_PAGE));
}

asio::awaitable<Response> strava_result(Request& request, Services& services) {
  static const http::Schema kQuery = {Field::string("state").require()};
  const auto query = http::validate_query(request, kQuery);

  // The poll first authenticates only by the bearer token's subject. A missing, non-string or
  // empty sub is refused before the state is looked up.
  auto claims = decode_bearer_token(services.tokens, request.header("Authorization"));
  const Json* sub = claims && claims->contains("sub") ? &(*claims)["sub"] : nullptr;
  if (sub == nullptr || !sub->is_string() || sub->get_ref<const std::string&>().empty()) authentication_required();
  const std::string subject = sub->get<std::string>();

  auto db = services.session();
  const std::string oauth_state = query.text("state");
  const auto now = iso_time::now();
  auto sign_in = find_sign_in(db, oauth_state, now);
  if (!sign_in) {
    // Rebuilt only for the account the state names: another caller changes nothing.
    const auto verified = read_oauth_state(services.tokens, oauth_state);
    if (!verified) throw UnknownAuthStateError();
    if (verified->user_id != subject) throw AuthStateOwnerError();
    sign_in = co_await find_or_rebuild_sign_in(db, services.tokens, oauth_state, now);
    db.commit();
    if (!sign_in) throw UnknownAuthStateError();
  }
  // Even a found sign-in must belong to the token's subject, so knowing a state alone does not
  // return another user's session.
  if (sign_in->request_user_id != subject) throw AuthStateOwnerError();

  // The token's account may be gone: after a recovery the requesting account was merged
  // away, and its old token still fetches the completed session of the linked account.
  TokenCheck check;
  check.claims = std::move(*claims);
  check.subject = subject;
  check_token_user(db, check);
  const bool complete = sign_in->status == sign_in_status::kComplete;
  // StaleVersion is refused in every status. UnknownUser is let through only for a complete
  // sign-in.
  if (check.refusal == TokenRefusal::StaleVersion || (check.refusal == TokenRefusal::UnknownUser && !complete)) {
    authentication_required();
  }
  // Pending answers 202 with a detail; any other status that is not complete raises
  // SignInEndedError, mapped to 404.
  if (sign_in->status == sign_in_status::kPending) {
    co_return Response::json(Json{{"detail", "Authorization still pending"}}, 202);
  }
  if (!complete) throw SignInEndedError(sign_in->status);
  co_return Response::json(completed_session_payload(*sign_in, services.tokens));
}

asio::awaitable<Response> strava_unlink(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  auto user = db::find<db::User>(db, user_id);
  // The row can be gone even though the token named it. The answer is a fresh session payload
  // built from the unlinked user.
  if (!user) authentication_required();
  const db::User unlinked = co_await unlink_strava(db, std::move(*user));
  db.commit();
  co_return Response::json(session_payload(db, services.tokens, unlinked));
}

}  // namespace

void register_strava_auth_routes(http::Router& router, Services& services) {
  // with_errors wraps each handler, so any exception listed in kStravaAuthErrors becomes its
  // status.
  auto routes = http::with_errors(router, kStravaAuthErrors, services);
  routes.get("/auth/strava/config", strava_config);
  routes.get("/auth/strava", strava_authorize);
  routes.get("/auth/strava/callback", strava_callback);
  routes.post("/auth/strava/confirm", strava_confirm, {.body_limit = kConsentBodyLimit});
  routes.get("/auth/strava/result", strava_result);
  routes.post("/auth/strava/unlink", strava_unlink);
}

}  // namespace korvane
