// GET /health: {"status": "ok"} for anyone (the control command's liveness probe).
#pragma once

#include "http/router.hpp"

namespace korvane {

void register_health_routes(http::Router& router, AppState& state);

}  // namespace korvane
