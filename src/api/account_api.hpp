// The account endpoints under /api/account:
//   GET    /api/account/profile  the public user payload of the caller
//   PATCH  /api/account/profile  nickname, weight and FTP (auth/account_profile.hpp)
//   DELETE /api/account          the account and everything it owns (auth/account_deletion.hpp):
//                                204; 404 "Account not found"; 409 "Account deletion already
//                                in progress" while its deletion or a recovery of it runs
// Each needs a signed-in user (401 "Authentication required"); the profile endpoints also a
// user row that still exists (401 otherwise).
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_account_routes(http::Router& router, Services& services);

}  // namespace korvane
