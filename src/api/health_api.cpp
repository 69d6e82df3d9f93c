#include "api/health_api.hpp"

#include "api/services.hpp"

namespace korvane {
namespace {

// Still 200 while the disk refuses ride samples: the server serves, and the control
// command's probe keeps seeing it; the extra member tells the operator what is wrong.
boost::asio::awaitable<http::Response> health(Services& services) {
  Json answer = Json{{"status", "ok"}};
  if (services.ride_engine.storage_failing()) answer["storage"] = "failing";
  co_return http::Response::json(answer);
}

}  // namespace

void register_health_routes(http::Router& router, Services& services) {
  router.get("/health", [&services](http::Request&) { return health(services); });
}

}  // namespace korvane
