/*
 * Turns client /ws JSON into typed message structs and builds the JSON objects the server sends.
 * Each parse_* function first requires an object, then reads its members one after another through
 * the helpers in the anonymous namespace. Those helpers look a member up with json_member::find,
 * check its JSON kind and length, and throw ProtocolError at the first problem, so a message with
 * several faults reports only the earliest member in that reading order. The builders set members
 * one by one and write an empty optional as JSON null. rider_json is the single place where rider
 * objects are assembled from a RiderPresence.
 */
#include "live/protocol.hpp"

#include "common/json_members.hpp"
#include "common/text.hpp"

#include <cmath>
#include <limits>

namespace korvane::live {
namespace {

// The message reads "member: problem", for example "route_id: required" or "lat: must be a
// number".
[[noreturn]] void fail(const std::string& member, const std::string& problem) {
  throw ProtocolError(member + ": " + problem);
}

using json_member::Absent;

// The largest size_t marks "no length bound", so within() skips the check entirely.
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

const std::string& within(const std::string& value, const char* name, std::size_t max_length) {
  // The byte size is tested first and the && short-circuits, so text::length only runs on values
  // with more bytes than max_length.
  if (max_length != kUnbounded && value.size() > max_length && text::length(value) > max_length) {
    fail(name, "must have at most " + std::to_string(max_length) + " characters");
  }
  return value;
}

// Only a missing member counts as absent here; a member present as null is found, is not a string,
// and fails with "must be text".
std::string required_text(const Json& m, const char* name, std::size_t max_length = kUnbounded) {
  const Json* v = json_member::find(m, name, Absent::Missing);
  if (v == nullptr) fail(name, "required");
  if (!v->is_string()) fail(name, "must be text");
  return within(v->get_ref<const std::string&>(), name, max_length);
}

// A missing member and a null member both give nullopt; any other non-string value is refused.
std::optional<std::string> nullable_text(const Json& m, const char* name, std::size_t max_length = kUnbounded) {
  const Json* v = json_member::find(m, name, Absent::MissingOrNull);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) fail(name, "must be text or null");
  return within(v->get_ref<const std::string&>(), name, max_length);
}

// The fallback applies only when the member is missing; an explicit null still fails as "must be
// text".
std::string text_or_default(const Json& m, const char* name, const char* fallback,
                            std::size_t max_length = kUnbounded) {
  const Json* v = json_member::find(m, name, Absent::Missing);
  if (v == nullptr) return fallback;
  if (!v->is_string()) fail(name, "must be text");
  return within(v->get_ref<const std::string&>(), name, max_length);
}

// Any JSON number is accepted, integer or float, and returned as a double.
double as_number(const Json& v, const char* name) {
  if (!v.is_number()) fail(name, "must be a number");
  return v.get<double>();
}

double required_number(const Json& m, const char* name) {
  const Json* v = json_member::find(m, name, Absent::Missing);
  if (v == nullptr) fail(name, "required");
  return as_number(*v, name);
}

double number_or_default(const Json& m, const char* name, double fallback) {
  const Json* v = json_member::find(m, name, Absent::Missing);
  return v == nullptr ? fallback : as_number(*v, name);
}

std::optional<double> nullable_number(const Json& m, const char* name) {
  const Json* v = json_member::find(m, name, Absent::MissingOrNull);
  if (v == nullptr) return std::nullopt;
  return as_number(*v, name);
}

// Missing or null still gives nullopt. NaN, ±Infinity and -0.5 are refused. -0.0 passes, because
// -0.0 < 0.0 is false.
std::optional<double> nullable_finite_non_negative(const Json& m, const char* name) {
  auto value = nullable_number(m, name);
  if (value && (!std::isfinite(*value) || *value < 0.0)) fail(name, "must be finite and not below 0");
  return value;
}

// Whole-valued floats are accepted too: 3.0 gives 3, while 3.5 fails. 1e19 also fails, because the
// 9.2e18 bound keeps the cast inside int64's range, whose maximum is about 9.22e18.
std::int64_t integer_or_default(const Json& m, const char* name, std::int64_t fallback) {
  const Json* v = json_member::find(m, name, Absent::Missing);
  if (v == nullptr) return fallback;
  // is_number_integer() holds for unsigned values too: those (all above int64's range, as
  // the reader keeps smaller ones signed) are refused first instead of wrapping around.
  if (v->is_number_unsigned()) fail(name, "out of range");
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  // Reached for text, booleans, null, fractional or non-finite floats, and floats at or beyond the
  // bound.
  fail(name, "must be an integer");
}

// Returns a copy of the object; null or missing gives nullopt.
std::optional<Json> nullable_object(const Json& m, const char* name) {
  const Json* v = json_member::find(m, name, Absent::MissingOrNull);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) fail(name, "must be an object or null");
  return *v;
}

void require_object(const Json& message) {
  if (!message.is_object()) throw ProtocolError("message must be a JSON object");
}

