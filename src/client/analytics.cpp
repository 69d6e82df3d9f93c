#include "client/analytics.hpp"

#include "common/iso_time.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace korvane::analytics {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kIdLimit = 36;
constexpr std::size_t kRouteIdLimit = 64;
constexpr std::size_t kMachineLimit = 64;
constexpr std::size_t kVersionLimit = 64;
constexpr std::size_t kPlatformLimit = 32;
constexpr std::size_t kReasonLimit = 64;
constexpr std::size_t kDeviceNameLimit = 255;
constexpr std::size_t kDeviceFieldLimit = 64;
constexpr std::size_t kEmailLimit = 254;

bool removed_control(char32_t c) {
  return c <= 0x08 || c == 0x0b || c == 0x0c || (c >= 0x0e && c <= 0x1f) || c == 0x7f;
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<std::string> optional_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

Json normalize_device(const Json& raw, std::string_view default_type) {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> status;
  if (raw.is_object()) {
    const auto member = [&](const char* key) { return raw.contains(key) ? raw.at(key) : Json(nullptr); };
    status = sanitize_value(member("status"), kDeviceFieldLimit);
    const Json connected = member("connected");
    if (!status && connected.is_boolean()) status = connected.get<bool>() ? "connected" : "not_connected";
    name = sanitize_value(member("name"), kDeviceNameLimit);
    type = sanitize_value(member("type"), kDeviceFieldLimit);
    if (!type && (name || status)) type = std::string(default_type);
  }
  Json device = Json::object();
  device["name"] = optional_json(name);
  device["type"] = optional_json(type);
  device["status"] = optional_json(status);
  return device;
}

std::chrono::microseconds to_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
}

// The one way events are built: the session, when there is one, supplies the user and the
// client's identity; otherwise the given user id (cleaned) stands alone.
void require_event_type(std::string_view event_type) {
  if (std::find(VALID_EVENT_TYPES.begin(), VALID_EVENT_TYPES.end(), event_type) == VALID_EVENT_TYPES.end()) {
    throw AnalyticsError("unsupported analytics event type: " + std::string(event_type));
  }
}

db::AnalyticsEvent add_event(db::Session& db, std::string_view event_type, const db::ClientSession* session,
                             const std::optional<std::string>& user_id, const std::optional<std::string>& ride_id,
                             const std::optional<std::string>& route_id, const Json& metadata) {
  require_event_type(event_type);
  db::AnalyticsEvent event;
  event.event_type = std::string(event_type);
  if (session != nullptr) {
    event.session_id = session->session_id;
    event.user_id = session->user_id ? session->user_id : sanitize_text(user_id, kIdLimit);
    event.machine_id = session->machine_id;
    event.app_version = session->app_version;
    event.platform = session->platform;
    event.arch = session->arch;
  } else {
    event.user_id = sanitize_text(user_id, kIdLimit);
  }
  event.ride_id = sanitize_text(ride_id, kIdLimit);
  event.route_id = sanitize_text(route_id, kRouteIdLimit);
  event.metadata_json = metadata_json(metadata);
  event.occurred_at = iso_time::now();
  db::insert(db, event);
  return event;
}

Json end_metadata(const std::string& reason) {
  Json metadata = Json::object();
  metadata["end_reason"] = reason;
  return metadata;
}

std::string ride_key(const std::string& ride_id) { return sanitize_text(ride_id, kIdLimit).value_or(ride_id); }

}  // namespace

std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A "<" without a later ">", or directly followed by one, is kept: the scan goes on
    // from the next character, as a regular expression search would.
    if (text[i] == '<') {
      const auto close = text.find('>', i + 1);
      if (close == std::string_view::npos) break;
      if (close > i + 1) {
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  out.append(text.substr(i));
  return out;
}

std::optional<std::string> sanitize_text(std::optional<std::string_view> value, std::size_t max_len,
                                         std::span<const std::string_view> allowed) {
  if (!value) return std::nullopt;
  const std::string untagged = strip_tags(*value);
  std::string out;
  out.reserve(untagged.size());
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < untagged.size();) {
    const std::size_t start = pos;
    const char32_t c = unicode::next_code_point(untagged, &pos);
    if (removed_control(c)) continue;
    if (unicode::is_white_space(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(untagged, start, pos - start);
  }
  if (out.empty()) return std::nullopt;
  std::string cut(text::truncate(out, max_len));
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), cut) == allowed.end()) return std::nullopt;
  return cut;
}

