/*
 * Handles the desktop client's session lifecycle, its startup message, content pages, dialog
 * dismissals and feedback. Each handler opens a session, resolves the caller with signed_in_user
 * so that commits are guarded, and validates the body against a static schema. It then copies the
 * fields into a request struct of the client layer and, for the JSON endpoints, commits once after
 * that call returns. The user id comes from the token alone; a user_id in the body is accepted and
 * then dropped.
 */
#include "api/client_api.hpp"

#include "api/account_guard.hpp"
#include "api/rate_limits.hpp"
#include "api/services.hpp"
#include "auth/identity.hpp"
#include "client/client_lifecycle.hpp"
#include "http/error_table.hpp"
#include "http/validation.hpp"

#include <utility>

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

// A dismissal stores what the client sent, uncleaned and uncut (a message whose id is long
// must still be dismissable); each of those texts is bounded all the same, generously and
// well under the body limit.
constexpr std::size_t kDismissalTextLimit = 4096;

// A request the client layer rejects answers 422; an unknown session or content key answers 404.
const http::ErrorTable kClientErrors = {
    http::ErrorTable::map<client::ClientRequestError>(422),
    http::ErrorTable::map<client::ClientSessionNotFoundError>(404),
    http::ErrorTable::map<client::ContentNotFoundError>(404),
};

// Accepted for the clients that send it, never read: the token names the user.
Field ignored_user_id() { return Field::string("user_id").allow_null(); }

asio::awaitable<Response> start_session(Request& request, Services& services) {
  static const http::Schema kSchema = {
      Field::string("app_version").require(), Field::string("machine_id").require(), ignored_user_id(),
      Field::string("platform").allow_null(),  Field::string("arch").allow_null(),
      Field::object("device_context").allow_null()};
  auto db = services.session();
  // Resolved before the body is validated, so an unsigned request answers 401 even when its body
  // is bad.
  std::string user_id = signed_in_user(services, db, request);
  const auto body = http::validate_body(request, kSchema);

  client::SessionStartRequest start;
  start.app_version = body.text("app_version");
  start.machine_id = body.text("machine_id");
  start.platform = body.optional_text("platform");
  start.arch = body.optional_text("arch");
  // Passed on as the client sent it, checked only for being an object or null.
  start.device_context = body["device_context"];
  const Json answer = co_await client::start_session(db, std::move(user_id), std::move(start),
                                                     services.settings.analytics_session_timeout_s);
  // The request's only commit. The guard checks the account row first, so a session started for a
  // user deleted meanwhile is rolled back and answered 401.
  db.commit();
  co_return Response::json(answer);
}

asio::awaitable<Response> heartbeat_session(Request& request, Services& services) {
  static const http::Schema kSchema = {Field::string("session_id").require(),
                                       Field::object("device_context").allow_null()};
  auto db = services.session();
  // Not const, so it can be moved into the client call below; it is not read afterwards.
  std::string user_id = signed_in_user(services, db, request);
  const auto body = http::validate_body(request, kSchema);

  const Json answer = co_await client::heartbeat_session(db, std::move(user_id), body.text("session_id"),
                                                         body["device_context"],
                                                         services.settings.analytics_session_timeout_s);
  db.commit();
  co_return Response::json(answer);
}

asio::awaitable<Response> end_session(Request& request, Services& services) {
  static const http::Schema kSchema = {Field::string("session_id").require(),
                                       Field::string("end_reason").or_default("app_exit")};
  auto db = services.session();
  std::string user_id = signed_in_user(services, db, request);
  const auto body = http::validate_body(request, kSchema);

  const Json answer = co_await client::end_session(db, std::move(user_id), body.text("session_id"),
                                                   body.text("end_reason"),
                                                   services.settings.analytics_session_timeout_s);
  db.commit();
  co_return Response::json(answer);
}

