// One table per API area that maps the domain errors its handlers let through to an HTTP
// status and `detail`, so handlers hold no try/catch of their own. Rules are tried in
// order, so a derived error type goes before its base. An error no rule names passes on
// unchanged: an HttpError answers itself, anything else is logged and answered 500.
#pragma once

#include "http/message.hpp"
#include "http/router.hpp"

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace korvane::http {

class ErrorTable {
 public:
  struct Rule {
    bool (*matches)(const std::exception&) = nullptr;
    int status = 500;
    std::optional<std::string> detail;  // none: the error's own text
    Json (*build_detail)(const std::exception&) = nullptr;  // set: the detail built from the error
  };

  // Errors of type E (or derived from it) answer `status` with the error's text.
  template <class E>
  static Rule map(int status) {
    return Rule{[](const std::exception& error) { return dynamic_cast<const E*>(&error) != nullptr; }, status,
                std::nullopt};
  }
  // Errors of type E answer `status` with a fixed detail.
  template <class E>
  static Rule map(int status, std::string detail) {
    auto rule = map<E>(status);
    rule.detail = std::move(detail);
    return rule;
  }

  // Errors of type E answer `status` with the detail `Build` makes of them (a 422 list
  // naming the field, ...).
  template <class E, Json (*Build)(const E&)>
  static Rule map_built(int status) {
    auto rule = map<E>(status);
    rule.build_detail = [](const std::exception& error) { return Build(dynamic_cast<const E&>(error)); };
    return rule;
  }

  ErrorTable(std::initializer_list<Rule> rules) : rules_(rules) {}

  // The answer for `error` under this table, or none when no rule names it.
  std::optional<HttpError> translate(const std::exception& error) const;
  // `handler` with its errors translated; the table must outlive the returned handler.
  Handler wrap(Handler handler) const;

 private:
  std::vector<Rule> rules_;
};

// Registers an area's routes: each endpoint is bound to the area's context (the services it
// works with, living as long as the router) and runs under the area's error table.
//   awaitable<Response> get_ride(Request& request, Services& services);
//   auto routes = with_errors(router, kRideErrors, services);
//   routes.get("/api/rides/{ride_id}", get_ride);
//   routes.post("/api/routes/import-gpx", import_gpx_route, {.body_limit = kRouteImportBodyLimit});
template <class Context>
class RouteGroup {
 public:
  using Endpoint = boost::asio::awaitable<Response> (*)(Request&, Context&);

  RouteGroup(Router& router, const ErrorTable& errors, Context& context)
      : router_(router), errors_(errors), context_(context) {}
  void get(std::string pattern, Endpoint e, RouteOptions o = {}) { router_.get(std::move(pattern), bind(e), o); }
  void post(std::string pattern, Endpoint e, RouteOptions o = {}) { router_.post(std::move(pattern), bind(e), o); }
  void put(std::string pattern, Endpoint e, RouteOptions o = {}) { router_.put(std::move(pattern), bind(e), o); }
  void patch(std::string pattern, Endpoint e, RouteOptions o = {}) { router_.patch(std::move(pattern), bind(e), o); }
  void del(std::string pattern, Endpoint e, RouteOptions o = {}) { router_.del(std::move(pattern), bind(e), o); }

 private:
  // Not a coroutine: it hands back the endpoint's own coroutine, whose arguments (the
  // request of the connection, the long-lived context) outlive it.
  Handler bind(Endpoint endpoint) {
    return errors_.wrap([endpoint, &context = context_](Request& request) { return endpoint(request, context); });
  }

  Router& router_;
  const ErrorTable& errors_;
  Context& context_;
};

template <class Context>
RouteGroup<Context> with_errors(Router& router, const ErrorTable& errors, Context& context) {
  return RouteGroup<Context>(router, errors, context);
}

}  // namespace korvane::http
