// The record struct of every table (see record_mapping.hpp for how records map to rows).
// Members carry the defaults the server supplies on insert; every member has an
// initializer, so designated initializers may name any subset.
#pragma once

#include "db/record_mapping.hpp"

namespace korvane::db {

// Each record names its table, its primary key, whether insert generates that key (a new
// random UUID when empty), its touched-on-update column (empty for none), and its columns
// in table order.

struct User {
  std::string id{};
  OptInt strava_id{};
  std::string name = "Guest Rider";
  OptText nickname{};
  OptText email{};
  OptText avatar_url{};
  double weight_kg = 75.0;
  OptInt ftp{};
  std::int64_t token_version = 1;
  bool device_identity_initialized = false;
  OptTime created_at{};
  OptTime updated_at{};

  static constexpr std::string_view kTable = "users";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = true;
  static constexpr std::string_view kTouched = "updated_at";
  static constexpr auto columns() {
    return std::make_tuple(column("id", &User::id), column("strava_id", &User::strava_id), column("name", &User::name),
                           column("nickname", &User::nickname), column("email", &User::email),
                           column("avatar_url", &User::avatar_url), column("weight_kg", &User::weight_kg),
                           column("ftp", &User::ftp), column("token_version", &User::token_version),
                           column("device_identity_initialized", &User::device_identity_initialized),
                           column("created_at", &User::created_at), column("updated_at", &User::updated_at));
  }
};

struct UserAuthProvider {
  std::string id{};
  std::string user_id{};
  std::string provider{};
  std::string provider_user_id{};
  OptText display_name{};
  OptText avatar_url{};
  OptTime created_at{};
  OptTime updated_at{};

  static constexpr std::string_view kTable = "user_auth_providers";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = true;
  static constexpr std::string_view kTouched = "updated_at";
  static constexpr auto columns() {
    using R = UserAuthProvider;
    return std::make_tuple(column("id", &R::id), column("user_id", &R::user_id), column("provider", &R::provider),
                           column("provider_user_id", &R::provider_user_id), column("display_name", &R::display_name),
                           column("avatar_url", &R::avatar_url), column("created_at", &R::created_at),
                           column("updated_at", &R::updated_at));
  }
};

struct StravaToken {
  std::string user_id{};
  std::string access_token{};
  std::string refresh_token{};
  UtcTime expires_at{};
  OptTime created_at{};
  OptTime updated_at{};

  static constexpr std::string_view kTable = "strava_tokens";
  static constexpr std::string_view kKey = "user_id";
  static constexpr bool kGeneratedKey = false;
  static constexpr std::string_view kTouched = "updated_at";
  static constexpr auto columns() {
    using R = StravaToken;
    return std::make_tuple(column("user_id", &R::user_id), column("access_token", &R::access_token),
                           column("refresh_token", &R::refresh_token), column("expires_at", &R::expires_at),
                           column("created_at", &R::created_at), column("updated_at", &R::updated_at));
  }
};

struct DeviceInstallation {
  std::string installation_id{};
  std::string secret_hash{};
  std::string user_id{};
  OptTime created_at{};
  OptTime last_seen_at{};

  static constexpr std::string_view kTable = "device_installations";
  static constexpr std::string_view kKey = "installation_id";
  static constexpr bool kGeneratedKey = false;
  static constexpr std::string_view kTouched = "";
  static constexpr auto columns() {
    using R = DeviceInstallation;
    return std::make_tuple(column("installation_id", &R::installation_id), column("secret_hash", &R::secret_hash),
                           column("user_id", &R::user_id), column("created_at", &R::created_at),
                           column("last_seen_at", &R::last_seen_at));
  }
};

struct RiderProfile {
  std::string user_id{};
  double weight_kg = 75.0;
  double bike_weight_kg = 8.0;
  double cda = 0.35;
  double crr = 0.005;
  double drivetrain_eta = 0.97;
  std::int64_t max_power_w = 400;
  OptTime updated_at{};

