// The Strava sign-in endpoints under /auth:
//   GET  /auth/strava/config    whether Strava credentials are configured
//   GET  /auth/strava           the authorization address and a new OAuth state
//   GET  /auth/strava/callback  Strava's redirect: exchange the code, show the consent page
//   POST /auth/strava/confirm   the consent page's form: Connect links (or recovers), Cancel ends
//   GET  /auth/strava/result    the session payload once Connect completed (202 before)
//   POST /auth/strava/unlink    remove the Strava link and tokens; a fresh session payload
// The flow and its guarantees are described in auth/strava_signin.hpp,
// auth/sign_in_entries.hpp and auth/strava_consent.hpp. The consent and the pages the
// confirmation answers carry the page security headers (http/page_security.hpp).
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_strava_auth_routes(http::Router& router, Services& services);

}  // namespace korvane