std::optional<std::string> sanitize_value(const Json& value, std::size_t max_len,
                                          std::span<const std::string_view> allowed) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return sanitize_text(value.get_ref<const std::string&>(), max_len, allowed);
  std::string text;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isnan(number)) {
      text = "nan";
    } else if (std::isinf(number)) {
      text = number > 0 ? "inf" : "-inf";
    } else {
      json_text::append_double(text, number);
    }
  } else {
    text = json_text::http(value);
  }
  return sanitize_text(text, max_len, allowed);
}

std::optional<std::string> sanitize_email(std::optional<std::string_view> value) {
  const auto cleaned = sanitize_text(value, kEmailLimit);
  if (!cleaned) return std::nullopt;
  const std::string& address = *cleaned;
  if (address.find(' ') != std::string::npos) return std::nullopt;
  const auto at = address.find('@');
  if (at == std::string::npos || at == 0 || address.find('@', at + 1) != std::string::npos) return std::nullopt;
  // A dot with at least one character on each side, anywhere in the domain.
  const std::string_view domain = std::string_view(address).substr(at + 1);
  bool inner_dot = false;
  for (std::size_t i = 1; i + 1 < domain.size(); ++i) inner_dot = inner_dot || domain[i] == '.';
  if (!inner_dot) return std::nullopt;
  return unicode::to_lower(address);
}

Json normalize_device_context(const Json& raw) {
  static const Json kNull = nullptr;
  const auto device = [&](const char* key) -> const Json& {
    return raw.is_object() && raw.contains(key) ? raw.at(key) : kNull;
  };
  Json context = Json::object();
  context["trainer"] = normalize_device(device("trainer"), "trainer");
  context["hrm"] = normalize_device(device("hrm"), "hrm");
  return context;
}

Json device_context_metadata(const Json& raw) {
  Json metadata = Json::object();
  const Json context = normalize_device_context(raw);
  for (const auto& [key, device] : context.items()) {
    Json known = Json::object();
    for (const auto& [member, value] : device.items()) {
      if (!value.is_null()) known[member] = value;
    }
    if (!known.empty()) metadata[key] = std::move(known);
  }
  return metadata;
}

void apply_device_context_to_environment(db::RideEnvironment& environment, const Json& raw) {
  const Json context = normalize_device_context(raw);
  const auto& trainer = context.at("trainer");
  const auto& hrm = context.at("hrm");
  environment.trainer_name = optional_text(trainer.at("name"));
  environment.trainer_type = optional_text(trainer.at("type"));
  environment.trainer_status = optional_text(trainer.at("status"));
  environment.hrm_name = optional_text(hrm.at("name"));
  environment.hrm_type = optional_text(hrm.at("type"));
  environment.hrm_status = optional_text(hrm.at("status"));
}

std::optional<std::string> metadata_json(const Json& metadata) {
  if (metadata.is_null() || ((metadata.is_object() || metadata.is_array()) && metadata.empty())) return std::nullopt;
  return json_text::analytics(metadata);
}

std::optional<db::ClientSession> get_client_session(db::Session& db, std::optional<std::string_view> session_id,
                                                    std::optional<std::string_view> user_id,
                                                    bool require_user_match) {
  const auto id = sanitize_text(session_id, kIdLimit);
  if (!id) return std::nullopt;
  auto session = db::find<db::ClientSession>(db, *id);
  if (!session) return std::nullopt;
  if (require_user_match && user_id && (!session->user_id || *session->user_id != *user_id)) return std::nullopt;
  return session;
}

