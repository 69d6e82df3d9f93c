// The OpenAPI 3.1.0 document of a router's table: every route with its path parameters,
// query members, request body, answers and security, from what each route declared when it
// was registered (http/route_declaration.hpp) and the validation schemas it validates with,
// so the description follows the routes. Made once, after the last route is registered.
#pragma once

#include "common/json_text.hpp"
#include "http/router.hpp"

#include <string>
#include <string_view>

namespace korvane::http {

struct ApiInfo {
  std::string title;
  std::string version;
  std::string description;
};

// Throws std::logic_error for a table it cannot describe truthfully: a route registered
// twice, an answer declared twice, two components of one name with different schemas.
Json openapi_document(const Router& router, const ApiInfo& info);

// A router pattern as an OpenAPI path template: "{rest:path}" becomes "{rest}".
std::string openapi_path(std::string_view pattern);

}  // namespace korvane::http
