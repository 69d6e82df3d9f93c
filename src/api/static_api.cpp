/*
 * Registers one GET route that hands the path below /static/classic, with the request target, to a
 * file server rooted at the classic static directory.
 */
#include "api/static_api.hpp"

#include "api/services.hpp"
#include "http/static_files.hpp"
#include "http/validation.hpp"

#include <memory>

namespace korvane {

void register_static_routes(http::Router& router, Services& services) {
  // The lambda's shared pointer keeps the server alive as long as the route.
  auto files = std::make_shared<http::StaticFiles>(services.settings.classic_static_dir());
  router.get("/static/classic/{path:path}",
             [files](http::Request& request) -> boost::asio::awaitable<http::Response> {
               static const http::Schema kPath = {http::Field::string("path")};
               co_return files->serve(http::validate_path(request, kPath).text("path"), request.target);
             });
}

}  // namespace korvane
