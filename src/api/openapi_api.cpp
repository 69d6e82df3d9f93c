/*
 * Serves the API description built from the router's own route table. The handler captures a
 * shared string that is empty when the route is registered and is filled once afterwards, so the
 * document describes this route too. Routes registered after this call are missing from the
 * document.
 */
#include "api/openapi_api.hpp"

#include "http/openapi.hpp"

#include <memory>

namespace korvane {

void register_openapi_route(http::Router& router) {
  // The route is in the table it describes: registered first, its text filled in after.
  auto text = std::make_shared<std::string>();
  router.get("/openapi.json",
             [text](http::Request&) -> boost::asio::awaitable<http::Response> {
               co_return http::Response::text(*text, 200, "application/json");
             },
             {.summary = "This description of the HTTP API (OpenAPI 3.1.0)",
              .answers = {http::ok("The OpenAPI document", Json{{"type", "object"}})}});
  const http::ApiInfo info{
      "Korvane Cloud", kApiVersion,
      "The coordination server of the Korvane smart-trainer cycling application. Errors answer "
      "{\"detail\": \"...\"}; a request refused by validation answers 422 with a list of problems."};
  *text = json_text::http(http::openapi_document(router, info));
}

}  // namespace korvane
