// GET /static/classic/{path}: the route thumbnails below the classic static directory.
// Nothing outside that directory is ever served (see http/static_files.hpp).
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_static_routes(http::Router& router, Services& services);

}  // namespace korvane
