// The two HTML pages of a rider's rides:
//   GET /api/rides/history               every ride as a table row, newest first
//   GET /api/rides/{ride_id}/summary     one ride's figures, charts, zones and Strava card
// Both take the session token from the `token` query member (so a browser can open them
// from a link) or else from the bearer header; without a valid one they answer 401 with
// the usual JSON body, not a page. Links between the pages carry the token along, so every
// page is sent with `Referrer-Policy: no-referrer`: the address holding the token never
// leaks to a linked site (Strava) through the Referer header.
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_pages_routes(http::Router& router, Services& services);

}  // namespace korvane
