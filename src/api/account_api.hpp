// The account endpoints under /api/account:
//   GET    /api/account/profile  the public user payload of the caller
//   PATCH  /api/account/profile  nickname, weight and FTP (auth/account_profile.hpp)
// Each needs a signed-in user whose row still exists (401 "Authentication required").
#pragma once

#include "http/router.hpp"

namespace korvane {

void register_account_routes(http::Router& router, AppState& state);

}  // namespace korvane
