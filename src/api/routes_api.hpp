// The route endpoints under /api/routes (the classic catalogue below /api/routes/classic
// is registered by its own area):
//   POST /api/routes/import           import points, a polyline or a Strava route
//   POST /api/routes/import-from-url  import a Strava route named by a link or an id
//   POST /api/routes/import-gpx       import a GPX document sent as Base64
//   GET  /api/routes                  the caller's routes (`sources` filter)
//   GET  /api/routes/{route_id}       any route, for riding
// Every endpoint needs a signed-in user. After an import has changed a route the live ride
// service drops its cached route message, so riders who join later get the new geometry.
#pragma once

#include "http/router.hpp"
#include "routes/route_import.hpp"

#include <cstddef>

namespace korvane {

// The request body limit of the three import endpoints: a 15 MiB GPX document in Base64
// with room for the rest of its JSON body (the longest file name fully escaped is 6 KiB),
// and no more; a larger body is answered 413 before it is read. A point import of a long
// route is of the same order. Every other route keeps the small default.
inline constexpr std::size_t kRouteImportBodyLimit = MAX_GPX_BASE64_CHARS + 64 * 1024;

struct Services;

void register_route_routes(http::Router& router, Services& services);

}  // namespace korvane
