/*
 * Attaches to a database session a commit guard bound to one user, and resolves the request's
 * caller with or without it. signed_in_user resolves the token and then calls guard_account_work;
 * the stored lambda runs require_account_active at each guard point the session reaches.
 */
#include "api/account_guard.hpp"

#include "api/services.hpp"
#include "auth/identity.hpp"

namespace korvane {
namespace {

// Refuses the commit when the account row is gone, and (before a file write) when the
// account is fenced off.
void require_account_active(Services& services, db::Session& db, const std::string& user_id,
                            db::Session::GuardPoint point) {
  // Runs inside the transaction about to commit; the 401 thrown here rolls that transaction back.
  if (!db.scalar<std::int64_t>("SELECT 1 FROM users WHERE id = ?", user_id)) authentication_required();
  if (point == db::Session::GuardPoint::FileWrite && services.ride_engine.is_user_revoked(user_id)) {
    throw http::HttpError(409, kAccountBusyDetail);
  }
}

}  // namespace

void guard_account_work(Services& services, db::Session& db, std::string user_id) {
  // Captures services by reference and owns a moved copy of user_id, so services must outlive the
  // session.
  db.set_commit_guard([&services, user_id = std::move(user_id)](db::Session& session, db::Session::GuardPoint point) {
    require_account_active(services, session, user_id, point);
  });
}

std::string signed_in_user(Services& services, db::Session& db, const http::Request& request) {
  std::string user_id = get_current_user_id(db, services.tokens, request);
  guard_account_work(services, db, user_id);
  return user_id;
}

std::string unguarded_user(Services& services, db::Session& db, const http::Request& request) {
  return get_current_user_id(db, services.tokens, request);
}

}  // namespace korvane
