#include "api/health_api.hpp"

#include "api/services.hpp"
#include "http/json_schema.hpp"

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
  namespace js = http::json_schema;
  router.get("/health", [&services](http::Request&) { return health(services); },
             {.summary = "Whether the server serves (the control command's probe)",
              .answers = {http::ok("Serving; \"storage\": \"failing\" while ride logs cannot be written",
                                   js::object({{"status", js::one_of_texts({"ok"})}},
                                              {{"storage", js::one_of_texts({"failing"})}}))}});
}

}  // namespace korvane