asio::awaitable<int> mark_stale_sessions(db::Session& db, double timeout_seconds) {
  co_await db.begin_write();
  const UtcTime now = iso_time::now();
  const UtcTime threshold = now - to_duration(std::max(1.0, timeout_seconds));
  // The text comparison narrows the scan; the parsed comparison decides.
  auto candidates = db::select<db::ClientSession>(db, "WHERE ended_at IS NULL AND last_seen_at < ?", threshold);
  int ended = 0;
  for (auto& session : candidates) {
    if (session.last_seen_at && *session.last_seen_at >= threshold) continue;
    session.ended_at = session.last_seen_at.value_or(now);
    session.end_reason = "heartbeat_timeout";
    db::update(db, "client_sessions",
               db::Changes().set("ended_at", *session.ended_at).set("end_reason", *session.end_reason),
               "session_id = ?", session.session_id);
    add_event(db, "app_end", &session, std::nullopt, std::nullopt, std::nullopt, end_metadata("heartbeat_timeout"));
    ++ended;
  }
  co_return ended;
}

asio::awaitable<db::ClientSession> start_client_session(db::Session& db, std::optional<std::string> user_id,
                                                        std::optional<std::string> machine_id,
                                                        std::optional<std::string> app_version,
                                                        std::optional<std::string> platform,
                                                        std::optional<std::string> arch, Json device_context,
                                                        double timeout_seconds) {
  co_await mark_stale_sessions(db, timeout_seconds);
  const UtcTime now = iso_time::now();
  db::ClientSession session;
  session.user_id = sanitize_text(user_id, kIdLimit);
  session.machine_id = sanitize_text(machine_id, kMachineLimit).value_or("unknown");
  session.app_version = sanitize_text(app_version, kVersionLimit).value_or("unknown");
  session.platform = sanitize_text(platform, kPlatformLimit, VALID_PLATFORMS);
  session.arch = sanitize_text(arch, kPlatformLimit, VALID_ARCHS);
  session.started_at = now;
  session.last_seen_at = now;
  db::insert(db, session);
  add_event(db, "app_start", &session, std::nullopt, std::nullopt, std::nullopt, nullptr);
  co_await record_device_snapshot_if_changed(db, session, std::move(device_context));
  co_return session;
}

asio::awaitable<std::optional<db::ClientSession>> heartbeat_client_session(db::Session& db,
                                                                           std::optional<std::string> session_id,
                                                                           std::optional<std::string> user_id,
                                                                           Json device_context,
                                                                           double timeout_seconds) {
  co_await mark_stale_sessions(db, timeout_seconds);
  auto session = get_client_session(db, session_id, user_id, true);
  if (!session) co_return std::nullopt;
  session->last_seen_at = iso_time::now();
  db::update(db, "client_sessions", db::Changes().set("last_seen_at", *session->last_seen_at), "session_id = ?",
             session->session_id);
  add_event(db, "app_heartbeat", &*session, std::nullopt, std::nullopt, std::nullopt, nullptr);
  co_await record_device_snapshot_if_changed(db, *session, std::move(device_context));
  co_return session;
}

asio::awaitable<std::optional<db::ClientSession>> end_client_session(db::Session& db,
                                                                     std::optional<std::string> session_id,
                                                                     std::optional<std::string> user_id,
                                                                     std::optional<std::string> end_reason,
                                                                     double timeout_seconds) {
  co_await mark_stale_sessions(db, timeout_seconds);
  auto session = get_client_session(db, session_id, user_id, true);
  const std::string reason = sanitize_text(end_reason, kReasonLimit).value_or("app_exit");
  if (!session) {
    add_event(db, "app_end", nullptr, user_id, std::nullopt, std::nullopt, end_metadata(reason));
    co_return std::nullopt;
  }
  const UtcTime now = iso_time::now();
  session->last_seen_at = now;
  session->ended_at = now;
  session->end_reason = reason;
  db::update(db, "client_sessions",
             db::Changes().set("last_seen_at", now).set("ended_at", now).set("end_reason", reason),
             "session_id = ?", session->session_id);
  add_event(db, "app_end", &*session, std::nullopt, std::nullopt, std::nullopt, end_metadata(reason));
  co_return session;
}