  static constexpr std::string_view kTable = "rider_profiles";
  static constexpr std::string_view kKey = "user_id";
  static constexpr bool kGeneratedKey = false;
  static constexpr std::string_view kTouched = "updated_at";
  static constexpr auto columns() {
    using R = RiderProfile;
    return std::make_tuple(column("user_id", &R::user_id), column("weight_kg", &R::weight_kg),
                           column("bike_weight_kg", &R::bike_weight_kg), column("cda", &R::cda), column("crr", &R::crr),
                           column("drivetrain_eta", &R::drivetrain_eta), column("max_power_w", &R::max_power_w),
                           column("updated_at", &R::updated_at));
  }
};

struct Route {
  std::string id{};
  std::string name{};
  std::string source = "manual";
  OptText source_id{};
  OptText source_name{};
  OptText sport_type{};
  OptInt moving_time_s{};
  OptTime start_date{};
  double total_distance_m = 0.0;
  double total_elevation_m = 0.0;
  OptText created_by{};
  OptText summary_file_path{};
  OptText detail_file_path{};
  std::optional<Json> detail_json{};
  OptText streams_file_path{};
  OptTime created_at{};
  OptTime updated_at{};

  static constexpr std::string_view kTable = "routes";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = true;
  static constexpr std::string_view kTouched = "updated_at";
  static constexpr auto columns() {
    using R = Route;
    return std::make_tuple(column("id", &R::id), column("name", &R::name), column("source", &R::source),
                           column("source_id", &R::source_id), column("source_name", &R::source_name),
                           column("sport_type", &R::sport_type), column("moving_time_s", &R::moving_time_s),
                           column("start_date", &R::start_date), column("total_distance_m", &R::total_distance_m),
                           column("total_elevation_m", &R::total_elevation_m), column("created_by", &R::created_by),
                           column("summary_file_path", &R::summary_file_path),
                           column("detail_file_path", &R::detail_file_path), column("detail_json", &R::detail_json),
                           column("streams_file_path", &R::streams_file_path), column("created_at", &R::created_at),
                           column("updated_at", &R::updated_at));
  }
};

struct Activity {
  std::string id{};
  std::string source = "strava";
  std::string source_id{};
  OptText user_id{};
  std::string name{};
  OptText sport_type{};
  OptReal distance_m{};
  OptInt moving_time_s{};
  OptReal total_elevation_m{};
  OptTime start_date{};
  bool has_streams = false;
  OptText summary_file_path{};
  OptText detail_file_path{};
  std::optional<Json> detail_json{};
  OptText streams_file_path{};
  OptTime created_at{};
  OptTime updated_at{};

  static constexpr std::string_view kTable = "activities";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = true;
  static constexpr std::string_view kTouched = "updated_at";
  static constexpr auto columns() {
    using R = Activity;
    return std::make_tuple(column("id", &R::id), column("source", &R::source), column("source_id", &R::source_id),
                           column("user_id", &R::user_id), column("name", &R::name),
                           column("sport_type", &R::sport_type), column("distance_m", &R::distance_m),
                           column("moving_time_s", &R::moving_time_s),
                           column("total_elevation_m", &R::total_elevation_m), column("start_date", &R::start_date),
                           column("has_streams", &R::has_streams), column("summary_file_path", &R::summary_file_path),
                           column("detail_file_path", &R::detail_file_path), column("detail_json", &R::detail_json),
                           column("streams_file_path", &R::streams_file_path), column("created_at", &R::created_at),
                           column("updated_at", &R::updated_at));
  }
};

struct Ride {
  std::string id{};
  std::string user_id{};
  std::string route_id{};
  std::string name = "Ride";
  std::string status = "active";
  OptTime started_at{};
  OptTime ended_at{};
  double distance_m = 0.0;
  double duration_s = 0.0;
  double elevation_gain_m = 0.0;
  double avg_power_w = 0.0;
  double avg_speed_mps = 0.0;
  OptText log_path{};
  OptText strava_activity_id{};
  OptTime uploaded_at{};
  OptText finalization_operation_id{};

