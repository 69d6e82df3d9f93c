// The signed-in caller of a request and the guard of the work done for it.
//
// An account that is being merged away or deleted is fenced off from live riding and
// drained of its WebSocket work, but an HTTP request of it that is already running (a
// Strava sync, an import, feedback) could still commit rows or write files for a user that
// no longer exists. So the default for every endpoint that works for a signed-in user is
// a guarded unit of work:
//
//   auto db = services.session();
//   const std::string user_id = signed_in_user(services, db, request);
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
// A read-only endpoint pays nothing for the guard (it runs at commits and file writes).
// The opt-out, unguarded_user, is named at each use with the reason the guard must not
// (or need not) watch that work.
#pragma once

#include "db/database.hpp"
#include "http/message.hpp"

#include <string>

namespace korvane {

struct Services;

inline constexpr const char* kAccountBusyDetail = "Account is being merged or deleted";

// The signed-in caller's user id (401 "Authentication required" otherwise), with the unit
// of work guarded for that account.
std::string signed_in_user(Services& services, db::Session& db, const http::Request& request);

// The signed-in caller's user id, the unit of work left unguarded. For work that ends the
// account itself (its deletion: the guard would refuse its own commit), or whose units of
// work find every row they write by the owner's id, so that an account merged away or
// deleted meanwhile leaves them nothing to write.
std::string unguarded_user(Services& services, db::Session& db, const http::Request& request);

// Guards the unit of work for `user_id`: for endpoints that find the caller another way
// (a session token that may name a user row that is gone).
void guard_account_work(Services& services, db::Session& db, std::string user_id);

}  // namespace korvane
