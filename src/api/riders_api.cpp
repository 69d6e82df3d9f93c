/*
 * Serves the live-rider queries: every active rider, the riders near one rider, the rider
 * directory, a join link and one rider's position. Each handler first requires a signed-in caller,
 * then reads live state from the ride engine (and, for the directory, from the connection
 * manager); nothing is written. Lookups that find no active rider, ride or route throw, and the
 * error table turns those errors into 404, or into 422 for a missing join route.
 */
#include "api/riders_api.hpp"

#include "api/account_guard.hpp"
#include "api/services.hpp"
#include "auth/identity.hpp"
#include "http/error_table.hpp"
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

Json rider_objects(const std::vector<live::PresencePtr>& presences) {
  Json riders = Json::array();
  for (const auto& presence : presences) riders.push_back(live::rider_object(*presence));
  return riders;
}

asio::awaitable<Response> active_riders(Request& request, Services& services) {
  auto db = services.session();
  // Only the check matters: the user it returns is dropped, so any signed-in caller sees every
  // rider.
  signed_in_user(services, db, request);
  co_return Response::json(rider_objects(services.ride_engine.get_all_riders()));
}

asio::awaitable<Response> nearby_riders(Request& request, Services& services) {
  static const http::Schema kSchema = {Field::string("rider_id").require(),
                                       Field::number("radius_km").or_default(2.0)};
  auto db = services.session();
  signed_in_user(services, db, request);
  // The caller is authenticated before the query is validated, so a request without a valid
  // session is refused for that first, even when its query is also bad.
  const auto query = http::validate_query(request, kSchema);
  const auto origin = live::active_rider(services.ride_engine, query.text("rider_id"));
  // radius_km is 2.0 when the query leaves it out.
  co_return Response::json(rider_objects(services.ride_engine.find_nearby_riders(*origin, query.number("radius_km"))));
}

asio::awaitable<Response> rider_directory(Request& request, Services& services) {
  static const http::Schema kSchema = {Field::boolean("exclude_self").or_default(false)};
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  const auto query = http::validate_query(request, kSchema);
  // With exclude_self=true, the caller's own user id is passed to the engine to be left out of the
  // list; otherwise nothing is excluded.
  const auto exclude = query.boolean("exclude_self") ? std::optional<std::string>(user_id) : std::nullopt;
  const auto stats = services.connection_manager.get_connection_stats();
  // The connected-user count comes from the connection manager's stats, not from the engine's
  // rider list, and is cast to a signed 64-bit number.
  co_return Response::json(live::rider_directory(services.ride_engine.list_live_riders(exclude),
                                                 static_cast<std::int64_t>(stats.connected_users)));
}

asio::awaitable<Response> join_link(Request& request, Services& services) {
  // Both members may be left out, but a member that is given must be non-empty; resolve_join_route
  // decides which one is used.
  static const http::Schema kSchema = {Field::string("route_id").min_len(1), Field::string("ride_id").min_len(1)};
  auto db = services.session();
  signed_in_user(services, db, request);
  const auto query = http::validate_query(request, kSchema);
  const auto route_id = live::resolve_join_route(db, services.ride_engine, query.optional_text("route_id"),
                                                 query.optional_text("ride_id"));
  co_return Response::json(live::join_answer(route_id));
}

asio::awaitable<Response> rider_position(Request& request, Services& services) {
  auto db = services.session();
  signed_in_user(services, db, request);
  static const http::Schema kPath = {Field::string("rider_id")};
  const auto rider_id = http::validate_path(request, kPath).text("rider_id");
  co_return Response::json(live::rider_object(*live::active_rider(services.ride_engine, rider_id)));
}

}  // namespace

void register_riders_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kRidersErrors, services);
  routes.get("/api/riders/active", active_riders);
  routes.get("/api/riders/nearby", nearby_riders);
  routes.get("/api/riders/directory", rider_directory);
  routes.get("/api/riders/join", join_link);
  routes.get("/api/riders/{rider_id}/position", rider_position);
}

}  // namespace korvane
