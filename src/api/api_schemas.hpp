// The answer bodies several endpoints share, as named schemas of the API description
// (GET /openapi.json). Each says the members its builder writes, always present unless
// listed as optional; a number a computation may leave undefined is number-or-null.
#pragma once

#include "http/route_declaration.hpp"

namespace korvane::api_schemas {

const http::Component& session();         // {"token", "user"}: a session token and its user (auth/tokens.hpp)
const http::Component& session_user();    // the user of a session payload
const http::Component& public_user();     // the public user payload (auth/public_name.hpp)
const http::Component& ride();            // a ride with its summary (rides/ride_queries.hpp)
const http::Component& ride_sample();     // one sample of a ride's log
const http::Component& route();          // the route payload (routes/rideable_routes.hpp)
const http::Component& route_summary();   // an item of the saved-route list
const http::Component& rider();           // a live rider (live/rider_directory.hpp)
const http::Component& sync_status();     // a Strava sync's state
const http::Component& sync_result();     // a Strava sync's outcome

}  // namespace korvane::api_schemas