  static constexpr std::string_view kTable = "rides";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = true;
  static constexpr std::string_view kTouched = "";
  static constexpr auto columns() {
    using R = Ride;
    return std::make_tuple(column("id", &R::id), column("user_id", &R::user_id), column("route_id", &R::route_id),
                           column("name", &R::name), column("status", &R::status), column("started_at", &R::started_at),
                           column("ended_at", &R::ended_at), column("distance_m", &R::distance_m),
                           column("duration_s", &R::duration_s), column("elevation_gain_m", &R::elevation_gain_m),
                           column("avg_power_w", &R::avg_power_w), column("avg_speed_mps", &R::avg_speed_mps),
                           column("log_path", &R::log_path), column("strava_activity_id", &R::strava_activity_id),
                           column("uploaded_at", &R::uploaded_at),
                           column("finalization_operation_id", &R::finalization_operation_id));
  }
};

struct RideSummary {
  std::string ride_id{};
  double distance_ridden_m = 0.0;
  double moving_time_s = 0.0;
  double total_time_s = 0.0;
  double avg_speed_mps = 0.0;
  double max_speed_mps = 0.0;
  OptReal avg_power_w{};
  OptReal max_power_w{};
  OptReal np_w{};
  OptReal avg_hr{};
  OptReal max_hr{};
  OptInt calories{};
  double elevation_gain_m = 0.0;
  OptText end_reason{};
  OptTime finalized_at{};

  static constexpr std::string_view kTable = "ride_summary";
  static constexpr std::string_view kKey = "ride_id";
  static constexpr bool kGeneratedKey = false;
  static constexpr std::string_view kTouched = "";
  static constexpr auto columns() {
    using R = RideSummary;
    return std::make_tuple(column("ride_id", &R::ride_id), column("distance_ridden_m", &R::distance_ridden_m),
                           column("moving_time_s", &R::moving_time_s), column("total_time_s", &R::total_time_s),
                           column("avg_speed_mps", &R::avg_speed_mps), column("max_speed_mps", &R::max_speed_mps),
                           column("avg_power_w", &R::avg_power_w), column("max_power_w", &R::max_power_w),
                           column("np_w", &R::np_w), column("avg_hr", &R::avg_hr), column("max_hr", &R::max_hr),
                           column("calories", &R::calories), column("elevation_gain_m", &R::elevation_gain_m),
                           column("end_reason", &R::end_reason), column("finalized_at", &R::finalized_at));
  }
};

struct RideSession {
  std::string id{};
  std::string route_id{};
  OptText host_user_id{};
  std::string state = "lobby";
  OptTime created_at{};
  OptTime updated_at{};
  OptTime started_at{};
  OptTime finished_at{};

  static constexpr std::string_view kTable = "ride_sessions";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = true;
  static constexpr std::string_view kTouched = "updated_at";
  static constexpr auto columns() {
    using R = RideSession;
    return std::make_tuple(column("id", &R::id), column("route_id", &R::route_id),
                           column("host_user_id", &R::host_user_id), column("state", &R::state),
                           column("created_at", &R::created_at), column("updated_at", &R::updated_at),
                           column("started_at", &R::started_at), column("finished_at", &R::finished_at));
  }
};

struct SessionRider {
  std::string id{};
  std::string session_id{};
  std::string user_id{};
  std::string state = "joined";
  double distance_m = 0.0;
  OptTime joined_at{};

  static constexpr std::string_view kTable = "session_riders";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = true;
  static constexpr std::string_view kTouched = "";
  static constexpr auto columns() {
    using R = SessionRider;
    return std::make_tuple(column("id", &R::id), column("session_id", &R::session_id), column("user_id", &R::user_id),
                           column("state", &R::state), column("distance_m", &R::distance_m),
                           column("joined_at", &R::joined_at));
  }
};

struct ClientSession {
  std::string session_id{};
  OptText user_id{};
  std::string machine_id{};
  std::string app_version{};
  OptText platform{};
  OptText arch{};
  OptTime started_at{};
  OptTime last_seen_at{};
  OptTime ended_at{};
  OptText end_reason{};

  static constexpr std::string_view kTable = "client_sessions";
  static constexpr std::string_view kKey = "session_id";
  static constexpr bool kGeneratedKey = true;
  static constexpr std::string_view kTouched = "";
  static constexpr auto columns() {
    using R = ClientSession;
    return std::make_tuple(column("session_id", &R::session_id), column("user_id", &R::user_id),
                           column("machine_id", &R::machine_id), column("app_version", &R::app_version),
                           column("platform", &R::platform), column("arch", &R::arch),
                           column("started_at", &R::started_at), column("last_seen_at", &R::last_seen_at),
                           column("ended_at", &R::ended_at), column("end_reason", &R::end_reason));
  }
};

struct AnalyticsEvent {
  std::string id{};
  std::string event_type{};
  OptText session_id{};
  OptText user_id{};
  OptText ride_id{};
  OptText route_id{};
  OptText machine_id{};
  OptText app_version{};
  OptText platform{};
  OptText arch{};
  OptText metadata_json{};
  OptTime occurred_at{};

