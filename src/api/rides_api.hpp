// The ride endpoints under /api/rides, for the signed-in owner of the rides:
//   GET    /api/rides                         every ride of the user, newest first
//   GET    /api/rides/{ride_id}               one ride
//   GET    /api/rides/{ride_id}/samples       its sample log
//   POST   /api/rides/{ride_id}/reset-start   restart a live ride's clock and totals
//   DELETE /api/rides/{ride_id}               delete an ended ride with its data
// Rides are always looked up by ride id and user id: another user's ride is answered
// exactly like a missing one (404 "Ride not found"). The two HTML pages are pages_api's.
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_rides_routes(http::Router& router, Services& services);

}  // namespace korvane
