#include "api/account_guard.hpp"

#include "app/app_state.hpp"
#include "auth/identity.hpp"
#include "http/message.hpp"

namespace korvane {

void require_account_active(AppState& state, db::Session& db, const std::string& user_id,
                            db::Session::GuardPoint point) {
  if (!db.scalar<std::int64_t>("SELECT 1 FROM users WHERE id = ?", user_id)) {
    throw http::HttpError(401, "Authentication required");
  }
  if (point == db::Session::GuardPoint::FileWrite && state.ride_engine && state.ride_engine->is_user_revoked(user_id)) {
    throw http::HttpError(409, kAccountBusyDetail);
  }
}

void guard_account_work(AppState& state, db::Session& db, std::string user_id) {
  db.set_commit_guard([&state, user_id = std::move(user_id)](db::Session& session, db::Session::GuardPoint point) {
    require_account_active(state, session, user_id, point);
  });
}

std::string guarded_caller_id(AppState& state, db::Session& db, const http::Request& request) {
  std::string user_id = get_current_user_id(db, state.tokens, request);
  guard_account_work(state, db, user_id);
  return user_id;
}

}  // namespace korvane
