/*
 * Serves the caller's own account: reading and editing the profile, and deleting the account. Each
 * handler opens a database session, resolves the caller through the account guard helpers, and
 * relies on the error table to turn domain exceptions into answers. The profile handlers use a
 * guarded session, so each commit first checks that the account row still exists; only the
 * deletion handler takes an unguarded one. After a profile write, the user is read back and, if
 * they are riding, the live ride engine gets the new display name.
 */
#include "api/account_api.hpp"

#include "api/account_guard.hpp"
#include "api/live_accounts.hpp"
#include "api/services.hpp"
#include "auth/account_deletion.hpp"
#include "auth/account_profile.hpp"
#include "auth/identity.hpp"
#include "auth/public_name.hpp"
#include "http/error_table.hpp"
#include "http/validation.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

// Maps domain exceptions, whether thrown by these handlers or by the code they call, to HTTP
// statuses. with_errors in register_account_routes applies this table to every route here.
const http::ErrorTable kAccountErrors = {
    http::ErrorTable::map<NicknameError>(422),
    http::ErrorTable::map<ProfileValueError>(422),
    http::ErrorTable::map<AccountNotFoundError>(404),
    http::ErrorTable::map<AccountDeletionInProgressError>(409),
};

// Loads the row for an id already resolved from the token. A missing row, such as one deleted
// between sign-in and this read, answers 401 like an unknown token, not 404.
db::User existing_user(db::Session& db, const std::string& user_id) {
  auto user = db::find<db::User>(db, user_id);
  if (!user) authentication_required();
  return std::move(*user);
}

// Wraps the public user payload as {"user": ...}, the body that both profile endpoints answer
// with.
Json user_answer(const db::User& user) { return Json{{"user", public_user_payload(user)}}; }

asio::awaitable<Response> get_profile(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  co_return Response::json(user_answer(existing_user(db, user_id)));
}

asio::awaitable<Response> patch_profile(Request& request, Services& services) {
  // Each of the three members may be null or absent.
  static const http::Schema kSchema = {Field::string("nickname").allow_null(), Field::number("weight_kg").allow_null(),
                                       Field::integer("ftp").allow_null()};
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  const auto body = http::validate_body(request, kSchema);
  // Read before the write transaction opens: the update is applied in memory, and only the three
  // named columns are written back.
  db::User user = existing_user(db, user_id);

  ProfileUpdate update;
  update.nickname = body.optional_text("nickname");
  update.weight_kg = body.optional_number("weight_kg");
  // Records whether the ftp key was sent at all, next to its value, which may be null.
  update.ftp_given = body.given("ftp");
  update.ftp = body.optional_integer("ftp");
  apply_profile_update(user, update);

  // The write transaction opens only after validation and the in-memory update, so a 422 from
  // apply_profile_update leaves nothing to roll back.
  co_await db.begin_write();
  db::update_record(db, user, {"nickname", "weight_kg", "ftp"});
  db.commit();
  // Read back after the commit, so that both the answer and the rider's name come from the stored
  // row.
  user = existing_user(db, user_id);

  // Riders around the user see the new name from the next nearby answer on.
  if (const auto rider = services.ride_engine.get_rider_by_user_id(user_id)) {
    co_await services.ride_engine.update_rider_identity(rider->ride_id, user_id, public_display_name(user));
  }
  co_return Response::json(user_answer(user));
}

// The account and everything it owns: rows in one transaction, files after the commit
// (auth/account_deletion.hpp).
asio::awaitable<Response> delete_account_endpoint(Request& request, Services& services) {
  auto db = services.session();
  // The deletion ends the account itself: a guard would refuse its own commit.
  const std::string user_id = unguarded_user(services, db, request);
  AppLiveAccounts live(services);
  co_await delete_account(db, live, user_id,
                          AccountStores(services.ride_store, services.settings.storage_dir,
                                        services.settings.strava_storage_dir()));
  // 204 with no body, once delete_account has returned without throwing.
  co_return Response::empty(204);
}

}  // namespace

void register_account_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kAccountErrors, services);
  routes.get("/api/account/profile", get_profile);
  routes.patch("/api/account/profile", patch_profile);
  routes.del("/api/account", delete_account_endpoint);
}

}  // namespace korvane