  static constexpr std::string_view kTable = "analytics_events";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = true;
  static constexpr std::string_view kTouched = "";
  static constexpr auto columns() {
    using R = AnalyticsEvent;
    return std::make_tuple(
        column("id", &R::id), column("event_type", &R::event_type), column("session_id", &R::session_id),
        column("user_id", &R::user_id), column("ride_id", &R::ride_id), column("route_id", &R::route_id),
        column("machine_id", &R::machine_id), column("app_version", &R::app_version), column("platform", &R::platform),
        column("arch", &R::arch), column("metadata_json", &R::metadata_json), column("occurred_at", &R::occurred_at));
  }
};

struct RideEnvironment {
  std::string ride_id{};
  OptText session_id{};
  OptText user_id{};
  OptText route_id{};
  OptText machine_id{};
  OptText app_version{};
  OptText platform{};
  OptText arch{};
  OptText trainer_name{};
  OptText trainer_type{};
  OptText trainer_status{};
  OptText hrm_name{};
  OptText hrm_type{};
  OptText hrm_status{};
  OptTime started_at{};
  OptTime ended_at{};
  OptText end_reason{};

  static constexpr std::string_view kTable = "ride_environments";
  static constexpr std::string_view kKey = "ride_id";
  static constexpr bool kGeneratedKey = false;
  static constexpr std::string_view kTouched = "";
  static constexpr auto columns() {
    using R = RideEnvironment;
    return std::make_tuple(
        column("ride_id", &R::ride_id), column("session_id", &R::session_id), column("user_id", &R::user_id),
        column("route_id", &R::route_id), column("machine_id", &R::machine_id), column("app_version", &R::app_version),
        column("platform", &R::platform), column("arch", &R::arch), column("trainer_name", &R::trainer_name),
        column("trainer_type", &R::trainer_type), column("trainer_status", &R::trainer_status),
        column("hrm_name", &R::hrm_name), column("hrm_type", &R::hrm_type), column("hrm_status", &R::hrm_status),
        column("started_at", &R::started_at), column("ended_at", &R::ended_at), column("end_reason", &R::end_reason));
  }
};

struct ClientMessage {
  std::string id{};
  OptText title{};
  std::string html{};
  bool enabled = true;
  std::int64_t priority = 0;
  OptText min_app_version{};
  OptText max_app_version{};
  OptText platforms_json{};
  OptText archs_json{};
  OptText user_ids_json{};
  OptTime deleted_at{};
  OptTime created_at{};
  OptTime updated_at{};

  static constexpr std::string_view kTable = "client_messages";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = false;
  static constexpr std::string_view kTouched = "updated_at";
  static constexpr auto columns() {
    using R = ClientMessage;
    return std::make_tuple(column("id", &R::id), column("title", &R::title), column("html", &R::html),
                           column("enabled", &R::enabled), column("priority", &R::priority),
                           column("min_app_version", &R::min_app_version),
                           column("max_app_version", &R::max_app_version), column("platforms_json", &R::platforms_json),
                           column("archs_json", &R::archs_json), column("user_ids_json", &R::user_ids_json),
                           column("deleted_at", &R::deleted_at), column("created_at", &R::created_at),
                           column("updated_at", &R::updated_at));
  }
};

struct ClientMessageDelivery {
  std::string id{};
  std::string message_id{};
  OptText user_id{};
  std::string machine_id{};
  std::string app_version{};
  OptText platform{};
  OptText arch{};
  OptTime delivered_at{};

  static constexpr std::string_view kTable = "client_message_deliveries";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = true;
  static constexpr std::string_view kTouched = "";
  static constexpr auto columns() {
    using R = ClientMessageDelivery;
    return std::make_tuple(column("id", &R::id), column("message_id", &R::message_id), column("user_id", &R::user_id),
                           column("machine_id", &R::machine_id), column("app_version", &R::app_version),
                           column("platform", &R::platform), column("arch", &R::arch),
                           column("delivered_at", &R::delivered_at));
  }
};

struct DialogDismissal {
  std::string id{};
  std::string dialog_type{};
  OptText message_id{};
  std::string app_version{};
  std::string machine_id{};
  OptText user_id{};
  UtcTime dismissed_at{};
  OptTime received_at{};

