#include "api/static_api.hpp"

#include "api/services.hpp"
#include "http/static_files.hpp"
#include "http/validation.hpp"

#include <memory>

namespace korvane {
namespace {

const http::Schema kFilePath = {http::Field::string("path")};

}  // namespace

void register_static_routes(http::Router& router, Services& services) {
  auto files = std::make_shared<http::StaticFiles>(services.settings.classic_static_dir());
  router.get("/static/classic/{path:path}",
             [files](http::Request& request) -> boost::asio::awaitable<http::Response> {
               co_return files->serve(http::validate_path(request, kFilePath).text("path"), request.target);
             },
             {.summary = "A file of the classic catalogue's static directory (route thumbnails)",
              .path = &kFilePath,
              .answers = {http::content_answer(200, "The file, typed by its extension (thumbnails are SVG)",
                                               "image/svg+xml"),
                          http::error(404, "\"Not Found\": no such file below the directory.")}});
}

}  // namespace korvane
