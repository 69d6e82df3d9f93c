#include "api/health_api.hpp"

#include "app/app_state.hpp"

namespace korvane {
namespace {

// Still 200 while the disk refuses ride samples: the server serves, and the control
// command's probe keeps seeing it; the extra member tells the operator what is wrong.
boost::asio::awaitable<http::Response> health(http::Request&, AppState& state) {
  Json answer = Json{{"status", "ok"}};
  if (state.ride_engine && state.ride_engine->storage_failing()) answer["storage"] = "failing";
  co_return http::Response::json(answer);
}

}  // namespace

void register_health_routes(http::Router& router, AppState&) { router.get("/health", health); }

}  // namespace korvane
