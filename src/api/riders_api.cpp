#include "api/riders_api.hpp"

#include "api/account_guard.hpp"
#include "api/api_schemas.hpp"
#include "api/services.hpp"
#include "auth/identity.hpp"
#include "http/error_table.hpp"
#include "http/json_schema.hpp"
#include "http/validation.hpp"
#include "live/rider_directory.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

const http::ErrorTable kRidersErrors = {
    http::ErrorTable::map<live::RiderNotActiveError>(404),
    http::ErrorTable::map<live::JoinRideNotFoundError>(404),
    http::ErrorTable::map<live::JoinRouteNotFoundError>(404),
    http::ErrorTable::map<live::JoinRouteMissingError>(422),
};

const http::Schema kNearbyQuery = {Field::string("rider_id").require(), Field::number("radius_km").or_default(2.0)};
const http::Schema kDirectoryQuery = {Field::boolean("exclude_self").or_default(false)};
const http::Schema kJoinQuery = {Field::string("route_id").min_len(1), Field::string("ride_id").min_len(1)};
const http::Schema kRiderPath = {Field::string("rider_id")};

Json rider_objects(const std::vector<live::PresencePtr>& presences) {
  Json riders = Json::array();
  for (const auto& presence : presences) riders.push_back(live::rider_object(*presence));
  return riders;
}

asio::awaitable<Response> active_riders(Request& request, Services& services) {
  auto db = services.session();
  signed_in_user(services, db, request);
  co_return Response::json(rider_objects(services.ride_engine.get_all_riders()));
}

asio::awaitable<Response> nearby_riders(Request& request, Services& services) {
  auto db = services.session();
  signed_in_user(services, db, request);
  const auto query = http::validate_query(request, kNearbyQuery);
  const auto origin = live::active_rider(services.ride_engine, query.text("rider_id"));
  co_return Response::json(rider_objects(services.ride_engine.find_nearby_riders(*origin, query.number("radius_km"))));
}

asio::awaitable<Response> rider_directory(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  const auto query = http::validate_query(request, kDirectoryQuery);
  const auto exclude = query.boolean("exclude_self") ? std::optional<std::string>(user_id) : std::nullopt;
  const auto stats = services.connection_manager.get_connection_stats();
  co_return Response::json(live::rider_directory(services.ride_engine.list_live_riders(exclude),
                                                 static_cast<std::int64_t>(stats.connected_users)));
}

asio::awaitable<Response> join_link(Request& request, Services& services) {
  auto db = services.session();
  signed_in_user(services, db, request);
  const auto query = http::validate_query(request, kJoinQuery);
  const auto route_id = live::resolve_join_route(db, services.ride_engine, query.optional_text("route_id"),
                                                 query.optional_text("ride_id"));
  co_return Response::json(live::join_answer(route_id));
}

asio::awaitable<Response> rider_position(Request& request, Services& services) {
  auto db = services.session();
  signed_in_user(services, db, request);
  const auto rider_id = http::validate_path(request, kRiderPath).text("rider_id");
  co_return Response::json(live::rider_object(*live::active_rider(services.ride_engine, rider_id)));
}

}  // namespace

void register_riders_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kRidersErrors, services);
  namespace js = http::json_schema;
  using http::Access;
  const auto not_riding = http::error(404, "\"Rider not found or not active\": the user rides nowhere now.");
  routes.get("/api/riders/active", active_riders,
             {.summary = "Every live rider",
              .access = Access::SignedIn,
              .answers = {http::ok_list("The live riders", api_schemas::rider())}});
  routes.get("/api/riders/nearby", nearby_riders,
             {.summary = "The live riders near a user's live ride",
              .access = Access::SignedIn,
              .query = &kNearbyQuery,
              .answers = {http::ok_list("The riders within the radius", api_schemas::rider()), not_riding}});
  const Json entry = js::object({{"name", js::text()},
                                 {"route_id", js::text()},
                                 {"ride_id", js::text()},
                                 {"route_name", js::text()},
                                 {"route_total_distance_m", js::number()},
                                 {"route_total_elevation_m", js::number()},
                                 {"distance_m", js::number()},
                                 {"elevation_gain_m", js::number()},
                                 {"progress_distance_m", js::number()},
                                 {"progress_percent", js::number()},
                                 {"state", js::text()},
                                 {"join_link", js::text()}});
  routes.get("/api/riders/directory", rider_directory,
             {.summary = "Who rides where now, with the link to join them",
              .access = Access::SignedIn,
              .query = &kDirectoryQuery,
              .answers = {http::ok("The directory", js::object({{"active_riders", js::integer()},
                                                                {"connected_users", js::integer()},
                                                                {"riders", js::list(entry)}}))}});
  routes.get("/api/riders/join", join_link,
             {.summary = "The WebSocket message that joins a route (given, or of a ride)",
              .access = Access::SignedIn,
              .query = &kJoinQuery,
              .answers = {http::ok("The route and its join message",
                                   js::object({{"route_id", js::text()},
                                               {"join_route_message", Json{{"type", "object"}}}})),
                          http::error(404, "\"Ride not found\" or \"Route not found\"."),
                          http::invalid("A problem list, or \"route_id is required\" when neither member is "
                                        "given.")}});
  routes.get("/api/riders/{rider_id}/position", rider_position,
             {.summary = "Where a user rides now",
              .access = Access::SignedIn,
              .path = &kRiderPath,
              .answers = {http::ok("The user's live rider", api_schemas::rider()), not_riding}});
}

}  // namespace korvane
