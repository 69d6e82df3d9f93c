/*
 * Builds route rows from Strava routes, Strava activities and raw point lists, and turns a stored
 * row into the JSON payloads clients receive. Each get-or-create entry first looks up the row by
 * owner, source and source id, falling back to an older form. It returns that row's serialized
 * payload when it already yields points. Otherwise it assembles an Upsert, which
 * upsert_route_from_source writes and commits in one write transaction before the row is read
 * back. Serializing reads the detail from the row or its detail file, plus the streams file, and
 * recomputes the processed points on every call. The helpers in the anonymous namespace turn
 * loosely typed Strava detail members into text, numbers, whole seconds and start dates.
 */
#include "routes/rideable_routes.hpp"

#include "common/json_members.hpp"
#include "common/log.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <system_error>

namespace korvane {
namespace {

namespace asio = boost::asio;

const log::Logger kLog("cloud.services.rideable_route_service");

// True only for a present, non-empty path, so an empty stored path is treated like no streams file
// at all.
bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// A stored detail counts when it is set and not empty (null, {} and [] do not).
bool has_detail(const std::optional<Json>& detail) {
  // Numbers and booleans count even when they are 0 or false; strings, objects and arrays count
  // only when non-empty, so 0 is a detail but "" is not.
  if (!detail || detail->is_null()) return false;
  return !(detail->is_object() || detail->is_array() || detail->is_string()) || !detail->empty();
}

// A member of Strava's detail, with null and "" taken as absent.
const Json* detail_member(const Json& detail, std::string_view key) {
  return json_member::find(detail, key, json_member::Absent::Blank);
}

// The first of `keys` that is present and not zero, as Strava leaves a total at 0 when
// it has none.
const Json* first_member(const Json& detail, std::initializer_list<std::string_view> keys) {
  // Keys are tried in the order given. For {"elevation_gain": 0, "total_elevation_gain": 312} the
  // zero is skipped and 312 is returned; false booleans and blank members are skipped the same
  // way.
  for (std::string_view key : keys) {
    const Json* value = detail_member(detail, key);
    if (value == nullptr) continue;
    if (value->is_number() && value->get<double>() == 0.0) continue;
    if (value->is_boolean() && !value->get<bool>()) continue;
    return value;
  }
  return nullptr;
}

std::optional<std::string> as_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Strings come back unchanged; any other present value, such as a number, is rendered as text by
  // json_text::http.
  if (value->is_string()) return value->get<std::string>();
  return json_text::http(*value);
}

std::optional<double> as_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  // Non-numeric, non-string values give none. A string must parse completely, so "12.5" gives
  // 12.5, while "12.5 km", " 12.5" and "+12.5" give none because from_chars accepts no surrounding
  // text, spaces or plus sign.
  if (!value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  double number = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Whole seconds, fractions truncated toward zero.
std::optional<std::int64_t> as_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned values above INT64_MAX give none rather than wrapping into negative numbers.
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double number = std::trunc(value->get<double>());
    // The 9.2e18 bound keeps the cast inside the int64 range, which ends just above 9.22e18. For
    // example, 1234.9 gives 1234 and -3.7 gives -3.
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (!value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Strings must be whole integers: "60" gives 60, while "60.5" or "60s" give none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Strava writes "Z"; the clock time is stored as written, without its zone.
std::optional<UtcTime> as_start_date(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string text;
  // Every 'Z' in the text is replaced, so "08:00:00Z" becomes "08:00:00+00:00" before parsing.
  for (char c : value->get_ref<const std::string&>()) {
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  const auto parsed = iso_time::parse(text);
  if (!parsed) return std::nullopt;
  // Only the clock time as written is kept; the parsed offset is not applied.
  return parsed->local;
}

// Absent values become JSON null, so the payload key is always present.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

Json optional_time(const std::optional<UtcTime>& value) {
  return value ? Json(iso_time::format(*value, false)) : Json();
}

}  // namespace

// Only references are held; the Strava service and file store must outlive this service.
RideableRouteService::RideableRouteService(const StravaService& strava, const FileStore& file_store)
    : strava_(strava), file_store_(file_store) {}

// ---------------------------------------------------------------------------------------
// Payloads

Json RideableRouteService::serialize_point(const ProcessedRoutePoint& point) {
  Json out = Json::object();
  out["lat"] = point.lat;
  out["lng"] = point.lng;
  // Missing elevation is sent as null; every other field is always a number.
  out["elevation_m"] = point.elevation_m ? Json(*point.elevation_m) : Json();
  out["cumulative_dist_m"] = point.cumulative_dist_m;
  out["grade_pct"] = point.grade_pct;
  out["bearing_deg"] = point.bearing_deg;
  return out;
}

std::vector<ProcessedRoutePoint> RideableRouteService::get_processed_route_points(const db::Route& route) const {
  // An inline detail wins. Only when the row's detail counts as absent is the detail file read
  // through the file store. The streams file is read either way.
  const std::optional<Json> detail =
      has_detail(route.detail_json) ? route.detail_json : file_store_.read_json(route.detail_file_path);
  const std::optional<Json> streams = file_store_.read_json(route.streams_file_path);
  // Without a detail object there are no points, even when a streams file exists.
  if (!detail || !detail->is_object()) return {};
  const std::vector<RouteInputPoint> raw = points_from_payloads(*detail, streams);
  // With fewer than two raw points nothing is processed. Each point is copied with its index as
  // seq, and the remaining fields keep their defaults.
  if (raw.size() >= 2) return process_route_points(raw).points;
  std::vector<ProcessedRoutePoint> points;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    points.push_back(ProcessedRoutePoint{.seq = static_cast<std::int64_t>(i),
                                         .lat = raw[i].lat,
                                         .lng = raw[i].lng,
                                         .elevation_m = raw[i].elevation_m});
  }
  return points;
}

Json RideableRouteService::serialize_rideable_route(const db::Route& route) const {
  // Points are computed before any field is filled, so a geometry or file read error escapes
  // before a partial payload is built.
  Json points = Json::array();
  for (const auto& point : get_processed_route_points(route)) points.push_back(serialize_point(point));
  Json out = Json::object();
  out["id"] = route.id;
  // Both id and route_id carry the row id, and both distance_m and total_distance_m carry the
  // stored total.
  out["route_id"] = route.id;
  out["source"] = route.source;
  out["source_id"] = optional_json(route.source_id);
  out["name"] = route.name;
  out["sport_type"] = optional_json(route.sport_type);
  out["distance_m"] = route.total_distance_m;
  out["total_distance_m"] = route.total_distance_m;
  out["total_elevation_m"] = route.total_elevation_m;
  out["moving_time_s"] = route.moving_time_s ? Json(*route.moving_time_s) : Json();
  out["start_date"] = optional_time(route.start_date);
  out["created_by"] = optional_json(route.created_by);
  out["created_at"] = optional_time(route.created_at);
  out["points"] = std::move(points);
  return out;
}

Json RideableRouteService::get_route_ws_payload(const db::Route& route) const {
  Json points = Json::array();
  for (const auto& point : get_processed_route_points(route)) points.push_back(serialize_point(point));
  Json out = Json::object();
  out["type"] = "route";
  out["route_id"] = route.id;
  out["points"] = std::move(points);
  return out;
}

std::optional<db::Route> RideableRouteService::get_route_by_id(db::Session& db, const std::string& route_id) {
  return db::find<db::Route>(db, route_id);
}

Json RideableRouteService::get_by_route_id(db::Session& db, const std::string& route_id) const {
  const auto route = get_route_by_id(db, route_id);
  if (!route) throw RouteNotFoundError();
  return serialize_rideable_route(*route);
}

std::optional<Json> RideableRouteService::reusable_payload(const std::optional<db::Route>& route) const {
  if (!route) return std::nullopt;
  // Any std::exception raised while serializing is logged at debug level and read as "not
  // reusable". A payload with an empty points list is not reused either, so the caller rebuilds
  // the row.
  try {
    Json payload = serialize_rideable_route(*route);
    if (!payload["points"].empty()) return payload;
  } catch (const std::exception& error) {
    kLog.debug("Rebuilding route %s: %s", route->id, error.what());
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Rows

std::optional<db::Route> RideableRouteService::find_existing_source_route(db::Session& db,
                                                                          const std::optional<std::string>& user_id,
                                                                          std::string_view source,
                                                                          std::string_view source_id) {
  const auto find = [&](std::string_view wanted_source, std::string_view wanted_id) {
    // A missing owner needs its own IS NULL query, because "created_by = ?" bound to null matches
    // no row in SQL.
    if (user_id) {
      return db::select_one<db::Route>(db, "WHERE created_by = ? AND source = ? AND source_id = ? LIMIT 1",
                                       *user_id, wanted_source, wanted_id);
    }
    return db::select_one<db::Route>(db, "WHERE created_by IS NULL AND source = ? AND source_id = ? LIMIT 1",
                                     wanted_source, wanted_id);
  };
  if (auto route = find(source, source_id)) return route;
  // Fallbacks: strava_route also tries a strava summary row with the same id. strava_activity
  // tries a manual row with the prefixed id, so activity 42 looks for "strava-activity:42". Other
  // sources, such as gpx or strava_imported, have no fallback.
  if (source == route_source::kStravaRoute) return find(route_source::kStravaSummary, source_id);
  if (source == route_source::kStravaActivity) {
    return find(route_source::kManual, std::string(route_source::kLegacyActivityPrefix) + std::string(source_id));
  }
  return std::nullopt;
}

asio::awaitable<db::Route> RideableRouteService::upsert_route_from_source(db::Session& db, Upsert upsert) const {
  std::optional<db::Route> existing = find_existing_source_route(db, upsert.owner, upsert.source, upsert.source_id);
  const bool found = existing.has_value();
  // The old file paths are captured before the found row is moved into `row`.
  const std::optional<std::string> old_detail_file = found ? existing->detail_file_path : std::nullopt;
  const std::optional<std::string> old_streams_file = found ? existing->streams_file_path : std::nullopt;

  // A found row keeps its id and created_by while its source and source id are overwritten, which
  // converts an older form in place. A new row starts with only its owner.
  db::Route row = found ? std::move(*existing) : db::Route{.created_by = upsert.owner};
  row.source = upsert.source;
  row.source_id = upsert.source_id;
  row.name = upsert.name;
  row.source_name = upsert.name;
  row.sport_type = upsert.sport_type;
  row.moving_time_s = upsert.moving_time_s;
  row.start_date = upsert.start_date;
  // When the upsert has no totals, the row's previous totals stay; a new row keeps the defaults of
  // db::Route.
  row.total_distance_m = upsert.total_distance_m.value_or(row.total_distance_m);
  row.total_elevation_m = upsert.total_elevation_m.value_or(row.total_elevation_m);
  row.detail_json = std::move(upsert.detail);
  // The detail is always stored inline, so the detail file path is cleared and serialization reads
  // detail_json from then on.
  row.detail_file_path.reset();
  row.streams_file_path = std::move(upsert.streams_file_path);

  co_await db.begin_write();
  DocumentTurnover files(db);
  // The streams file is written only after the write transaction has begun and the session's check
  // passes. Its path replaces any path taken from the upsert and is recorded with the turnover.
  if (upsert.write_streams) {
    db.check_before_file_write();
    row.streams_file_path = upsert.write_streams();
    files.written(*row.streams_file_path);
  }
  files.replaced(old_detail_file, row.detail_file_path);
  files.replaced(old_streams_file, row.streams_file_path);
  if (found) {
    db::update_record(db, row,
                      {"source", "source_id", "name", "source_name", "sport_type", "moving_time_s", "start_date",
                       "total_distance_m", "total_elevation_m", "detail_json", "detail_file_path",
                       "streams_file_path"});
  } else {
    db::insert(db, row);
  }
  db.commit();
  // The replaced streams and detail files go, unless another row still names them (an
  // activity's streams file stays while its activity row names it).
  files.committed();
  // The row is read back after the commit, so the caller gets what the database holds rather than
  // the in-memory copy. A missing row raises a runtime_error.
  std::optional<db::Route> stored = db::find<db::Route>(db, row.id);
  if (!stored) throw std::runtime_error("route " + row.id + " vanished after its commit");
  co_return std::move(*stored);
}

// ---------------------------------------------------------------------------------------
// Sources

asio::awaitable<Json> RideableRouteService::get_or_create_from_strava_route(
    db::Session& db, std::string user_id, std::string source_id, bool force_reload,
    std::optional<std::string> access_user_id, std::string route_source) const {
  const auto existing = find_existing_source_route(db, user_id, route_source, source_id);
  // Without force_reload, a usable stored payload is returned before Strava is contacted at all.
  if (!force_reload) {
    if (auto payload = reusable_payload(existing)) co_return std::move(*payload);
  }

  RoutePayloads payloads =
      co_await strava_.get_route_payloads(db, access_user_id.value_or(user_id), source_id, force_reload);
  const Json& detail = payloads.detail;
  if (!detail.is_object()) throw RouteGeometryError("Route detail payload is missing");

  std::optional<std::string> streams_path;
  std::function<std::string()> write_streams;
  // The existing streams file is kept only when no reload is forced and the row names a non-empty
  // path. Otherwise the lambda takes ownership of the fetched streams and writes them under
  // kRoutesStreams, keyed by file_store_id(source_id).
  if (!force_reload && existing && has_text(existing->streams_file_path)) {
    streams_path = existing->streams_file_path;
  } else {
    write_streams = [this, source_id, streams = std::move(payloads.streams)] {
      return file_store_.write_json(FileStore::kRoutesStreams, file_store_id(source_id), streams);
    };
  }

  const Json* name = detail_member(detail, "name");
  Upsert upsert{
      .owner = user_id,
      .source = route_source,
      .source_id = source_id,
      .name = name != nullptr ? *as_text(name) : "Strava Route " + source_id,
      .sport_type = as_text(first_member(detail, {"sport_type", "type"})),
      .total_distance_m = as_number(detail_member(detail, "distance")),
      .total_elevation_m = as_number(first_member(detail, {"elevation_gain", "total_elevation_gain"})),
      .moving_time_s = as_integer(first_member(detail, {"moving_time", "estimated_moving_time"})),
      .start_date = as_start_date(first_member(detail, {"start_date", "start_date_local"})),
      .detail = std::move(payloads.detail),
      .streams_file_path = std::move(streams_path),
      .write_streams = std::move(write_streams),
  };
  const db::Route route = co_await upsert_route_from_source(db, std::move(upsert));
  co_return serialize_rideable_route(route);
}

asio::awaitable<Json> RideableRouteService::get_or_create_from_points_source(db::Session& db,
                                                                             PointsRouteSource source) const {
  // force_reload skips this lookup only; upsert_route_from_source still finds and updates the
  // existing row.
  if (!source.force_reload) {
    const auto existing = find_existing_source_route(db, source.user_id, source.source, source.source_id);
    if (auto payload = reusable_payload(existing)) co_return std::move(*payload);
  }

  // The processed result only supplies the fallback totals; the stored detail keeps the raw
  // points.
  const ProcessedRoute processed = process_route_points(source.points);
  Json points = Json::array();
  for (const auto& point : source.points) {
    Json raw = Json::object();
    raw["lat"] = point.lat;
    raw["lng"] = point.lng;
    raw["elevation_m"] = point.elevation_m ? Json(*point.elevation_m) : Json();
    points.push_back(std::move(raw));
  }
  Json detail = Json::object();
  detail["id"] = source.source_id;
  detail["name"] = source.name;
  detail["source"] = source.source;
  detail["points"] = std::move(points);
  // detail_extra is merged last, so its keys override id, name, source and points in the stored
  // detail; the row's own name still comes from source.name.
  if (source.detail_extra.is_object()) {
    for (const auto& [key, value] : source.detail_extra.items()) detail[key] = value;
  }

  Upsert upsert{
      .owner = std::move(source.user_id),
      .source = std::move(source.source),
      .source_id = std::move(source.source_id),
      .name = std::move(source.name),
      .sport_type = std::move(source.sport_type),
      .total_distance_m = source.total_distance_m.value_or(processed.total_distance_m),
      .total_elevation_m = source.total_elevation_m.value_or(processed.total_elevation_m),
      .moving_time_s = source.moving_time_s,
      .start_date = source.start_date,
      .detail = std::move(detail),
      .streams_file_path = std::nullopt,
  };
  const db::Route route = co_await upsert_route_from_source(db, std::move(upsert));
  co_return serialize_rideable_route(route);
}

asio::awaitable<Json> RideableRouteService::get_or_create_from_strava_activity(db::Session& db, std::string user_id,
                                                                               std::string source_id,
                                                                               bool force_reload) const {
  // The activity payloads are fetched on every call, with no lookup of an existing route row
  // first.
  ActivityPayloads payloads = co_await strava_.get_activity_payloads(db, user_id, source_id, force_reload);
  const db::Activity& activity = payloads.activity;
  std::optional<std::string> streams_path = activity.streams_file_path;
  std::function<std::string()> write_streams;
  // The activity's own streams file is shared when its path is non-empty; only otherwise are the
  // fetched streams written under kActivitiesStreams.
  if (!has_text(streams_path)) {
    write_streams = [this, source_id, streams = std::move(payloads.streams)] {
      return file_store_.write_json(FileStore::kActivitiesStreams, file_store_id(source_id), streams);
    };
  }
  // Name, sport type, totals, moving time and start date all come from the activity row, and the
  // source is always strava_activity.
  Upsert upsert{
      .owner = user_id,
      .source = std::string(route_source::kStravaActivity),
      .source_id = source_id,
      .name = activity.name,
      .sport_type = activity.sport_type,
      .total_distance_m = activity.distance_m,
      .total_elevation_m = activity.total_elevation_m,
      .moving_time_s = activity.moving_time_s,
      .start_date = activity.start_date,
      .detail = std::move(payloads.detail),
      .streams_file_path = std::move(streams_path),
      .write_streams = std::move(write_streams),
  };
  const db::Route route = co_await upsert_route_from_source(db, std::move(upsert));
  co_return serialize_rideable_route(route);
}

}  // namespace korvane
