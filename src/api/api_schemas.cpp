/*
 * Builds the shared answer schemas, each once, as function-local statics that later calls return
 * by reference. The three opt_ helpers wrap a base type in js::nullable, marking members that may
 * be null; members built with the plain text, number, integer or boolean helpers are not nullable.
 * session embeds session_user's schema instead of naming it. session_user and route build their
 * nested parts in an immediately invoked lambda before constructing the component.
 */
#include "api/api_schemas.hpp"

#include "http/json_schema.hpp"

namespace korvane::api_schemas {
namespace {

namespace js = http::json_schema;

// Nullable text: the builder writes the member, but its value may be null.
Json opt_text() { return js::nullable(js::text()); }
Json opt_number() { return js::nullable(js::number()); }
Json opt_integer() { return js::nullable(js::integer()); }

}  // namespace

// The local static is built on the first call, with initialisation serialised by the language, and
// the same object is returned on each later call.
const http::Component& public_user() {
  // weight_kg is a plain number, never null, while ftp may be null.
  static const http::Component component{"PublicUser", js::object({{"id", js::text()},
                                                                  {"name", js::text()},
                                                                  {"nickname", opt_text()},
                                                                  {"avatar_url", opt_text()},
                                                                  {"weight_kg", js::number()},
                                                                  {"ftp", opt_integer()}})};
  return component;
}

// Built inside a lambda so that strava_id, a value used twice, is written once before the
// component is made.
const http::Component& session_user() {
  static const http::Component component = [] {
    // A Strava athlete id: a number, or the stored text when it is not one.
    const Json strava_id = Json{{"type", Json::array({"integer", "string", "null"})}};
    return http::Component{
        "SessionUser",
        js::object({{"id", js::text()},
                    {"name", js::text()},
                    {"nickname", opt_text()},
                    {"avatar_url", opt_text()},
                    {"strava_id", strava_id},
                    {"strava_linked", js::boolean()},
                    {"providers",
                     js::object({{"strava", js::object({{"linked", js::boolean()}, {"id", strava_id}})}})}})};
  }();
  return component;
}

const http::Component& session() {
  // The user inlined, so the component stands alone.
  static const http::Component component{"Session",
                                          js::object({{"token", js::text()}, {"user", session_user().schema}})};
  // Calling session_user() here builds that component first if no earlier call has done so.
  return component;
}

// Only id, user_id, route_id, name, status and can_resume are never null; every timing, summary,
// upload and resume member may be null.
const http::Component& ride() {
  static const http::Component component{
      "Ride", js::object({{"id", js::text()},
                          {"user_id", js::text()},
                          {"route_id", js::text()},
                          {"name", js::text()},
                          {"status", js::text()},
                          {"started_at", opt_text()},
                          {"ended_at", opt_text()},
                          {"distance_m", opt_number()},
                          {"duration_s", opt_number()},
                          {"moving_time_s", opt_number()},
                          {"elevation_gain_m", opt_number()},
                          {"avg_power_w", opt_number()},
                          {"max_power_w", opt_number()},
                          {"np_w", opt_number()},
                          {"avg_speed_mps", opt_number()},
                          {"max_speed_mps", opt_number()},
                          {"avg_hr", opt_number()},
                          {"max_hr", opt_number()},
                          {"calories", opt_number()},
                          {"strava_activity_id", opt_text()},
                          {"uploaded_at", opt_text()},
                          {"route_name", opt_text()},
                          {"route_total_distance_m", opt_number()},
                          {"route_total_elevation_m", opt_number()},
                          {"last_route_distance_m", opt_number()},
                          {"resume_start_distance_m", opt_number()},
                          {"can_resume", js::boolean()},
                          {"resume_link", opt_text()},
                          {"end_reason", opt_text()}})};
  return component;
}

const http::Component& ride_sample() {
  // t_ms and wall_ts are the only members that are never null; every position and sensor reading
  // may be null.
  static const http::Component component{"RideSample", js::object({{"t_ms", js::integer()},
                                                                  {"wall_ts", js::text()},
                                                                  {"lat", opt_number()},
                                                                  {"lng", opt_number()},
                                                                  {"elevation_m", opt_number()},
                                                                  {"distance_m", opt_number()},
                                                                  {"speed_mps", opt_number()},
                                                                  {"grade_pct", opt_number()},
                                                                  {"power_raw", opt_number()},
                                                                  {"power_smoothed", opt_number()},
                                                                  {"cadence", opt_number()},
                                                                  {"hr", opt_number()}})};
  return component;
}

const http::Component& route() {
  static const http::Component component = [] {
    // One point of a route's points list: lat, lng, cumulative_dist_m, grade_pct and bearing_deg
    // are plain numbers, and only elevation_m may be null.
    const Json point = js::object({{"lat", js::number()},
                                   {"lng", js::number()},
                                   {"elevation_m", opt_number()},
                                   {"cumulative_dist_m", js::number()},
                                   {"grade_pct", js::number()},
                                   {"bearing_deg", js::number()}});
    // cached sits in js::object's second argument, kept apart from the members the first argument
    // lists.
    return http::Component{"Route", js::object({{"id", js::text()},
                                                {"route_id", js::text()},
                                                {"source", js::text()},
                                                {"source_id", opt_text()},
                                                {"name", js::text()},
                                                {"sport_type", opt_text()},
                                                {"distance_m", js::number()},
                                                {"total_distance_m", js::number()},
                                                {"total_elevation_m", js::number()},
                                                {"moving_time_s", opt_integer()},
                                                {"start_date", opt_text()},
                                                {"created_by", opt_text()},
                                                {"created_at", js::text()},
                                                {"points", js::list(point)}},
                                               {{"cached", js::boolean()}})};
  }();
  return component;
}

const http::Component& route_summary() {
  // Unlike Route, created_at may be null here, there are no points, and updated_at appears only in
  // this summary.
  static const http::Component component{"RouteSummary", js::object({{"id", js::text()},
                                                                    {"name", js::text()},
                                                                    {"source", js::text()},
                                                                    {"source_id", opt_text()},
                                                                    {"total_distance_m", js::number()},
                                                                    {"total_elevation_m", js::number()},
                                                                    {"moving_time_s", opt_integer()},
                                                                    {"start_date", opt_text()},
                                                                    {"created_at", opt_text()},
                                                                    {"updated_at", opt_text()}})};
  return component;
}

const http::Component& rider() {
  // A live rider: its ids, name and state are plain text, while every position and telemetry value
  // may be null.
  static const http::Component component{"Rider", js::object({{"rider_id", js::text()},
                                                              {"name", js::text()},
                                                              {"route_id", js::text()},
                                                              {"ride_id", js::text()},
                                                              {"distance_m", opt_number()},
                                                              {"lat", opt_number()},
                                                              {"lng", opt_number()},
                                                              {"bearing", opt_number()},
                                                              {"speed_mps", opt_number()},
                                                              {"power", opt_number()},
                                                              {"grade_pct", opt_number()},
                                                              {"state", js::text()}})};
  return component;
}

const http::Component& sync_status() {
  // total_in_db is a plain integer; both last_synced members may be null.
  static const http::Component component{
      "SyncStatus",
      js::object({{"total_in_db", js::integer()},
                  {"last_synced_at", opt_text()},
                  {"last_synced_count", opt_integer()}})};
  return component;
}

const http::Component& sync_result() {
  // Unlike SyncStatus, last_synced_at here is plain text, never null.
  static const http::Component component{
      "SyncResult",
      js::object({{"synced", js::integer()}, {"total_in_db", js::integer()}, {"last_synced_at", js::text()}})};
  return component;
}

}  // namespace korvane::api_schemas
