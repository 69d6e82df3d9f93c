#include "api/static_api.hpp"

#include "app/app_state.hpp"
#include "http/static_files.hpp"

#include <memory>

namespace korvane {

void register_static_routes(http::Router& router, AppState& state) {
  auto files = std::make_shared<http::StaticFiles>(state.settings.classic_static_dir());
  router.get("/static/classic/{path:path}",
             [files](http::Request& request, AppState&) -> boost::asio::awaitable<http::Response> {
               co_return files->serve(request.path_params.at("path"), request.target);
             });
}

}  // namespace korvane