// Unlike within(), this also sets a lower bound: an empty string "" fails, while null or missing
// passes as nullopt.
std::optional<std::string> bounded_text(const Json& m, const char* name, std::size_t max_length) {
  auto value = nullable_text(m, name);
  if (value) {
    const auto n = text::length(*value);
    if (n < 1 || n > max_length) fail(name, "must have 1 to " + std::to_string(max_length) + " characters");
  }
  return value;
}

}  // namespace

// Only names with more bytes than the bound are touched; the name is resized to the byte size of
// text::truncate's result.
std::string bounded_rider_name(std::string name) {
  if (name.size() > kMaxRiderNameLength) name.resize(text::truncate(name, kMaxRiderNameLength).size());
  return name;
}

// The type member must be text, but its value is not compared here.
AuthMessage parse_auth(const Json& m) {
  require_object(m);
  required_text(m, "type");
  return AuthMessage{nullable_text(m, "token"), nullable_text(m, "client_session_id", kMaxClientSessionIdLength)};
}

JoinRouteMessage parse_join_route(const Json& m) {
  require_object(m);
  required_text(m, "type");
  JoinRouteMessage out;
  out.route_id = required_text(m, "route_id", kMaxRouteIdLength);
  out.ride_id = nullable_text(m, "ride_id");
  out.start_distance_m = nullable_number(m, "start_distance_m");
  out.client_session_id = nullable_text(m, "client_session_id", kMaxClientSessionIdLength);
  out.device_context = nullable_object(m, "device_context");
  return out;
}

LeaveRouteMessage parse_leave_route(const Json& m) {
  require_object(m);
  required_text(m, "type");
  return LeaveRouteMessage{nullable_text(m, "client_session_id", kMaxClientSessionIdLength)};
}

RideSnapshotData parse_ride_snapshot(const Json& m) {
  require_object(m);
  // This check also applies when the snapshot is nested as end_ride's final_snapshot, so that
  // object must carry its own "type": "ride_snapshot".
  if (required_text(m, "type") != "ride_snapshot") fail("type", "must be ride_snapshot");
  RideSnapshotData s;
  s.route_id = required_text(m, "route_id", kMaxRouteIdLength);
  // seq and client_ts default to 0 when missing; null is refused.
  s.seq = integer_or_default(m, "seq", 0);
  s.client_ts = integer_or_default(m, "client_ts", 0);
  s.distance_m = required_number(m, "distance_m");
  s.lat = required_number(m, "lat");
  s.lng = required_number(m, "lng");
  s.bearing = required_number(m, "bearing");
  s.elevation_m = number_or_default(m, "elevation_m", 0.0);
  s.v_mps = required_number(m, "v_mps");
  s.power = required_number(m, "power");
  s.power_smoothed = required_number(m, "power_smoothed");
  s.cadence = nullable_number(m, "cadence");
  s.heart_rate = nullable_number(m, "hr");
  s.grade_pct = required_number(m, "grade_pct");
  s.state = required_text(m, "state", kMaxStateLength);
  s.distance_delta_m = number_or_default(m, "distance_delta_m", 0.0);
  s.elevation_gain_delta_m = number_or_default(m, "elevation_gain_delta_m", 0.0);
  // The running totals must be finite and non-negative, while the deltas above accept any number,
  // including NaN.
  s.distance_ridden_m = nullable_finite_non_negative(m, "distance_ridden_m");
  s.elevation_gain_m = nullable_finite_non_negative(m, "elevation_gain_m");
  return s;
}

EndRideMessage parse_end_ride(const Json& m) {
  require_object(m);
  required_text(m, "type");
  EndRideMessage out;
  out.reason = text_or_default(m, "reason", "user_button", kMaxReasonLength);
  // ride_id allows 1 to 36 characters and operation_id 1 to 64; null or missing leaves them unset.
  out.ride_id = bounded_text(m, "ride_id", 36);
  out.operation_id = bounded_text(m, "operation_id", 64);
  // A missing or null final_snapshot leaves it unset. Otherwise it is parsed in full, and its
  // errors name the inner member without a prefix, for example "lat: required".
  const Json* snapshot = json_member::find(m, "final_snapshot", Absent::MissingOrNull);
  if (snapshot != nullptr) out.final_snapshot = parse_ride_snapshot(*snapshot);
  out.client_session_id = nullable_text(m, "client_session_id", kMaxClientSessionIdLength);
  out.device_context = nullable_object(m, "device_context");
  // Counts how many of the three are given. For example, ride_id and operation_id without
  // final_snapshot gives 2 and throws.
  const int given = int(out.ride_id.has_value()) + int(out.operation_id.has_value()) + int(out.final_snapshot.has_value());
  if (given != 0 && given != 3) throw ProtocolError("ride_id, operation_id and final_snapshot go together");
  return out;
}

// Numbers, arrays and objects fall through to their JSON text via json_text::ws.
std::string type_text(const Json& message) {
  const Json* type = json_member::find(message, "type", Absent::MissingOrNull);
  if (type == nullptr) return "None";
  if (type->is_string()) return type->get<std::string>();
  // Booleans print as True or False rather than in their JSON form.
  if (type->is_boolean()) return type->get<bool>() ? "True" : "False";
  return json_text::ws(*type);
}

Json hello_message(const std::string& connection_id) {
  Json m = Json::object();
  m["type"] = "hello";
  m["user_id"] = connection_id;
  return m;
}

