#include "api/rides_api.hpp"

#include "app/app_state.hpp"
#include "auth/identity.hpp"
#include "http/error_table.hpp"
#include "http/validation.hpp"
#include "rides/ride_deletion.hpp"
#include "rides/ride_queries.hpp"

#include <cmath>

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

const std::string& ride_id_of(const Request& request) { return request.path_params.at("ride_id"); }

// A ride is busy while it is live or being finalized, while a connection still carries it,
// or while its owner's account is being deleted or merged: deleting it then would pull the
// rows from under the live ride service.
bool ride_is_busy(const AppState& state, const db::Ride& ride) {
  if (state.ride_engine &&
      (state.ride_engine->is_user_revoked(ride.user_id) || state.ride_engine->is_ride_active_or_finalizing(ride.id))) {
    return true;
  }
  return state.connection_manager && state.connection_manager->count_ride_connections(ride.id) > 0;
}

asio::awaitable<Response> get_rides(Request& request, AppState& state) {
  auto db = state.session();
  const std::string user_id = get_current_user_id(db, state.tokens, request);
  co_return Response::json(list_rides(db, state.ride_store, user_id));
}

asio::awaitable<Response> get_ride(Request& request, AppState& state) {
  auto db = state.session();
  const std::string user_id = get_current_user_id(db, state.tokens, request);
  const auto record = fetch_ride_with_summary(db, state.ride_store, ride_id_of(request), user_id);
  if (!record) throw RideNotFoundError();
  co_return Response::json(ride_to_dict(*record));
}

asio::awaitable<Response> get_ride_samples(Request& request, AppState& state) {
  auto db = state.session();
  const std::string user_id = get_current_user_id(db, state.tokens, request);
  const auto ride = find_owned_ride(db, ride_id_of(request), user_id);
  if (!ride) throw RideNotFoundError();
  // Streamed: a long ride's answer is never held whole (the log is read 64 KiB at a time
  // between the socket writes).
  co_return Response::streamed("application/json", ride_samples_text(state.ride_store, ride->id));
}

asio::awaitable<Response> reset_ride_start(Request& request, AppState& state) {
  // ResetRideStartRequest. A position along the route is never negative; one that is not
  // finite would be stored in the rider's presence and logged as is.
  static const http::Schema kSchema = {Field::number("distance_m").allow_null().at_least(0.0)};
  auto db = state.session();
  const std::string user_id = get_current_user_id(db, state.tokens, request);  // 401 before any body check
  const auto body = http::validate_body(request, kSchema);
  const auto distance_m = body.optional_number("distance_m");
  if (distance_m && !std::isfinite(*distance_m)) {
    http::Problems problems;
    problems.add("finite_number", Json::array({"body", "distance_m"}), "Input should be a finite number",
                 body["distance_m"]);
    problems.throw_if_any();
  }
  const std::string ride_id = ride_id_of(request);

  check_resettable_ride(db, ride_id, user_id);
  if (!state.ride_engine) throw http::HttpError(503, "Ride engine is not available");
  if (!co_await state.ride_engine->reset_ride_start(ride_id, user_id, distance_m)) {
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

asio::awaitable<Response> delete_ride(Request& request, AppState& state) {
  auto db = state.session();
  const std::string user_id = get_current_user_id(db, state.tokens, request);
  const std::string ride_id = ride_id_of(request);

  co_await db.begin_write();
  const auto ride = find_owned_ride(db, ride_id, user_id);
  if (!ride) throw RideNotFoundError();
  if (ride_is_busy(state, *ride)) throw http::HttpError(409, "Ride is active or still finalizing");
  const auto artifacts = delete_owned_ride_records(db, ride_id, user_id, state.ride_store);
  if (!artifacts) throw RideNotFoundError();
  db.commit();
  remove_files(artifacts->file_paths);
  co_return Response::empty(204);
}

}  // namespace

void register_rides_routes(http::Router& router, AppState&) {
  auto routes = http::with_errors(router, kRideErrors);
  routes.get("/api/rides", get_rides);
  routes.get("/api/rides/{ride_id}", get_ride);
  routes.get("/api/rides/{ride_id}/samples", get_ride_samples);
  routes.post("/api/rides/{ride_id}/reset-start", reset_ride_start);
  routes.del("/api/rides/{ride_id}", delete_ride);
}

}  // namespace korvane