asio::awaitable<void> record_device_snapshot_if_changed(db::Session& db, db::ClientSession session,
                                                        Json device_context) {
  Json devices = device_context_metadata(device_context);
  if (devices.empty()) co_return;
  Json metadata = Json::object();
  metadata["device_context"] = std::move(devices);
  const auto candidate = metadata_json(metadata);
  const auto latest = db.scalar<std::optional<std::string>>(
      "SELECT metadata_json FROM analytics_events WHERE session_id = ? AND event_type = 'trainer_snapshot' "
      "ORDER BY occurred_at DESC, id DESC LIMIT 1",
      session.session_id);
  if (latest && *latest == candidate) co_return;
  co_await db.begin_write();
  add_event(db, "trainer_snapshot", &session, std::nullopt, std::nullopt, std::nullopt, metadata);
}

asio::awaitable<db::AnalyticsEvent> record_event(db::Session& db, std::string event_type, EventContext context) {
  require_event_type(event_type);
  co_await db.begin_write();
  const auto session =
      get_client_session(db, context.session_id, context.user_id, context.require_session_user_match);
  co_return add_event(db, event_type, session ? &*session : nullptr, context.user_id, context.ride_id,
                      context.route_id, context.metadata);
}

asio::awaitable<db::RideEnvironment> create_ride_environment(db::Session& db, std::string ride_id,
                                                             std::optional<std::string> session_id,
                                                             std::optional<std::string> user_id,
                                                             std::optional<std::string> route_id,
                                                             Json device_context) {
  co_await db.begin_write();
  const auto session = get_client_session(db, session_id, user_id, true);
  db::RideEnvironment environment;
  environment.ride_id = ride_key(ride_id);
  if (session) {
    environment.session_id = session->session_id;
    environment.machine_id = session->machine_id;
    environment.app_version = session->app_version;
    environment.platform = session->platform;
    environment.arch = session->arch;
  }
  environment.user_id = sanitize_text(user_id, kIdLimit);
  environment.route_id = sanitize_text(route_id, kRouteIdLimit);
  environment.started_at = iso_time::now();
  apply_device_context_to_environment(environment, device_context);
  db::insert(db, environment);
  co_return environment;
}

asio::awaitable<std::optional<db::RideEnvironment>> update_ride_environment(db::Session& db, std::string ride_id,
                                                                            std::optional<std::string> end_reason,
                                                                            Json device_context) {
  co_await db.begin_write();
  auto environment = db::find<db::RideEnvironment>(db, ride_key(ride_id));
  if (!environment) co_return std::nullopt;
  environment->ended_at = iso_time::now();
  environment->end_reason = sanitize_text(end_reason, kReasonLimit);
  db::Changes changes;
  changes.set("ended_at", *environment->ended_at).set("end_reason", environment->end_reason);
  if (!device_context.is_null()) {
    apply_device_context_to_environment(*environment, device_context);
    changes.set("trainer_name", environment->trainer_name)
        .set("trainer_type", environment->trainer_type)
        .set("trainer_status", environment->trainer_status)
        .set("hrm_name", environment->hrm_name)
        .set("hrm_type", environment->hrm_type)
        .set("hrm_status", environment->hrm_status);
  }
  db::update(db, "ride_environments", changes, "ride_id = ?", environment->ride_id);
  co_return environment;
}

asio::awaitable<std::optional<std::string>> capture_user_email(db::Session& db, std::optional<std::string> user_id,
                                                               std::optional<std::string> address) {
  auto email = sanitize_email(address);
  if (!email || !user_id) co_return std::nullopt;
  if (!db::find<db::User>(db, *user_id)) co_return std::nullopt;
  co_await db.begin_write();
  db::update(db, "users", db::Changes().set("email", *email), "id = ?", *user_id);
  co_return email;
}

}  // namespace korvane::analytics
