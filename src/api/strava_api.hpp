// The Strava endpoints: the proxy under /api/strava, through which a client that linked
// Strava sees its athlete, mirrors its activities and routes into the server's cache,
// lists the cached items and opens any of them as a rideable route; and the upload of a
// finished ride, POST /api/rides/{ride_id}/upload-to-strava.
//  - Every proxy endpoint answers 401 "Authentication required" without a signed-in user,
//    then 403 "Strava is not connected for this user" without a stored Strava token,
//    before it reads anything else (path and query included).
//  - A `{source_id}` is a Strava id: decimal digits of a whole number below 2^63, kept as
//    text (exact beyond 2^53); anything else is answered 422. It reaches Strava URLs and
//    file names, so nothing else may pass. The one exception is the route preview (a
//    route path with a non-empty `polyline`): it stores nothing and calls no one, and
//    answers any id as given.
//  - The `sync-status` paths are literal and rank above the `{source_id}` patterns.
//  - Opening an activity or a route (without a polyline) rewrites a route row, so the live
//    ride service drops its cached route message for the answered route id.
//  - The upload answers 200 {strava_activity_id, strava_url}, 400 with the refusal's text,
//    409 while another upload of the same ride runs, 502 when Strava answered an error
//    status or could not be reached (the token refresh included), with a detail that names
//    the cause; the request stays open while Strava processes the file (up to about two
//    minutes).
// Failures of the proxy endpoints' Strava calls (unreachable, refused, a refused token
// refresh, geometry errors) are not mapped: 500.
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_strava_routes(http::Router& router, Services& services);

}  // namespace korvane
