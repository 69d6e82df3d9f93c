// GET /openapi.json: the OpenAPI 3.1.0 description of every HTTP route of the server (the
// WebSocket /ws is not an HTTP route and is not in it), for anyone. Registered after every
// other route: the document is made once, from the whole table, and served as made.
#pragma once

#include "http/router.hpp"

namespace korvane {

// The version the description gives the API; raised when an endpoint changes for clients.
inline constexpr const char* kApiVersion = "1.0.0";

void register_openapi_route(http::Router& router);

}  // namespace korvane
