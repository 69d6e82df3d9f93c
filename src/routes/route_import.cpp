/*
 * Runs route imports without HTTP. The general importer chooses a source: request points, a Strava
 * polyline or a Strava route by id. It then processes the points, writes or updates the caller's
 * row, and returns either the stored payload marked cached or the row read back after the write.
 * Its order matters: look up the row, possibly answer from it, fetch the source, look the row up
 * again after a Strava read, then write inside one transaction. Link and GPX imports resolve their
 * inputs here and hand them to RideableRouteService. The route list reads summary columns only,
 * optionally filtered by source.
 */
#include "routes/route_import.hpp"

#include "common/crypto.hpp"
#include "common/iso_time.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "db/records.hpp"
#include "routes/strava_geometry.hpp"

#include <charconv>
#include <string>
#include <system_error>

namespace korvane {
namespace {

namespace asio = boost::asio;

const log::Logger kLog("cloud.routes.routes_");

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "strava" -> "Strava": the default name of a route made from request points.
std::string default_route_name(std::string_view source, std::string_view source_id) {
  std::string name(source);
  // Only the first character is upper-cased, through a one-character substring. An empty source
  // leaves the name starting with " Route ".
  if (!name.empty()) name[0] = text::to_upper_ascii(name.substr(0, 1))[0];
  return name + " Route " + std::string(source_id);
}

Json raw_points_json(const std::vector<RouteInputPoint>& points) {
  Json out = Json::array();
  for (const auto& point : points) {
    Json raw = Json::object();
    raw["lat"] = point.lat;
    raw["lng"] = point.lng;
    // A missing elevation is stored as JSON null rather than being left out.
    raw["elevation_m"] = point.elevation_m ? Json(*point.elevation_m) : Json();
    out.push_back(std::move(raw));
  }
  return out;
}

// A total given by the source counts unless it is zero; otherwise the processed one.
double total_or(const std::optional<double>& given, double processed) {
  // Given 0.0 with a processed 12345.6 yields 12345.6; given 800.0 yields 800.0 whatever was
  // processed.
  return given && *given != 0.0 ? *given : processed;
}

Json optional_time(const std::optional<UtcTime>& value) {
  return value ? Json(iso_time::format(*value, false)) : Json();
}

// Why text is not strict standard Base64, for the client.
std::string base64_problem(std::string_view text) {
  // padding_at equal to the size means no '=' has been seen yet.
  std::size_t padding_at = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '/';
    if (c == '=') {
      // Only the first '=' is recorded; later ones are skipped like it.
      if (padding_at == text.size()) padding_at = i;
      continue;
    }
    if (!letter) return "Invalid Base64 content: character " + std::to_string(i) + " is not a Base64 letter";
    // A letter after any '=' is data after the padding.
    if (padding_at != text.size()) return "Invalid Base64 content: data after the padding";
  }
  // Every character was valid and ordered, so what decoding rejected must be the amount or
  // placement of padding.
  return "Invalid Base64 content: incorrect padding";
}

}  // namespace

