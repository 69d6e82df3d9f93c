// The Strava sign-in endpoints under /auth:
//   GET  /auth/strava/config    whether Strava credentials are configured
//   GET  /auth/strava           the authorization address and a new OAuth state
//   GET  /auth/strava/callback  Strava's redirect: link (or recover) and show a small page
//   GET  /auth/strava/result    the session payload once the callback completed (202 before)
//   POST /auth/strava/unlink    remove the Strava link and tokens; a fresh session payload
// The flow and its guarantees are described in auth/strava_signin.hpp.
#pragma once

#include "http/router.hpp"

namespace korvane {

void register_strava_auth_routes(http::Router& router, AppState& state);

}  // namespace korvane
