// The rider queries under /api/riders, answered from the live ride service's memory (only
// a join link naming a ride reads the database). Every endpoint needs a signed-in caller.
//   GET /api/riders/active                 every live rider, in the riders map's order
//   GET /api/riders/nearby                 riders near a user's first live ride (rider_id, radius_km)
//   GET /api/riders/directory              the rider directory (exclude_self)
//   GET /api/riders/join                   a join link resolved into its join_route message
//   GET /api/riders/{rider_id}/position    one user's first live ride
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_riders_routes(http::Router& router, Services& services);

}  // namespace korvane
