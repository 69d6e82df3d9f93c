// The guard of HTTP work done for one account. An account that is being merged away or
// deleted is fenced off from live riding and drained of its WebSocket work, but an HTTP
// request of it that is already running (a Strava sync, an import, feedback) could still
// commit rows or write files for a user that no longer exists. So endpoints that write for
// the caller install this guard on their unit of work:
//
//   auto db = state.session();
//   const std::string user_id = get_current_user_id(db, state.tokens, request);
//   guard_account_work(state, db, user_id);
//
// From then on every commit of that unit of work — also the commits made inside domain
// code, such as a sync that commits page by page — first checks, inside the write
// transaction (the writer gate is held, so no deletion or merge can commit in between),
// that the account still exists and is not fenced off; otherwise the transaction is rolled
// back and the request fails: 401 "Authentication required" for an account that is gone,
// 409 "Account is being merged or deleted" while a deletion or recovery of it runs. Code
// that writes files for the account calls `db.check_commit_guard()` right before writing
// them, with no await in between: a fence is up before a deletion or merge looks for the
// account's files, so a file written after the check is always found by it.
#pragma once

#include "db/database.hpp"

#include <string>

namespace korvane {

struct AppState;

inline constexpr const char* kAccountBusyDetail = "Account is being merged or deleted";

// Throws the HttpError above when the account is fenced off or its row is gone.
void require_account_active(AppState& state, db::Session& db, const std::string& user_id);

// Installs require_account_active as the unit of work's commit guard.
void guard_account_work(AppState& state, db::Session& db, std::string user_id);

}  // namespace korvane
