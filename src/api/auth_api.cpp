/*
 * Serves device sign-in, logout and the current-user lookup. open_device_session resolves the
 * caller from any token sent. Without an installation credential, it returns a session for a known
 * user or creates a guest. With one, it resolves or creates the installation. New devices per
 * client address are limited through NewDeviceToken, which gives a taken token back at scope exit
 * unless keep was called. logout raises token_version; me only reads.
 */
#include "api/auth_api.hpp"

#include "api/account_guard.hpp"
#include "api/rate_limits.hpp"
#include "api/services.hpp"
#include "auth/device_identity.hpp"
#include "auth/identity.hpp"
#include "auth/tokens.hpp"
#include "client/analytics.hpp"
#include "http/client_address.hpp"
#include "http/error_table.hpp"
#include "http/validation.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

// A secret mismatch answers 401 with a fixed detail.
const http::ErrorTable kAuthErrors = {
    http::ErrorTable::map<DeviceSecretMismatchError>(401, "Invalid installation credentials"),
    http::ErrorTable::map<InvalidDeviceIdentityError>(422),
    http::ErrorTable::map<DeviceIdentityError>(409),
};

// A token of the client address's new-device bucket, given back unless kept: every client
// signs in here at each start, and only the requests that create an installation or a
// guest account count.
class NewDeviceToken {
 public:
  NewDeviceToken(KeyedBuckets& buckets, std::string address) : buckets_(buckets), address_(std::move(address)) {}
  NewDeviceToken(const NewDeviceToken&) = delete;
  NewDeviceToken& operator=(const NewDeviceToken&) = delete;
  // Refunds only a token this object took and the handler did not keep. An exception thrown after
  // take(), such as a 422 or a failed commit, therefore gives the token back during unwinding.
  ~NewDeviceToken() {
    if (taken_ && !kept_) buckets_.refund(address_);
  }

  // Whether a token is there now, without taking it.
  bool available() const { return buckets_.available(address_, monotonic_seconds()); }
  // Takes one or throws the 429 answer.
  void take() {
    // take_or_refuse throws before taken_ is set, so a refused take is never refunded.
    take_or_refuse(buckets_, address_, kTooManyDevices);
    taken_ = true;
  }
  void keep() { kept_ = true; }

 private:
  KeyedBuckets& buckets_;
  std::string address_;
  bool taken_ = false;
  bool kept_ = false;
};

asio::awaitable<Response> open_device_session(Request& request, Services& services) {
  static const http::Schema kSchema = {Field::string("installation_id").require(),
                                       Field::string("installation_secret").require()};
  // Empty when the request sent no body; the credential pair is then not looked at.
  const auto body = http::optional_body(request, kSchema);
  auto db = services.session();
  const auto identity = get_current_identity(db, services.tokens, request);
  // The client address is resolved through the trusted proxies, so callers behind one of them
  // share a bucket keyed by the forwarded address.
  NewDeviceToken token(services.new_devices, http::client_address(request, services.trusted_proxies));

  // Without a credential, a token naming a user row that still exists gets a fresh session and
  // spends no token. Otherwise a guest account is created, and its token is kept.
  if (!body) {
    if (identity.user_id) {
      if (auto user = db::find<db::User>(db, *identity.user_id)) {
        co_return Response::json(session_payload(db, services.tokens, *user));
      }
    }
    token.take();
    token.keep();
    co_await db.begin_write();
    db::User guest;
    db::insert(db, guest);
    db.commit();
    co_return Response::json(session_payload(db, services.tokens, guest));
  }

  // With a token available, it is taken at once and refunded on return unless an installation was
  // created.
  if (token.available()) {
    token.take();
  } else {
    // Past the limit only a known installation may sign in; a new one is refused before
    // anything is written (an invalid id or secret is still answered 422 first).
    const auto id = normalize_installation_id((*body)["installation_id"]);
    // Called only to validate: an invalid secret throws its 422 here, before any 429.
    hash_device_secret((*body)["installation_secret"]);
    // A known installation gets through without a token; for a new one, take() throws the 429.
    if (!db::find<db::DeviceInstallation>(db, id)) token.take();
  }
  const auto result = co_await resolve_or_create_installation(db, (*body)["installation_id"],
                                                              (*body)["installation_secret"], identity.user_id);
  db.commit();
  // Only a newly created installation spends the token; a resolved one gets it back from the
  // destructor.
  if (result.created) token.keep();
  co_return Response::json(session_payload(db, services.tokens, result.user));
}

asio::awaitable<Response> logout(Request& request, Services& services) {
  static const http::Schema kSchema = {Field::string("client_session_id").allow_null()};
  const auto body = http::optional_body(request, kSchema);
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  // Null both when no body was sent and when client_session_id was null.
  const auto client_session_id = body ? body->optional_text("client_session_id") : std::nullopt;

  // If the user row is gone, nothing is written and the answer is still logged_out.
  if (db::find<db::User>(db, user_id)) {
    co_await analytics::record_event(db, "logout", {client_session_id, user_id});
    co_await analytics::end_client_session(db, client_session_id, user_id, "logout",
                                           services.settings.analytics_session_timeout_s);
    // The new value makes every earlier token of the user stale, the current one included.
    db::update(db, "users", db::Changes().set_sql("token_version", "token_version + 1"), "id = ?", user_id);
    db.commit();
  }
  co_return Response::json(Json{{"status", "logged_out"}});
}

asio::awaitable<Response> me(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  // signed_in_user resolves only the id, so the row is read here; nothing is committed, and the
  // guard never runs.
  const auto user = db::find<db::User>(db, user_id);
  if (!user) authentication_required();
  Json answer = Json::object();
  answer["authenticated"] = true;
  answer["user"] = session_user(db, *user);
  co_return Response::json(answer);
}

}  // namespace

void register_auth_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kAuthErrors, services);
  routes.post("/auth/device", open_device_session);
  routes.post("/auth/logout", logout);
  routes.get("/auth/me", me);
}

}  // namespace korvane
