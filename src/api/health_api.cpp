#include "api/health_api.hpp"

namespace korvane {
namespace {

boost::asio::awaitable<http::Response> health(http::Request&, AppState&) {
  co_return http::Response::json(Json{{"status", "ok"}});
}

}  // namespace

void register_health_routes(http::Router& router, AppState&) { router.get("/health", health); }

}  // namespace korvane