bool is_strava_id(std::string_view text) {
  // Nineteen digits is the longest a signed 64-bit value can be, but some 19-digit values still
  // exceed it; from_chars catches those.
  if (text.empty() || text.size() > 19) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  std::int64_t value = 0;
  // Signs were already rejected by the digit loop. from_chars reports out of range, for example
  // for nineteen nines, and the end check requires every character to be consumed.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// ---------------------------------------------------------------------------------------
// The general importer

namespace {

// What a source gives an import: the raw points, the route's name and the totals it
// states (a missing or zero total is replaced by the processed one).
struct SourceRoute {
  std::vector<RouteInputPoint> points;
  std::string name;
  std::optional<double> total_distance_m;
  std::optional<double> total_elevation_m;
};

// The stored route as the answer, unless the import must write: the route serves points,
// or the request carries none (a failure to build the payload then fails the request;
// with points it is ignored, as they replace the route).
std::optional<RouteImportResult> stored_answer(const RideableRouteService& routes, const db::Route& existing,
                                               bool carries_points) {
  // With no points there is nothing to replace the row with, so a serialization failure propagates
  // to the caller.
  if (!carries_points) {
    Json payload = routes.serialize_rideable_route(existing);
    payload["cached"] = true;
    return RouteImportResult{std::move(payload), true};
  }
  try {
    Json payload = routes.serialize_rideable_route(existing);
    // A stored row serving no points is replaced by the request's points instead of being
    // answered.
    if (!payload["points"].empty()) {
      payload["cached"] = true;
      return RouteImportResult{std::move(payload), true};
    }
  } catch (const std::exception& error) {
    // With points in the request the failure is only logged, and the import goes on to overwrite
    // the row.
    kLog.debug("Replacing route %s: %s", existing.id, error.what());
  }
  return std::nullopt;
}

// The points of the request body, named by the request or after the source and id.
SourceRoute from_request_points(RouteImportRequest& request) {
  std::string name = has_text(request.name) ? *request.name : default_route_name(request.source, request.source_id);
  // Moves the points out of the caller's request. Later steps read only its user, source and id.
  return SourceRoute{std::move(request.points), std::move(name), request.total_distance_m, request.total_elevation_m};
}

StravaRouteQuery strava_query(const RouteImportRequest& request) {
  StravaRouteQuery query;
  query.user_id = request.user_id;
  query.source_id = request.source_id;
  query.force_reload = request.force_reload;
  query.polyline = request.polyline;
  query.name = request.name;
  query.total_distance_m = request.total_distance_m;
  query.total_elevation_m = request.total_elevation_m;
  return query;
}

SourceRoute from_strava_detail(StravaRouteDetail detail) {
  return SourceRoute{std::move(detail.points), std::move(detail.name), detail.total_distance_m,
                     detail.total_elevation_m};
}

// A Strava route drawn from the polyline the client already holds: only decoded.
asio::awaitable<SourceRoute> from_strava_polyline(const StravaService& strava, db::Session& db,
                                                  RouteImportRequest request) {
  StravaRouteQuery query = strava_query(request);  // named: docs/architecture.md#coroutine-rules
  StravaRouteDetail detail;
  // Only PolylineError is turned into a client-facing RouteImportError; other failures from the
  // detail read pass through unchanged.
  try {
    detail = co_await get_strava_route_detail(strava, db, std::move(query));
  } catch (const PolylineError& error) {
    throw RouteImportError(std::string("Invalid polyline: ") + error.what());
  }
  // The count is checked after decoding, so a polyline under the character limit can still be
  // refused here.
  if (detail.points.size() > kMaxImportPoints) {
    throw RouteImportError("The polyline holds more than " + std::to_string(kMaxImportPoints) + " points");
  }
  co_return from_strava_detail(std::move(detail));
}

// A Strava route by its id: the caller's `strava` row served, or read from Strava.
asio::awaitable<SourceRoute> from_strava_route(const StravaService& strava, db::Session& db,
                                               RouteImportRequest request) {
  // Checked before any query is built, so an id that is not decimal digits never reaches a Strava
  // read.
  if (!is_strava_id(request.source_id)) throw StravaIdError(request.source_id);
  StravaRouteQuery query = strava_query(request);  // named: docs/architecture.md#coroutine-rules
  StravaRouteDetail detail = co_await get_strava_route_detail(strava, db, std::move(query));
  co_return from_strava_detail(std::move(detail));
}

// Writes the route of (source, source id): `existing` updated, or a new row.
asio::awaitable<RouteImportResult> store_route(const RideableRouteService& routes, db::Session& db,
                                               RouteImportRequest request, std::optional<db::Route> existing,
                                               SourceRoute source, bool carries_points) {
  // Throws RoutePointsError for fewer than two points before any transaction is opened.
  const ProcessedRoute processed = process_route_points(source.points);

  const bool found = existing.has_value();
  // A new row takes its source, source id and owner from the request; an existing row keeps its
  // own.
  db::Route row = found ? std::move(*existing)
                        : db::Route{.source = request.source, .source_id = request.source_id, .created_by = request.user_id};
  row.name = source.name;
  row.total_distance_m = total_or(source.total_distance_m, processed.total_distance_m);
  row.total_elevation_m = total_or(source.total_elevation_m, processed.total_elevation_m);
  // Only request points replace the stored detail. The detail file path is cleared alongside, so
  // the row records just the new detail.
  if (carries_points) {
    Json detail = Json::object();
    detail["id"] = request.source_id;
    detail["name"] = row.name;
    detail["points"] = raw_points_json(source.points);
    row.detail_json = std::move(detail);
    row.detail_file_path.reset();
  }

  // The write transaction is opened here but never committed in this function; the caller commits
  // it.
  co_await db.begin_write();
  if (!found) {
    db::insert(db, row);
  } else if (carries_points) {
    // The column list bounds the update. Without request points, detail_json and detail_file_path
    // are left as they are.
    db::update_record(db, row, {"name", "total_distance_m", "total_elevation_m", "detail_json", "detail_file_path"});
  } else {
    db::update_record(db, row, {"name", "total_distance_m", "total_elevation_m"});
  }
  // Read back inside the transaction: created_at and updated_at as the database set them.
  const std::optional<db::Route> stored = db::find<db::Route>(db, row.id);
  // The row was written in this same transaction, so a missing read-back is treated as an internal
  // failure.
  if (!stored) throw std::runtime_error("route " + row.id + " vanished after its write");
  Json payload = routes.serialize_rideable_route(*stored);
  payload["cached"] = false;
  co_return RouteImportResult{std::move(payload), false};
}

}  // namespace

asio::awaitable<RouteImportResult> import_route_request(const RideableRouteService& routes,
                                                        const StravaService& strava, db::Session& db,
                                                        RouteImportRequest request) {
  const bool carries_points = !request.points.empty();
  std::optional<db::Route> existing =
      RideableRouteService::find_existing_source_route(db, request.user_id, request.source, request.source_id);
  // force_reload skips the cached answer entirely, so the route is always rebuilt and written.
  if (existing && !request.force_reload) {
    if (auto answer = stored_answer(routes, *existing, carries_points)) co_return std::move(*answer);
  }

  SourceRoute source;
  if (carries_points) {
    source = from_request_points(request);
  } else {
    // An empty polyline string counts as absent and falls through to the lookup by id.
    if (has_text(request.polyline)) {
      source = co_await from_strava_polyline(strava, db, request);
    } else {
      source = co_await from_strava_route(strava, db, request);
    }
    // The Strava read may have stored the row meanwhile.
    existing = RideableRouteService::find_existing_source_route(db, request.user_id, request.source, request.source_id);
  }
  co_return co_await store_route(routes, db, request, std::move(existing), std::move(source), carries_points);
}

// ---------------------------------------------------------------------------------------
// Strava route links

std::optional<std::string> parse_strava_route_id(std::string_view url) {
  const std::string_view trimmed = text::strip(url);
  if (trimmed.empty()) return std::nullopt;
  std::string_view digits;
  bool all_digits = true;
  // trimmed is non-empty here, so all_digits is only true when at least one digit exists.
  for (char c : trimmed) all_digits = all_digits && is_digit(c);
  if (all_digits) {
    digits = trimmed;
  } else {
    constexpr std::string_view kMarker = "/routes/";
    // Each occurrence is tried in turn. In "x/routes/abc/routes/123" the first marker is followed
    // by a letter and is skipped; the second yields "123".
    for (std::size_t at = trimmed.find(kMarker); at != std::string_view::npos; at = trimmed.find(kMarker, at + 1)) {
      const std::size_t begin = at + kMarker.size();
      std::size_t end = begin;
      while (end < trimmed.size() && is_digit(trimmed[end])) ++end;
      if (end > begin) {
        digits = trimmed.substr(begin, end - begin);
        break;
      }
    }
  }
  // digits stays empty when no marker is followed by a digit, and is_strava_id rejects empty text.
  if (!is_strava_id(digits)) return std::nullopt;
  return std::string(digits);
}

std::string strava_token_owner(db::Session& db, const std::string& user_id,
                               std::optional<std::int64_t> guest_fallback_strava_id) {
  // A caller with its own token row reads with its own token.
  if (db::find<db::StravaToken>(db, user_id)) return user_id;
  // A fallback of zero counts the same as an unset one.
  if (!guest_fallback_strava_id || *guest_fallback_strava_id == 0) throw GuestImportNotConfiguredError();
  // Several users may share the athlete id; the earliest created one is chosen.
  const auto owner = db::select_one<db::User>(db, "WHERE strava_id = ? ORDER BY created_at LIMIT 1",
                                              *guest_fallback_strava_id);
  if (!owner) throw GuestFallbackMissingError();
  return owner->id;
}

asio::awaitable<Json> import_strava_route_link(const RideableRouteService& routes, db::Session& db,
                                               std::string user_id, std::string_view url, bool force_reload,
                                               std::optional<std::int64_t> guest_fallback_strava_id) {
  auto route_id = parse_strava_route_id(url);
  if (!route_id) throw RouteLinkError();
  std::string owner = strava_token_owner(db, user_id, guest_fallback_strava_id);
  // The owner differs from the caller only on the guest fallback path.
  if (force_reload && owner != user_id) throw GuestForceReloadError();
  co_return co_await routes.get_or_create_from_strava_route(db, std::move(user_id), std::move(*route_id),
                                                            force_reload, std::move(owner),
                                                            std::string(route_source::kStravaImported));
}

// ---------------------------------------------------------------------------------------
// GPX uploads

std::size_t base64_decoded_size(std::string_view text) {
  // Full 4-character groups give 3 bytes each. A leftover of r characters gives r * 3 / 4 bytes: 2
  // gives 1 and 3 gives 2. Eight characters ending in "==" give 6, then 4 after the loop.
  std::size_t size = text.size() / 4 * 3 + text.size() % 4 * 3 / 4;
  // At most two trailing '=' are subtracted, and never more than the text's length.
  for (std::size_t i = 0; i < 2 && i < text.size() && text[text.size() - 1 - i] == '='; ++i) --size;
  return size;
}

std::string decode_gpx_base64(std::string_view text) {
  // The estimate comes from the length alone, so this check runs before any bytes are decoded.
  if (base64_decoded_size(text) > MAX_GPX_BYTES) throw GpxImportError(std::string(gpx_message::kTooLarge));
  auto bytes = crypto::base64_decode_strict(text);
  // The reason is worked out only after strict decoding has already failed.
  if (!bytes) throw RouteImportError(base64_problem(text));
  return std::move(*bytes);
}

asio::awaitable<Json> import_gpx_upload(const RideableRouteService& routes, db::Session& db, std::string user_id,
                                        std::string_view content_base64, std::optional<std::string> file_name,
                                        bool force_reload) {
  ParsedGpxRoute parsed;
  {
    const std::string content = decode_gpx_base64(content_base64);
    parsed = parse_gpx_route(content, file_name);
  }
  Json extra = Json::object();
  extra["metadata"] = std::move(parsed.metadata);
  extra["file_name"] = file_name ? Json(*file_name) : Json();
  PointsRouteSource source{
      .user_id = std::move(user_id),
      .source = std::string(route_source::kGpx),
      .source_id = std::move(parsed.source_id),
      .name = std::move(parsed.name),
      .points = std::move(parsed.points),
      .start_date = parsed.start_date ? std::optional<UtcTime>(parsed.start_date->local) : std::nullopt,
      .detail_extra = std::move(extra),
      .force_reload = force_reload,
  };
  co_return co_await routes.get_or_create_from_points_source(db, std::move(source));
}

// ---------------------------------------------------------------------------------------
// The route list

std::vector<std::string> parse_route_sources(std::string_view sources) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  // Using <= visits the piece after the last comma; begin reaches size + 1 only after it. "a,,b "
  // gives "a" and "b".
  while (begin <= sources.size()) {
    std::size_t end = sources.find(',', begin);
    if (end == std::string_view::npos) end = sources.size();
    const std::string_view piece = text::strip(sources.substr(begin, end - begin));
    if (!piece.empty()) out.emplace_back(piece);
    begin = end + 1;
  }
  return out;
}

