// The /ws message shapes: validation of what clients send and builders of what the server
// sends. Every client message is one JSON object with a `type`; members a message does
// not define are ignored. A member with a default may be left out, but null is refused
// unless the member allows it. *number* members are held as doubles (NaN and ±Infinity
// pass, except where declared finite), *integer* members must be JSON numbers without a
// fractional part.
//
// Texts that the server stores or shows to other riders have length bounds (characters):
// a longer `route_id` or `state` breaks the message's shape; a longer end `reason` or
// analytics session id makes an `end_ride` invalid. Rider names are cut to their bound
// where they enter the live view.
#pragma once

#include "common/json_text.hpp"
#include "live/rider_presence.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvane::live {

inline constexpr std::size_t kMaxRouteIdLength = 64;          // `route_id`: rides.route_id, answers
inline constexpr std::size_t kMaxStateLength = 32;            // `state`: shown in nearby answers
inline constexpr std::size_t kMaxReasonLength = 64;           // `reason`: ride_summary.end_reason
inline constexpr std::size_t kMaxClientSessionIdLength = 64;  // `client_session_id`: analytics rows
inline constexpr std::size_t kMaxRiderNameLength = 64;        // the name riders show to others

// `name` cut to kMaxRiderNameLength characters.
std::string bounded_rider_name(std::string name);

// A client message that breaks its shape.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AuthMessage {
  std::optional<std::string> token;
  std::optional<std::string> client_session_id;
};

struct JoinRouteMessage {
  std::string route_id;
  std::optional<std::string> ride_id;
  std::optional<double> start_distance_m;
  std::optional<std::string> client_session_id;
  std::optional<Json> device_context;  // an object when given
};

struct LeaveRouteMessage {
  std::optional<std::string> client_session_id;
};

// One snapshot as the live ride service receives it (`hr` becomes `heart_rate`).
struct RideSnapshotData {
  std::string route_id;
  std::int64_t seq = 0;
  std::int64_t client_ts = 0;
  double distance_m = 0.0;
  double lat = 0.0;
  double lng = 0.0;
  double bearing = 0.0;
  double elevation_m = 0.0;
  double v_mps = 0.0;
  double power = 0.0;
  double power_smoothed = 0.0;
  std::optional<double> cadence;
  std::optional<double> heart_rate;
  double grade_pct = 0.0;
  std::string state;
  double distance_delta_m = 0.0;
  double elevation_gain_delta_m = 0.0;
  std::optional<double> distance_ridden_m;  // finite and >= 0 when given
  std::optional<double> elevation_gain_m;   // finite and >= 0 when given
};

struct EndRideMessage {
  std::string reason = "user_button";
  std::optional<std::string> ride_id;       // 1..36 characters
  std::optional<std::string> operation_id;  // 1..64 characters
  std::optional<RideSnapshotData> final_snapshot;
  std::optional<std::string> client_session_id;
  std::optional<Json> device_context;
};

// Each throws ProtocolError naming the first problem.
AuthMessage parse_auth(const Json& message);
JoinRouteMessage parse_join_route(const Json& message);
LeaveRouteMessage parse_leave_route(const Json& message);
RideSnapshotData parse_ride_snapshot(const Json& message);
// Also enforces that ride_id, operation_id and final_snapshot are all given or all null.
EndRideMessage parse_end_ride(const Json& message);

// The `type` of a message as the "Unknown message type" error prints it ("None" when
// absent or null; text as is; anything else in its JSON form).
std::string type_text(const Json& message);

// Server messages, members in their wire order.
Json hello_message(const std::string& connection_id);
Json auth_ok_message(const std::string& user_id, const std::string& name, const std::optional<std::string>& nickname,
                     const std::optional<std::string>& avatar_url);
Json auth_failed_message();
Json ride_joined_message(const std::string& ride_id, const std::string& route_id, bool resumed);
Json rider_left_message(const std::string& type, const std::string& user_id, const std::optional<std::string>& ride_id);
Json ride_ended_message(const std::optional<std::string>& ride_id, const std::optional<std::string>& operation_id,
                        const std::string& reason);
Json plain_error_message(const std::string& text);
// `retryable`: whether sending the same message again later can succeed.
Json coded_error_message(const std::string& code, const std::string& text, const std::optional<std::string>& ride_id,
                         const std::optional<std::string>& operation_id, bool retryable = false);
Json empty_route_message(const std::string& route_id);
// {"type": "overlay_html", "html"} and {"type": "overlay_clear"}, to every connection or a room.
Json overlay_html_message(const std::string& html);
Json overlay_clear_message();
// The client's own {"type": "join_route", "route_id"}, handed out by join links for the
// client to send over /ws.
Json join_route_message(const std::string& route_id);

// The members a rider object may show, each taken from its presence: Id and RideId are the
// ride id, SpeedMps is v_mps, Power is power_smoothed.
enum class RiderMember { Id, RiderId, RideId, Name, RouteId, Lat, Lng, Bearing, SpeedMps, Power, DistanceM, GradePct,
                         State, ElevationGainM };
// The one builder of rider objects: the given members in the given order.
Json rider_json(const RiderPresence& presence, std::initializer_list<RiderMember> members);

// {"type": "rider_joined", "rider": {id, rider_id, ride_id, name, lat, lng, bearing, power,
// route_id}}, announced to the route's room.
Json rider_joined_message(const RiderPresence& presence);

// Coded errors of snapshots (and of end requests that cannot be written). A rate-limited
// snapshot or one that met a failing disk was neither stored nor answered; the client may
// send it again (retryable). A full log ends the ride (not retryable: a new ride starts).
inline constexpr const char* kRateLimitedCode = "rate_limited";
inline constexpr const char* kRateLimitedText = "too many snapshots: this one was not recorded; send fewer";
inline constexpr const char* kStorageUnavailableCode = "storage_unavailable";
inline constexpr const char* kStorageUnavailableText = "the server cannot store ride samples right now: nothing was recorded";
inline constexpr const char* kRideLogLimitCode = "ride_log_limit";
inline constexpr const char* kRideLogLimitText = "the ride's log is full: the ride has ended";
inline constexpr const char* kLogLimitEndReason = "log_limit";

inline constexpr const char* kInvalidFinalizationCode = "invalid_ride_finalization";
inline constexpr const char* kInvalidFinalizationText =
    "ride_id, operation_id, and final_snapshot must be provided together and contain valid values";

}  // namespace korvane::live
