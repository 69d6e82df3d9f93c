#include "api/rides_api.hpp"

#include "api/account_guard.hpp"
#include "api/services.hpp"
#include "auth/identity.hpp"
#include "http/error_table.hpp"
#include "http/validation.hpp"
#include "rides/ride_deletion.hpp"
#include "rides/ride_queries.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

const http::ErrorTable kRideErrors = {
    http::ErrorTable::map<RideNotFoundError>(404),
    http::ErrorTable::map<RideResetRefusedError>(400),
};

const http::Schema kRidePath = {Field::string("ride_id")};

std::string ride_id_of(const Request& request) { return http::validate_path(request, kRidePath).text("ride_id"); }

// A ride is busy while it is live or being finalized, while a connection still carries it,
// or while its owner's account is being deleted or merged: deleting it then would pull the
// rows from under the live ride service.
bool ride_is_busy(const Services& services, const db::Ride& ride) {
  return services.ride_engine.is_user_revoked(ride.user_id) ||
         services.ride_engine.is_ride_active_or_finalizing(ride.id) ||
         services.connection_manager.count_ride_connections(ride.id) > 0;
}

asio::awaitable<Response> get_rides(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  co_return Response::json(list_rides(db, services.ride_store, user_id));
}

asio::awaitable<Response> get_ride(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  const auto record = fetch_ride_with_summary(db, services.ride_store, ride_id_of(request), user_id);
  if (!record) throw RideNotFoundError();
  co_return Response::json(ride_to_dict(*record));
}

asio::awaitable<Response> get_ride_samples(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  const auto ride = find_owned_ride(db, ride_id_of(request), user_id);
  if (!ride) throw RideNotFoundError();
  // Streamed: a long ride's answer is never held whole (the log is read 64 KiB at a time
  // between the socket writes).
  co_return Response::streamed("application/json", ride_samples_text(services.ride_store, ride->id));
}

asio::awaitable<Response> reset_ride_start(Request& request, Services& services) {
  // ResetRideStartRequest. A position along the route is never negative; one that is not
  // finite would be stored in the rider's presence and logged as is.
  static const http::Schema kSchema = {Field::number("distance_m").allow_null().at_least(0.0).finite()};
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);  // 401 before any body check
  const auto body = http::validate_body(request, kSchema);
  const auto distance_m = body.optional_number("distance_m");
  const std::string ride_id = ride_id_of(request);

  check_resettable_ride(db, ride_id, user_id);
  if (!co_await services.ride_engine.reset_ride_start(ride_id, user_id, distance_m)) {
    throw http::HttpError(404, "Active ride not found");
  }
  co_await db.begin_write();
  clear_ride_totals(db, ride_id, user_id);
  db.commit();

  Json answer = Json::object();
  answer["ride_id"] = ride_id;
  answer["status"] = "reset";
  answer["distance_m"] = distance_m ? Json(*distance_m) : Json(nullptr);
  co_return Response::json(answer);
}

asio::awaitable<Response> delete_ride(Request& request, Services& services) {
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  const std::string ride_id = ride_id_of(request);

  co_await db.begin_write();
  const auto ride = find_owned_ride(db, ride_id, user_id);
  if (!ride) throw RideNotFoundError();
  if (ride_is_busy(services, *ride)) throw http::HttpError(409, "Ride is active or still finalizing");
  const auto artifacts = delete_owned_ride_records(db, ride_id, user_id, services.ride_store);
  if (!artifacts) throw RideNotFoundError();
  db.commit();
  remove_files(artifacts->file_paths);
  co_return Response::empty(204);
}

}  // namespace

void register_rides_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kRideErrors, services);
  routes.get("/api/rides", get_rides);
  routes.get("/api/rides/{ride_id}", get_ride);
  routes.get("/api/rides/{ride_id}/samples", get_ride_samples);
  routes.post("/api/rides/{ride_id}/reset-start", reset_ride_start);
  routes.del("/api/rides/{ride_id}", delete_ride);
}

}  // namespace korvane
