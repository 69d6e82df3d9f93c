#include "api/strava_auth_api.hpp"

#include "api/account_guard.hpp"
#include "api/live_accounts.hpp"
#include "app/app_state.hpp"
#include "auth/identity.hpp"
#include "auth/strava_signin.hpp"
#include "auth/tokens.hpp"
#include "http/error_table.hpp"
#include "http/validation.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

const http::ErrorTable kStravaAuthErrors = {
    http::ErrorTable::map<InvalidOAuthStateError>(400),
    http::ErrorTable::map<OAuthStateUsedError>(400),
    http::ErrorTable::map<OAuthUserGoneError>(401),
    http::ErrorTable::map<UnknownAuthStateError>(404),
    http::ErrorTable::map<AuthStateOwnerError>(403),
    http::ErrorTable::map<RecoveryInProgressError>(409),
    http::ErrorTable::map<RecoveryDuringRideError>(409),
};

double now_seconds() { return epoch_seconds(iso_time::now()); }

[[noreturn]] void authentication_required() { throw http::HttpError(401, "Authentication required"); }

asio::awaitable<Response> strava_config(Request&, AppState& state) {
  co_return Response::json(Json{{"configured", state.strava.settings().configured()}});
}

asio::awaitable<Response> strava_authorize(Request& request, AppState& state) {
  auto db = state.session();
  const auto identity = get_current_identity(db, state.tokens, request);
  if (!identity.user_id) authentication_required();
  const auto& strava = state.strava.settings();
  if (!strava.configured()) throw http::HttpError(503, "Strava credentials are not configured");

  const double now = now_seconds();
  state.auth_results.prune(now);
  const std::string oauth_state = issue_oauth_state(state.tokens, *identity.user_id);
  state.auth_results.add_pending(oauth_state, *identity.user_id, now);
  Json answer = Json::object();
  answer["url"] = authorization_url(strava.oauth_base, *strava.client_id, state.settings.strava_redirect_uri,
                                    state.settings.strava_scope, oauth_state);
  answer["state"] = oauth_state;
  co_return Response::json(answer);
}

asio::awaitable<Response> strava_callback(Request& request, AppState& state) {
  static const http::Schema kQuery = {Field::string("code").require(), Field::string("state")};
  const auto query = http::validate_query(request, kQuery);
  // Claimed before the first await; put back to pending if anything below fails.
  auto claim = state.auth_results.claim(query.optional_text("state"), state.tokens, now_seconds());
  const auto link = read_token_answer(co_await state.strava.exchange_code_for_token(query.text("code")));

  auto db = state.session();
  AppLiveAccounts live(state);
  const SignInStores stores{state.settings.storage_dir, state.settings.strava_storage_dir()};
  auto outcome = co_await link_strava_athlete(db, live, claim.request_user_id(), link, stores);
  claim.complete(session_payload(db, state.tokens, outcome.user, claim.state()), now_seconds());
  if (outcome.recovery) co_await finish_account_recovery(live, std::move(*outcome.recovery));
  co_return Response::html(std::string(STRAVA_CONNECTED_PAGE));
}

asio::awaitable<Response> strava_result(Request& request, AppState& state) {
  static const http::Schema kQuery = {Field::string("state").require()};
  const auto query = http::validate_query(request, kQuery);
  const double now = now_seconds();
  state.auth_results.prune(now);

  auto claims = decode_bearer_token(state.tokens, request.header("Authorization"));
  const Json* sub = claims && claims->contains("sub") ? &(*claims)["sub"] : nullptr;
  if (sub == nullptr || !sub->is_string() || sub->get_ref<const std::string&>().empty()) authentication_required();
  const std::string subject = sub->get<std::string>();

  const SignInEntry* entry = state.auth_results.find_or_recover(query.text("state"), state.tokens, now);
  if (entry == nullptr) throw UnknownAuthStateError();
  if (!entry->request_user_id.empty() && entry->request_user_id != subject) throw AuthStateOwnerError();

  // The token's account may be gone: after a recovery the requesting account was merged
  // away, and its old token still fetches the completed session of the linked account.
  auto db = state.session();
  TokenCheck check;
  check.claims = std::move(*claims);
  check.subject = subject;
  check_token_user(db, check);
  const bool complete = entry->status == SignInEntry::Status::Complete;
  if (check.refusal == TokenRefusal::StaleVersion || (check.refusal == TokenRefusal::UnknownUser && !complete)) {
    authentication_required();
  }
  if (!complete) co_return Response::json(Json{{"detail", "Authorization still pending"}}, 202);
  co_return Response::json(entry->payload);
}

asio::awaitable<Response> strava_unlink(Request& request, AppState& state) {
  auto db = state.session();
  const auto identity = get_current_identity(db, state.tokens, request);
  auto user = identity.user_id ? db::find<db::User>(db, *identity.user_id) : std::nullopt;
  if (!user) authentication_required();
  guard_account_work(state, db, user->id);
  const db::User unlinked = co_await unlink_strava(db, std::move(*user));
  db.commit();
  co_return Response::json(session_payload(db, state.tokens, unlinked));
}

}  // namespace

void register_strava_auth_routes(http::Router& router, AppState&) {
  auto routes = http::with_errors(router, kStravaAuthErrors);
  routes.get("/auth/strava/config", strava_config);
  routes.get("/auth/strava", strava_authorize);
  routes.get("/auth/strava/callback", strava_callback);
  routes.get("/auth/strava/result", strava_result);
  routes.post("/auth/strava/unlink", strava_unlink);
}

}  // namespace korvane