  static constexpr std::string_view kTable = "dialog_dismissals";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = true;
  static constexpr std::string_view kTouched = "";
  static constexpr auto columns() {
    using R = DialogDismissal;
    return std::make_tuple(column("id", &R::id), column("dialog_type", &R::dialog_type),
                           column("message_id", &R::message_id), column("app_version", &R::app_version),
                           column("machine_id", &R::machine_id), column("user_id", &R::user_id),
                           column("dismissed_at", &R::dismissed_at), column("received_at", &R::received_at));
  }
};

struct ClassicCatalogNode {
  std::string id{};
  OptText parent_id{};
  std::string node_type{};
  std::int64_t position = 0;
  std::string title{};
  std::int64_t child_count = 0;
  OptText source_id{};
  OptText route_id{};
  OptText description{};
  Json tags = Json::array();
  std::optional<Json> source_link{};

  static constexpr std::string_view kTable = "classic_catalog_nodes";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kGeneratedKey = false;
  static constexpr std::string_view kTouched = "";
  static constexpr auto columns() {
    using R = ClassicCatalogNode;
    return std::make_tuple(column("id", &R::id), column("parent_id", &R::parent_id), column("node_type", &R::node_type),
                           column("position", &R::position), column("title", &R::title),
                           column("child_count", &R::child_count), column("source_id", &R::source_id),
                           column("route_id", &R::route_id), column("description", &R::description),
                           column("tags", &R::tags), column("source_link", &R::source_link));
  }
};

// One Strava sign-in, from GET /auth/strava until its OAuth state expires: who asked, what
// the browser's callback exchanged, and how it ended. Keyed by the SHA-256 of the state.
struct StravaSignIn {
  std::string state_key{};
  std::string request_user_id{};
  std::string status = "pending";  // pending, complete, cancelled, refused, replaced
  OptText requester_address{};
  UtcTime requested_at{};
  UtcTime expires_at{};  // the state's own expiry
  std::int64_t code_exchanges = 0;
  OptText confirmation_hash{};  // SHA-256 hex of the consent page's one-time code
  bool confirming = false;      // a connect holds the code
  std::int64_t wrong_confirmations = 0;
  OptText browser_address{};
  OptText target_user_id{};  // the account the consent page named (the requester, or the one recovered)
  OptInt athlete_id{};
  OptText athlete_name{};
  OptText athlete_avatar_url{};
  OptReal athlete_weight_kg{};
  OptInt athlete_ftp{};
  OptText access_token{};
  OptText refresh_token{};
  OptTime token_expires_at{};
  std::optional<Json> session_claims{};  // complete: the session token's claims (signed when read)
  std::optional<Json> session_user{};    // complete: the session payload's `user`

  static constexpr std::string_view kTable = "strava_sign_ins";
  static constexpr std::string_view kKey = "state_key";
  static constexpr bool kGeneratedKey = false;
  static constexpr std::string_view kTouched = "";
  static constexpr auto columns() {
    using R = StravaSignIn;
    return std::make_tuple(
        column("state_key", &R::state_key), column("request_user_id", &R::request_user_id),
        column("status", &R::status), column("requester_address", &R::requester_address),
        column("requested_at", &R::requested_at), column("expires_at", &R::expires_at),
        column("code_exchanges", &R::code_exchanges), column("confirmation_hash", &R::confirmation_hash),
        column("confirming", &R::confirming), column("wrong_confirmations", &R::wrong_confirmations),
        column("browser_address", &R::browser_address), column("target_user_id", &R::target_user_id),
        column("athlete_id", &R::athlete_id),
        column("athlete_name", &R::athlete_name), column("athlete_avatar_url", &R::athlete_avatar_url),
        column("athlete_weight_kg", &R::athlete_weight_kg), column("athlete_ftp", &R::athlete_ftp),
        column("access_token", &R::access_token), column("refresh_token", &R::refresh_token),
        column("token_expires_at", &R::token_expires_at), column("session_claims", &R::session_claims),
        column("session_user", &R::session_user));
  }
};

}  // namespace korvane::db