Json auth_ok_message(const std::string& user_id, const std::string& name, const std::optional<std::string>& nickname,
                     const std::optional<std::string>& avatar_url) {
  Json user = Json::object();
  user["id"] = user_id;
  user["name"] = name;
  // nickname and avatar are always present, as null when not given.
  user["nickname"] = nickname ? Json(*nickname) : Json();
  user["avatar"] = avatar_url ? Json(*avatar_url) : Json();
  Json m = Json::object();
  m["type"] = "auth_ok";
  m["user"] = std::move(user);
  return m;
}

Json auth_failed_message() { return Json{{"type", "auth_failed"}}; }

Json ride_joined_message(const std::string& ride_id, const std::string& route_id, bool resumed) {
  Json m = Json::object();
  m["type"] = "ride_joined";
  m["ride_id"] = ride_id;
  m["route_id"] = route_id;
  // resumed appears only when true; otherwise the member is left out.
  if (resumed) m["resumed"] = true;
  return m;
}

Json rider_left_message(const std::string& type, const std::string& user_id, const std::optional<std::string>& ride_id) {
  Json m = Json::object();
  m["type"] = type;
  // id is the ride id when there is one, else the user id. With ride_id unset and user "u1", id is
  // "u1" and ride_id is null.
  m["id"] = ride_id ? *ride_id : user_id;
  m["rider_id"] = user_id;
  m["ride_id"] = ride_id ? Json(*ride_id) : Json();
  return m;
}

Json ride_ended_message(const std::optional<std::string>& ride_id, const std::optional<std::string>& operation_id,
                        const std::string& reason) {
  Json m = Json::object();
  m["type"] = "ride_ended";
  m["ride_id"] = ride_id ? Json(*ride_id) : Json();
  m["operation_id"] = operation_id ? Json(*operation_id) : Json();
  m["reason"] = reason;
  return m;
}

Json plain_error_message(const std::string& text) {
  Json m = Json::object();
  m["type"] = "error";
  m["message"] = text;
  return m;
}

Json coded_error_message(const std::string& code, const std::string& text, const std::optional<std::string>& ride_id,
                         const std::optional<std::string>& operation_id, bool retryable) {
  Json m = Json::object();
  m["type"] = "error";
  m["code"] = code;
  m["message"] = text;
  m["ride_id"] = ride_id ? Json(*ride_id) : Json();
  m["operation_id"] = operation_id ? Json(*operation_id) : Json();
  // retryable is always written, so clients see false explicitly.
  m["retryable"] = retryable;
  return m;
}

Json empty_route_message(const std::string& route_id) {
  Json m = Json::object();
  m["type"] = "route";
  m["route_id"] = route_id;
  // points is an empty array, never null.
  m["points"] = Json::array();
  return m;
}

Json overlay_html_message(const std::string& html) {
  Json m = Json::object();
  m["type"] = "overlay_html";
  m["html"] = html;
  return m;
}

Json overlay_clear_message() { return Json{{"type", "overlay_clear"}}; }

Json join_route_message(const std::string& route_id) {
  Json m = Json::object();
  m["type"] = "join_route";
  m["route_id"] = route_id;
  return m;
}

// Members are written in the order given. A member listed twice writes the same key again, and Id
// and RideId both take ride_id.
Json rider_json(const RiderPresence& p, std::initializer_list<RiderMember> members) {
  Json rider = Json::object();
  for (const auto member : members) {
    switch (member) {
      case RiderMember::Id: rider["id"] = p.ride_id; break;
      case RiderMember::RiderId: rider["rider_id"] = p.rider_id; break;
      case RiderMember::RideId: rider["ride_id"] = p.ride_id; break;
      case RiderMember::Name: rider["name"] = p.name; break;
      case RiderMember::RouteId: rider["route_id"] = p.route_id; break;
      case RiderMember::Lat: rider["lat"] = p.lat; break;
      case RiderMember::Lng: rider["lng"] = p.lng; break;
      case RiderMember::Bearing: rider["bearing"] = p.bearing; break;
      case RiderMember::SpeedMps: rider["speed_mps"] = p.v_mps; break;
      // The shown power is the smoothed value, not the raw power.
      case RiderMember::Power: rider["power"] = p.power_smoothed; break;
      case RiderMember::DistanceM: rider["distance_m"] = p.distance_m; break;
      case RiderMember::GradePct: rider["grade_pct"] = p.grade_pct; break;
      case RiderMember::State: rider["state"] = p.state; break;
      case RiderMember::ElevationGainM: rider["elevation_gain_m"] = p.elevation_gain_m; break;
    }
  }
  return rider;
}

Json rider_joined_message(const RiderPresence& presence) {
  using M = RiderMember;
  Json m = Json::object();
  m["type"] = "rider_joined";
  // Speed, distance, grade, state and elevation gain are left out of the joined announcement.
  m["rider"] = rider_json(presence, {M::Id, M::RiderId, M::RideId, M::Name, M::Lat, M::Lng, M::Bearing, M::Power,
                                     M::RouteId});
  return m;
}

}  // namespace korvane::live
