// GET /health: {"status": "ok"} for anyone (the control command's liveness probe), with
// "storage": "failing" added while ride logs cannot be written (a full disk).
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_health_routes(http::Router& router, Services& services);

}  // namespace korvane
