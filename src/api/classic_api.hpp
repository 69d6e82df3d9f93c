// The published classic catalogue, read-only, for signed-in callers (401 otherwise):
//   GET /api/routes/classic/catalog            the whole tree (503 before a publication)
//   GET /api/routes/classic/pages/{page_id}    one page (404 for an unknown page)
//   GET /api/routes/classic/search             rides of a page and its sub-pages matching `q`
// The catalogue is imported and published by the admin command (cloud_server_admin
// import-classic), never by a request.
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_classic_routes(http::Router& router, Services& services);

}  // namespace korvane