asio::awaitable<Response> startup_message(Request& request, Services& services) {
  static const http::Schema kSchema = {Field::string("app_version").require(), Field::string("machine_id").require(),
                                       ignored_user_id(), Field::string("platform").allow_null(),
                                       Field::string("arch").allow_null()};
  auto db = services.session();
  std::string user_id = signed_in_user(services, db, request);
  const auto body = http::validate_body(request, kSchema);

  client::StartupMessageRequest ask;
  ask.app_version = body.text("app_version");
  ask.machine_id = body.text("machine_id");
  ask.platform = body.optional_text("platform");
  ask.arch = body.optional_text("arch");
  // Unlike session start, the startup request carries no device_context.
  const Json answer = co_await client::startup_message(db, std::move(user_id), std::move(ask));
  db.commit();
  co_return Response::json(answer);
}

asio::awaitable<Response> content(Request& request, Services& services) {
  auto db = services.session();
  // The caller's id is discarded, and this handler commits nothing.
  signed_in_user(services, db, request);  // signed-in users only; the content is the same for all
  static const http::Schema kPath = {Field::string("content_key")};
  const auto path = http::validate_path(request, kPath);
  // The content key from the path is resolved against the backend directory, and the result is
  // answered as HTML, not JSON.
  co_return Response::html(client::client_content(services.settings.backend_dir, path.text("content_key")));
}

asio::awaitable<Response> dialog_dismissed(Request& request, Services& services) {
  // dialog_type and dismissed_at have no length bound here; app_version, machine_id and message_id
  // are each capped at kDismissalTextLimit, 4096.
  static const http::Schema kSchema = {
      Field::string("dialog_type").require(),
      Field::string("app_version").require().max_len(kDismissalTextLimit),
      Field::string("machine_id").require().max_len(kDismissalTextLimit),
      Field::string("dismissed_at").require(),
      ignored_user_id(),
      Field::string("message_id").allow_null().max_len(kDismissalTextLimit)};
  auto db = services.session();
  std::string user_id = signed_in_user(services, db, request);
  const auto body = http::validate_body(request, kSchema);

  client::DialogDismissedRequest dismissal;
  dismissal.dialog_type = body.text("dialog_type");
  dismissal.app_version = body.text("app_version");
  dismissal.machine_id = body.text("machine_id");
  dismissal.dismissed_at = body.text("dismissed_at");
  dismissal.message_id = body.optional_text("message_id");
  const Json answer = co_await client::dialog_dismissed(db, std::move(user_id), std::move(dismissal));
  db.commit();
  co_return Response::json(answer);
}

asio::awaitable<Response> feedback(Request& request, Services& services) {
  static const http::Schema kSchema = {
      Field::string("message").require(),     Field::string("email").allow_null(),
      Field::string("app_version").require(), Field::string("machine_id").require(),
      ignored_user_id(),                      Field::string("route_id").allow_null(),
      Field::string("client_session_id").allow_null()};
  auto db = services.session();
  std::string user_id = signed_in_user(services, db, request);
  const auto body = http::validate_body(request, kSchema);
  // One token per submission from the caller's own bucket, taken only after validation, so a
  // malformed body spends nothing. Nothing here gives the token back if the submission later
  // fails.
  take_or_refuse(services.feedback_submissions, user_id, kTooManyFeedback);

  client::FeedbackRequest submission;
  submission.message = body.text("message");
  submission.email = body.optional_text("email");
  submission.app_version = body.text("app_version");
  submission.machine_id = body.text("machine_id");
  submission.route_id = body.optional_text("route_id");
  submission.client_session_id = body.optional_text("client_session_id");
  const Json answer =
      co_await client::submit_feedback(db, std::move(user_id), std::move(submission), services.settings.storage_dir);
  db.commit();
  co_return Response::json(answer);
}

}  // namespace

// All seven routes share kClientErrors; the feedback route sits outside the /api/client prefix.
void register_client_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kClientErrors, services);
  routes.post("/api/client/session/start", start_session);
  routes.post("/api/client/session/heartbeat", heartbeat_session);
  routes.post("/api/client/session/end", end_session);
  routes.post("/api/client/startup-message", startup_message);
  routes.get("/api/client/content/{content_key}", content);
  routes.post("/api/client/dialog-dismissed", dialog_dismissed);
  routes.post("/api/feedback", feedback);
}

}  // namespace korvane
