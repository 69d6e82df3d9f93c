// The guard of HTTP work done for one account. An account that is being merged away or
// deleted is fenced off from live riding and drained of its WebSocket work, but an HTTP
// request of it that is already running (a Strava sync, an import, feedback) could still
// commit rows or write files for a user that no longer exists. So endpoints that write for
// the caller install this guard on their unit of work:
//
//   auto db = state.session();
//   std::string user_id = guarded_caller_id(state, db, request);
//
// From then on:
//  - Every commit of that unit of work — also the commits made inside domain code, such as
//    a sync that commits page by page — first checks, inside the write transaction, that
//    the account row still exists; otherwise the transaction is rolled back and the request
//    answers 401 "Authentication required". The writer gate is held there, so a deletion or
//    merge either committed before (the account is gone) or starts after this commit and
//    then finds and handles the rows it wrote.
//  - Code that writes files for the account calls `db.check_before_file_write()` right
//    before writing them, with no await in between. That also refuses an account that is
//    fenced off (409 "Account is being merged or deleted"): a deletion or merge looks for
//    the account's files only after its fence is up, so a file written after a passing
//    check is always found by it. Files that rows will name are written inside the write
//    transaction (after begin_write), so the rows reach the database together with them.
#pragma once

#include "db/database.hpp"
#include "http/message.hpp"

#include <string>

namespace korvane {

struct AppState;

inline constexpr const char* kAccountBusyDetail = "Account is being merged or deleted";

// Throws the HttpError above when the account row is gone, or (before a file write) when
// the account is fenced off.
void require_account_active(AppState& state, db::Session& db, const std::string& user_id,
                            db::Session::GuardPoint point);

// Installs require_account_active as the unit of work's guard.
void guard_account_work(AppState& state, db::Session& db, std::string user_id);

// The signed-in caller's user id (401 "Authentication required" otherwise), with the unit
// of work guarded for that account.
std::string guarded_caller_id(AppState& state, db::Session& db, const http::Request& request);

}  // namespace korvane
