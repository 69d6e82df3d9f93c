// The device-session endpoints under /auth:
//   POST /auth/device   open or refresh a session (installation credential optional)
//   POST /auth/logout   revoke every token of the user (token_version + 1)
//   GET  /auth/me       the signed-in user, without issuing a token
// Each request is one unit of work, committed once at the end; a failure rolls it back.
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_auth_routes(http::Router& router, Services& services);

}  // namespace korvane