Json list_route_summaries(db::Session& db, const std::string& user_id, const std::vector<std::string>& sources) {
  // Only the summary columns: the geometry in detail_json can be megabytes per route.
  std::string sql =
      "SELECT id, name, source, source_id, total_distance_m, total_elevation_m, moving_time_s, start_date, "
      "created_at, updated_at FROM routes WHERE created_by = ?";
  Json filter = Json::array();
  for (const auto& source : sources) filter.push_back(source);
  // The sources travel as one bound JSON list, whatever their number.
  if (!sources.empty()) sql += " AND source IN (SELECT value FROM json_each(?))";
  sql += " ORDER BY updated_at DESC";
  auto rows = sources.empty() ? db.query(sql, user_id) : db.query(sql, user_id, json_text::http(filter));

  Json out = Json::array();
  for (const db::Row& row : rows) {
    Json item = Json::object();
    item["id"] = row.get<std::string>(0);
    item["name"] = row.get<std::string>(1);
    item["source"] = row.get<std::string>(2);
    const auto source_id = row.get<std::optional<std::string>>(3);
    item["source_id"] = source_id ? Json(*source_id) : Json();
    // Null totals become 0.0, while the other nullable columns become JSON null.
    item["total_distance_m"] = row.get<std::optional<double>>(4).value_or(0.0);
    item["total_elevation_m"] = row.get<std::optional<double>>(5).value_or(0.0);
    const auto moving_time = row.get<std::optional<std::int64_t>>(6);
    item["moving_time_s"] = moving_time ? Json(*moving_time) : Json();
    item["start_date"] = optional_time(row.get<std::optional<UtcTime>>(7));
    item["created_at"] = optional_time(row.get<std::optional<UtcTime>>(8));
    item["updated_at"] = optional_time(row.get<std::optional<UtcTime>>(9));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace korvane
