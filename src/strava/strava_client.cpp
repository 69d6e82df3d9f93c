/*
 * Talks to the Strava API and caches its answers: tokens are exchanged and refreshed, and activity
 * and route summaries, details and streams are fetched and written as document files that
 * activities and routes rows name. Every request goes through call(), which counts each outcome
 * per operation. Writers keep one order: the network requests finish first, then begin_write,
 * check_before_file_write, the file writes, the row writes, commit, and finally
 * DocumentTurnover::committed(). This order lets a failed unit of work delete its new files and a
 * committed one delete the files it replaced. Sync status is kept in a small JSON meta file per
 * user and kind.
 */
#include "strava/strava_client.hpp"

#include "common/json_members.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/url_encoding.hpp"
#include "http/client.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

namespace korvane {
namespace {

namespace asio = boost::asio;

const log::Logger kLog("cloud.services.strava_service");

// Members are read the forgiving way Strava's documents need: a missing member, null and
// an empty text all count as absent.
using json_member::Absent;

const Json* member(const Json& object, std::string_view key) { return json_member::find(object, key, Absent::Blank); }

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  return json_member::as_text(object, key, Absent::Blank);
}

std::optional<double> number_member(const Json& object, std::string_view key) {
  return json_member::number(object, key, Absent::Blank);
}

// Zero counts as absent, so in apply_route_summary a zero distance or climb in a document leaves
// the stored total unchanged instead of overwriting it.
std::optional<double> nonzero_number(const Json& object, std::string_view key) {
  const auto value = number_member(object, key);
  if (!value || *value == 0.0) return std::nullopt;
  return value;
}

std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  return json_member::integer(object, key, Absent::Blank);
}

// Python-style truthiness of a stored document: null, false, 0, "" and empty containers
// count as no document.
bool truthy(const std::optional<Json>& value) {
  // A missing optional, null and discarded values are no document. Other numbers fall to the
  // default case, where 0 and 0.0 are false.
  if (!value) return false;
  switch (value->type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::string:
      return !value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value->empty();
    default:
      return value->get<double>() != 0.0;
  }
}

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

bool is_value(const std::optional<Json>& value) { return value && !value->is_null(); }

// Strava's date-times end in "Z"; the clock time is stored as written (no zone).
UtcTime parse_strava_date(const std::string& text) {
  // Each 'Z' is replaced by "+00:00", so "…T10:00:00Z" becomes "…T10:00:00+00:00" before parsing.
  // The parsed local part is returned.
  std::string normalized;
  for (char c : text) {
    if (c == 'Z') {
      normalized += "+00:00";
    } else {
      normalized += c;
    }
  }
  const auto parsed = iso_time::parse(normalized);
  if (!parsed) throw StravaError("Strava date-time is not ISO 8601: " + text);
  return parsed->local;
}

std::optional<UtcTime> summary_start_date(const Json& item) {
  // start_date is preferred and start_date_local used only when start_date is absent. With neither
  // there is no date; a value that is not text throws.
  const Json* value = member(item, "start_date");
  if (value == nullptr) value = member(item, "start_date_local");
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw StravaError("Strava date-time is not text");
  return parse_strava_date(value->get<std::string>());
}

// Escapes the id with url::quote before it is joined into an API path.
std::string path_segment(std::string_view id) { return url::quote(id, ""); }

// The routes rows of one user (bound first) that came from Strava: synced summaries and
// opened routes.
constexpr const char* kOwnStravaRoutes = "created_by = ? AND source IN ('strava', 'strava_route')";
// One user's cached Strava activity and route summary (user id, then the Strava id).
constexpr const char* kOwnStravaActivity = "WHERE user_id = ? AND source = 'strava' AND source_id = ?";
constexpr const char* kOwnStravaRouteSummary = "WHERE created_by = ? AND source = 'strava' AND source_id = ?";

// Built outside the coroutines: GCC cannot keep a braced list alive across a co_await.
url::Params page_query(std::int64_t page, std::int64_t per_page) {
  return {{"page", std::to_string(page)}, {"per_page", std::to_string(per_page)}};
}

// Inserts a row that has no id yet, else writes the given columns of the existing one
// (the files its stored row named and the new one does not are noted as replaced);
// answers the stored row.
template <class Record>
Record store_record(db::Session& db, Record record, std::initializer_list<std::string_view> columns,
                    DocumentTurnover& files) {
  // A record with an empty id is inserted as given. Otherwise the stored row's three file paths
  // are compared with the new ones, only the listed columns are written, and the row is read back
  // as stored.
  if (record.id.empty()) {
    db::insert(db, record);
    return record;
  }
  if (const auto before = db::find<Record>(db, record.id)) {
    files.replaced(before->summary_file_path, record.summary_file_path);
    files.replaced(before->detail_file_path, record.detail_file_path);
    files.replaced(before->streams_file_path, record.streams_file_path);
  }
  db::update_record(db, record, columns);
  return *db::find<Record>(db, record.id);
}

db::Activity store_activity(db::Session& db, db::Activity row, DocumentTurnover& files) {
  // Only these columns are written on an update, so user_id, source and source_id of an existing
  // row stay as stored.
  return store_record(db, std::move(row),
                      {"name", "sport_type", "distance_m", "moving_time_s", "total_elevation_m", "start_date",
                       "has_streams", "summary_file_path", "detail_file_path", "detail_json", "streams_file_path"},
                      files);
}

db::Route store_strava_route(db::Session& db, db::Route row, DocumentTurnover& files) {
  return store_record(db, std::move(row),
                      {"name", "total_distance_m", "total_elevation_m", "summary_file_path", "detail_file_path",
                       "detail_json", "streams_file_path"},
                      files);
}

const Json& require_list(const Json& items, std::string_view what) {
  // Only the top-level type is checked; each item is validated where it is applied.
  if (!items.is_array()) throw StravaError("Strava answered the " + std::string(what) + " list with a non-list");
  return items;
}

std::string require_id(const Json& item, std::string_view what) {
  // An item that is not an object, or whose id is neither an integer nor non-empty text, throws.
  const auto id = item.is_object() ? strava_id_text(item.value("id", Json())) : std::nullopt;
  if (!id) throw StravaError("Strava " + std::string(what) + " has no id");
  return *id;
}

// The stored detail of a row: its detail_json, else the document of its older detail file.
template <class Record>
std::optional<Json> stored_detail(const Record& row, const FileStore& files) {
  // A truthy detail_json wins. Otherwise the answer is whatever the file store reads for the
  // detail file path.
  if (truthy(row.detail_json)) return row.detail_json;
  return files.read_json(row.detail_file_path);
}

}  // namespace

Json SyncResult::to_json() const {
  return Json{{"synced", synced}, {"total_in_db", total_in_db}, {"last_synced_at", iso_time::format(last_synced_at, true)}};
}

Json SyncStatus::to_json() const {
  Json out = Json::object();
  out["total_in_db"] = total_in_db;
  out["last_synced_at"] = last_synced_at ? Json(*last_synced_at) : Json();
  out["last_synced_count"] = last_synced_count ? Json(*last_synced_count) : Json();
  return out;
}

std::optional<std::string> strava_id_text(const Json& value) {
  // Unsigned is tested first because an unsigned JSON number also counts as an integer, and
  // reading a value above the int64 range as signed would be wrong. For example, 123 and "123"
  // both give "123"; floats and empty text give nothing.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
  return std::nullopt;
}

std::int64_t file_store_id(std::string_view source_id) {
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(source_id.data(), source_id.data() + source_id.size(), id);
  // The whole text must be one integer: "12a" stops early, "" fails, and a value outside the int64
  // range reports out of range. A leading minus, as in "-5", is accepted.
  if (error != std::errc() || end != source_id.data() + source_id.size() || source_id.empty()) {
    throw StravaError("Strava id is not a whole number: " + std::string(source_id));
  }
  return id;
}

StravaService::StravaService(StravaSettings settings, const FileStore& file_store)
    : settings_(std::move(settings)), file_store_(file_store) {}

// ---------------------------------------------------------------------------------------
// HTTP calls

asio::awaitable<http::ClientResponse> StravaService::call(StravaOperation operation,
                                                          http::ClientRequest request) const {
  // A failure is counted with its outcome, then captured and rethrown unchanged after the handler,
  // so callers see the original exception type.
  std::exception_ptr failure;
  try {
    auto response = co_await http::request(std::move(request));
    metrics_.count(operation, StravaOutcome::Ok);
    co_return response;
  } catch (const std::exception& error) {
    metrics_.count(operation, strava_outcome_of(error));
    failure = std::current_exception();
  }
  std::rethrow_exception(failure);
}

asio::awaitable<Json> StravaService::api_get(StravaOperation operation, const std::string& access_token,
                                             const std::string& path, const url::Params& query) const {
  http::ClientRequest request;
  // with_query appends the encoded parameters to the base URL and path, and the access token goes
  // in as a bearer header.
  request.url = http::with_query(settings_.api_base + path, query);
  request.headers.emplace_back("Authorization", "Bearer " + access_token);
  request.timeout = settings_.timeout;
  const http::ClientResponse response = co_await call(operation, std::move(request));
  co_return json_read::parse(response.body);
}

asio::awaitable<Json> StravaService::exchange_code_for_token(std::string code) const {
  // Without configured credentials this throws before any request is made.
  if (!settings_.configured()) throw StravaError("Strava credentials are not configured");
  http::ClientRequest request;
  request.method = "POST";
  request.url = settings_.oauth_base + "/token";
  request.set_form({{"client_id", *settings_.client_id},
                    {"client_secret", *settings_.client_secret},
                    {"code", code},
                    {"grant_type", "authorization_code"}});
  request.timeout = settings_.timeout;
  const http::ClientResponse response = co_await call(StravaOperation::TokenExchange, std::move(request));
  co_return json_read::parse(response.body);
}

asio::awaitable<Json> StravaService::refresh_token(const std::string& refresh_token) const {
  http::ClientRequest request;
  request.method = "POST";
  request.url = settings_.oauth_base + "/token";
  // Unlike the code exchange, nothing is checked here: missing credentials are sent as empty
  // strings.
  request.set_form({{"client_id", settings_.client_id.value_or("")},
                    {"client_secret", settings_.client_secret.value_or("")},
                    {"refresh_token", refresh_token},
                    {"grant_type", "refresh_token"}});
  request.timeout = settings_.timeout;
  const http::ClientResponse response = co_await call(StravaOperation::TokenRefresh, std::move(request));
  co_return json_read::parse(response.body);
}

// ---------------------------------------------------------------------------------------
// Tokens and athlete

asio::awaitable<db::StravaToken> StravaService::get_valid_token(db::Session& db, std::string user_id) const {
  auto token = db::find<db::StravaToken>(db, user_id);
  if (!token) throw StravaError("Strava is not connected for this user");
  // The stored token is reused while it expires later than now plus kRefreshMargin; any later
  // token is refreshed first.
  if (token->expires_at > iso_time::now() + kRefreshMargin) co_return *token;

  kLog.info("Refreshing the Strava access token of user %s", user_id);
  const Json answer = co_await refresh_token(token->refresh_token);
  const Json* access = member(answer, "access_token");
  const Json* refresh = member(answer, "refresh_token");
  const auto expires = integer_member(answer, "expires_at");
  // All three members are needed. expires_at is read as seconds since the epoch.
  if (access == nullptr || !access->is_string() || refresh == nullptr || !refresh->is_string() || !expires) {
    throw StravaError("Strava token answer is incomplete");
  }
  token->access_token = access->get<std::string>();
  token->refresh_token = refresh->get<std::string>();
  token->expires_at = UtcTime(std::chrono::seconds(*expires));
  // The write lock is taken only after the refresh answer arrives, so no transaction is held
  // across the request.
  co_await db.begin_write();
  db::update_record(db, *token, {"access_token", "refresh_token", "expires_at"});
  db.commit();
  co_return *token;
}

asio::awaitable<Json> StravaService::get_authenticated_athlete(db::Session& db, std::string user_id) const {
  const auto token = co_await get_valid_token(db, user_id);
  co_return co_await api_get(StravaOperation::Athlete, token.access_token, "/athlete");
}

// ---------------------------------------------------------------------------------------
// Activities

db::Activity StravaService::apply_activity_summary(db::Session& db, const std::string& user_id, const Json& item,
                                                   std::optional<db::Activity> existing,
                                                   DocumentTurnover& files) const {
  if (!item.is_object()) throw StravaError("Strava activity is not an object");
  // An existing row keeps its own source id. Otherwise the id comes from the item, and the user's
  // stored row for it is looked up.
  const std::string source_id = existing ? existing->source_id : require_id(item, "activity");
  if (!existing) {
    existing = db::select_one<db::Activity>(db, kOwnStravaActivity, user_id,
                                            source_id);
  }
  db::Activity row;
  if (existing) {
    row = std::move(*existing);
  } else {
    row.source = "strava";
    row.source_id = source_id;
    row.user_id = user_id;
    row.name = "Activity";
  }
  // A missing name keeps the stored or default name. The numeric fields and the start date are
  // overwritten, so an absent member clears them.
  if (auto name = text_member(item, "name")) row.name = *name;
  row.sport_type = text_member(item, "sport_type");
  if (!row.sport_type) row.sport_type = text_member(item, "type");
  row.distance_m = number_member(item, "distance");
  row.moving_time_s = integer_member(item, "moving_time");
  row.total_elevation_m = number_member(item, "total_elevation_gain");
  row.start_date = summary_start_date(item);
  // file_store_id runs before the write, so a non-numeric id throws without writing a file. Every
  // apply writes a new summary file, which is recorded as written so that it is deleted if the
  // unit of work never commits.
  row.summary_file_path = file_store_.write_json(FileStore::kActivitiesSummary, file_store_id(row.source_id), item);
  files.written(*row.summary_file_path);
  return row;
}

asio::awaitable<std::vector<db::Activity>> StravaService::sync_activities(db::Session& db, std::string user_id,
                                                                          std::int64_t page,
                                                                          std::int64_t per_page) const {
  const auto token = co_await get_valid_token(db, user_id);
  const Json items = co_await api_get(StravaOperation::ActivityList, token.access_token, "/athlete/activities", page_query(page, per_page));
  co_await db.begin_write();
  db.check_before_file_write();  // the summaries' files are written below, named by the rows
  // Declared after begin_write, so an exception before commit() destroys it and deletes the files
  // written so far.
  DocumentTurnover files(db);
  std::vector<db::Activity> rows;
  for (const Json& item : require_list(items, "activity")) {
    // store_activity records the files each stored row replaces; those are deleted after the
    // commit unless another row still names them.
    rows.push_back(store_activity(db, apply_activity_summary(db, user_id, item, std::nullopt, files), files));
  }
  db.commit();
  files.committed();
  co_return rows;
}

std::vector<db::Activity> StravaService::list_saved_activities(db::Session& db, const std::string& user_id) const {
  // start_date IS NULL sorts rows without a date last; newer dates come first, and ties fall back
  // to the most recent update.
  return db::select<db::Activity>(
      db, "WHERE user_id = ? AND source = 'strava' ORDER BY start_date IS NULL, start_date DESC, updated_at DESC",
      user_id);
}

asio::awaitable<db::Activity> StravaService::get_activity_detail(db::Session& db, std::string user_id,
                                                                 std::string source_id, bool force_reload) const {
  auto row = db::select_one<db::Activity>(db, kOwnStravaActivity, user_id,
                                          source_id);
  // The cached row is returned only when it has a detail (inline or as a file) and a streams file.
  // force_reload or a missing row fetches both documents again.
  if (row && !force_reload && (truthy(row->detail_json) || has_text(row->detail_file_path)) &&
      has_text(row->streams_file_path)) {
    co_return *row;
  }
  const auto token = co_await get_valid_token(db, user_id);
  const std::string path = "/activities/" + path_segment(source_id);
  const url::Params detail_query{{"include_all_efforts", "false"}};
  const url::Params streams_query{{"keys", "latlng,altitude,distance,time"}, {"key_by_type", "true"}};
  // Both requests run, one after the other, before the write lock is taken.
  const Json detail = co_await api_get(StravaOperation::ActivityDetail, token.access_token, path, detail_query);
  const Json streams =
      co_await api_get(StravaOperation::ActivityStreams, token.access_token, path + "/streams", streams_query);
  co_await db.begin_write();
  db.check_before_file_write();
  DocumentTurnover files(db);
  // The detail document also serves as the summary item, so the summary file written for it holds
  // the detail.
  db::Activity updated = apply_activity_summary(db, user_id, detail, std::move(row), files);
  updated.detail_json = detail;
  // The detail now lives in detail_json. Clearing the older detail file path makes store_activity
  // record that file as replaced, so it is deleted after the commit if no row names it.
  updated.detail_file_path.reset();
  updated.streams_file_path =
      file_store_.write_json(FileStore::kActivitiesStreams, file_store_id(updated.source_id), streams);
  files.written(*updated.streams_file_path);
  updated.has_streams = true;
  updated = store_activity(db, std::move(updated), files);
  db.commit();
  files.committed();
  co_return updated;
}

asio::awaitable<ActivityPayloads> StravaService::get_activity_payloads(db::Session& db, std::string user_id,
                                                                       std::string source_id,
                                                                       bool force_reload) const {
  db::Activity row = co_await get_activity_detail(db, user_id, source_id, force_reload);
  std::optional<Json> detail = stored_detail(row, file_store_);
  std::optional<Json> streams = file_store_.read_json(row.streams_file_path);
  // A detail that is not an object, or streams that are missing or null, throws even after a
  // fetch.
  if (!detail || !detail->is_object() || !is_value(streams)) {
    throw StravaError("Activity cache is missing detail or streams");
  }
  co_return ActivityPayloads{std::move(row), std::move(*detail), std::move(*streams)};
}

// ---------------------------------------------------------------------------------------
// Routes

db::Route StravaService::apply_route_summary(db::Session& db, const std::string& user_id, const Json& item,
                                             std::optional<db::Route> existing, DocumentTurnover& files) const {
  if (!item.is_object()) throw StravaError("Strava route is not an object");
  // A route row's source id is optional, so the item's id is used when the existing row has none.
  const std::string source_id =
      existing && existing->source_id ? *existing->source_id : require_id(item, "route");
  if (!existing) {
    existing = db::select_one<db::Route>(db, kOwnStravaRouteSummary, user_id,
                                         source_id);
  }
  db::Route row;
  if (existing) {
    row = std::move(*existing);
  } else {
    row.source = "strava";
    row.source_id = source_id;
    row.created_by = user_id;
    row.name = "Route " + source_id;
  }
  if (auto name = text_member(item, "name")) row.name = *name;
  // Distance and climb are overwritten only by nonzero values. elevation_gain is preferred over
  // total_elevation_gain.
  if (auto distance = nonzero_number(item, "distance")) row.total_distance_m = *distance;
  auto climb = nonzero_number(item, "elevation_gain");
  if (!climb) climb = nonzero_number(item, "total_elevation_gain");
  if (climb) row.total_elevation_m = *climb;
  row.summary_file_path = file_store_.write_json(FileStore::kRoutesSummary, file_store_id(source_id), item);
  files.written(*row.summary_file_path);
  return row;
}

asio::awaitable<std::vector<db::Route>> StravaService::sync_routes(db::Session& db, std::string user_id,
                                                                   std::int64_t page, std::int64_t per_page) const {
  const auto user = db::find<db::User>(db, user_id);
  // The user must have a nonzero Strava id, because the route list is addressed by it; this is
  // checked before the token.
  if (!user || !user->strava_id || *user->strava_id == 0) {
    throw StravaError("Authenticated user is not linked to Strava");
  }
  const auto token = co_await get_valid_token(db, user_id);
  const Json items = co_await api_get(StravaOperation::RouteList, token.access_token,
                                      "/athletes/" + std::to_string(*user->strava_id) + "/routes",
                                      page_query(page, per_page));
  co_await db.begin_write();
  db.check_before_file_write();
  DocumentTurnover files(db);
  std::vector<db::Route> rows;
  for (const Json& item : require_list(items, "route")) {
    rows.push_back(store_strava_route(db, apply_route_summary(db, user_id, item, std::nullopt, files), files));
  }
  db.commit();
  files.committed();
  co_return rows;
}

std::vector<db::Route> StravaService::list_saved_routes(db::Session& db, const std::string& user_id) const {
  return db::select<db::Route>(
      db, std::string("WHERE ") + kOwnStravaRoutes + " ORDER BY updated_at DESC", user_id);
}

asio::awaitable<RoutePayloads> StravaService::get_route_payloads(db::Session& db, std::string user_id,
                                                                 std::string source_id, bool force_reload) const {
  if (!force_reload) {
    // Matches both 'strava' and 'strava_route' rows. A usable cache needs an object detail and
    // non-null streams; anything less falls through to a fetch.
    const auto row = db::select_one<db::Route>(db, std::string("WHERE ") + kOwnStravaRoutes + " AND source_id = ?",
                                               user_id, source_id);
    if (row) {
      std::optional<Json> detail = stored_detail(*row, file_store_);
      std::optional<Json> streams = file_store_.read_json(row->streams_file_path);
      if (detail && detail->is_object() && is_value(streams)) {
        co_return RoutePayloads{std::move(*detail), std::move(*streams)};
      }
    }
  }
  // A fetch here stores nothing; store_route_payloads writes documents into the cache.
  co_return co_await fetch_route_payloads(db, std::move(user_id), std::move(source_id));
}

asio::awaitable<RoutePayloads> StravaService::fetch_route_payloads(db::Session& db, std::string user_id,
                                                                   std::string source_id) const {
  const auto token = co_await get_valid_token(db, user_id);
  const std::string path = "/routes/" + path_segment(source_id);
  Json detail = co_await api_get(StravaOperation::RouteDetail, token.access_token, path);
  Json streams = co_await api_get(StravaOperation::RouteStreams, token.access_token, path + "/streams");
  co_return RoutePayloads{std::move(detail), std::move(streams)};
}

std::optional<db::Route> StravaService::route_summary_row(db::Session& db, const std::string& user_id,
                                                          const std::string& source_id) const {
  return db::select_one<db::Route>(db, kOwnStravaRouteSummary, user_id,
                                   source_id);
}

std::optional<CachedRoute> StravaService::cached_route(db::Session& db, const std::string& user_id,
                                                       const std::string& source_id) const {
  // Only 'strava' summary rows are looked up, unlike the list queries, which also take
  // 'strava_route'.
  auto row = route_summary_row(db, user_id, source_id);
  if (!row || !(truthy(row->detail_json) || has_text(row->detail_file_path)) || !has_text(row->streams_file_path)) {
    return std::nullopt;
  }
  std::optional<Json> detail = stored_detail(*row, file_store_);
  std::optional<Json> streams = file_store_.read_json(row->streams_file_path);
  // The detail and streams are passed on as read, so either may be empty when its file cannot be
  // read.
  return CachedRoute{std::move(*row), std::move(detail), std::move(streams)};
}

asio::awaitable<db::Route> StravaService::store_route_payloads(db::Session& db, std::string user_id,
                                                               std::string source_id, Json detail,
                                                               Json streams) const {
  // The row is looked up before the write lock, and the detail document is applied as the route
  // summary.
  auto row = route_summary_row(db, user_id, source_id);
  co_await db.begin_write();
  db.check_before_file_write();
  DocumentTurnover files(db);
  db::Route updated = apply_route_summary(db, user_id, detail, std::move(row), files);
  updated.detail_json = std::move(detail);
  updated.detail_file_path.reset();
  updated.streams_file_path = file_store_.write_json(FileStore::kRoutesStreams, file_store_id(source_id), streams);
  files.written(*updated.streams_file_path);
  updated = store_strava_route(db, std::move(updated), files);
  db.commit();
  files.committed();
  co_return updated;
}

// ---------------------------------------------------------------------------------------
// Full syncs

std::int64_t StravaService::count_cached(db::Session& db, const std::string& user_id, std::string_view kind) const {
  // "routes" counts the user's Strava route rows; any other kind counts their Strava activities.
  if (kind == "routes") {
    return db.scalar<std::int64_t>(
                 std::string("SELECT COUNT(*) FROM routes WHERE ") + kOwnStravaRoutes, user_id)
        .value_or(0);
  }
  return db.scalar<std::int64_t>("SELECT COUNT(*) FROM activities WHERE user_id = ? AND source = 'strava'", user_id)
      .value_or(0);
}

void StravaService::write_sync_meta(const std::string& user_id, std::string_view kind, std::int64_t synced,
                                    UtcTime at) const {
  Json meta = Json::object();
  meta["synced"] = synced;
  meta["synced_at"] = iso_time::format(at, true);
  const std::string path = file_store_.sync_meta_path(user_id, kind);
  const std::string text = json_text::pretty_ascii(meta);
  // The meta file is replaced whole. A stream failure at any step throws std::system_error naming
  // the path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

asio::awaitable<SyncResult> StravaService::sync_all_routes(db::Session& db, std::string user_id) const {
  std::int64_t synced = 0;
  // Pages are fetched from 1 until one holds fewer rows than kSyncPageSize. Each page commits its
  // own transaction, so earlier pages stay stored when a later one fails. A last page that is
  // exactly full costs one more request, which answers an empty list.
  for (std::int64_t page = 1;; ++page) {
    const auto rows = co_await sync_routes(db, user_id, page, kSyncPageSize);
    synced += static_cast<std::int64_t>(rows.size());
    if (static_cast<std::int64_t>(rows.size()) < kSyncPageSize) break;
  }
  const UtcTime now = iso_time::now();
  // Checked again before the meta file is written; the row count is taken after it.
  db.check_before_file_write();
  write_sync_meta(user_id, "routes", synced, now);
  co_return SyncResult{synced, count_cached(db, user_id, "routes"), now};
}

asio::awaitable<SyncResult> StravaService::sync_all_activities(db::Session& db, std::string user_id) const {
  std::int64_t synced = 0;
  for (std::int64_t page = 1;; ++page) {
    const auto rows = co_await sync_activities(db, user_id, page, kSyncPageSize);
    synced += static_cast<std::int64_t>(rows.size());
    if (static_cast<std::int64_t>(rows.size()) < kSyncPageSize) break;
  }
  const UtcTime now = iso_time::now();
  db.check_before_file_write();
  write_sync_meta(user_id, "activities", synced, now);
  co_return SyncResult{synced, count_cached(db, user_id, "activities"), now};
}

// Any kind other than "routes" is treated as activities. A missing or unparsable meta file leaves
// the last-sync fields unset, and only a text synced_at and an integer synced are taken.
SyncStatus StravaService::get_sync_status(db::Session& db, const std::string& user_id, std::string_view kind) const {
  SyncStatus status;
  status.total_in_db = count_cached(db, user_id, kind == "routes" ? "routes" : "activities");
  std::ifstream in(file_store_.sync_meta_path(user_id, kind == "routes" ? "routes" : "activities"), std::ios::binary);
  if (!in) return status;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto meta = json_read::try_parse(text);
  if (!meta || !meta->is_object()) return status;
  if (const auto at = meta->find("synced_at"); at != meta->end() && at->is_string()) {
    status.last_synced_at = at->get<std::string>();
  }
  if (const auto count = meta->find("synced"); count != meta->end() && count->is_number_integer()) {
    status.last_synced_count = count->get<std::int64_t>();
  }
  return status;
}

// ---------------------------------------------------------------------------------------
// Uploads

asio::awaitable<std::string> StravaService::upload_activity(std::string access_token, std::string tcx_bytes,
                                                            std::string name, std::string description,
                                                            std::optional<std::string> external_id) const {
  // An external id, when given, is sent both as a field and as the file name; otherwise the file
  // is named "ride.tcx".
  const bool has_external_id = has_text(external_id);
  http::MultipartForm form;
  form.add_field("data_type", "tcx");
  form.add_field("name", std::move(name));
  form.add_field("description", std::move(description));
  form.add_field("sport_type", "VirtualRide");
  form.add_field("trainer", "0");
  if (has_external_id) form.add_field("external_id", *external_id);
  form.add_file("file", has_external_id ? *external_id : "ride.tcx", "application/xml", std::move(tcx_bytes));

  http::ClientRequest request;
  request.method = "POST";
  request.url = settings_.api_base + "/uploads";
  request.headers.emplace_back("Authorization", "Bearer " + access_token);
  request.set_multipart(form);
  request.timeout = settings_.upload_timeout;
  const http::ClientResponse response = co_await call(StravaOperation::Upload, std::move(request));
  const Json answer = json_read::parse(response.body);
  // The upload id may be an integer or non-empty text, and either is answered as text.
  co_return require_id(answer, "upload answer");
}

asio::awaitable<Json> StravaService::get_upload_status(std::string access_token, std::string upload_id) const {
  co_return co_await api_get(StravaOperation::UploadStatus, access_token, "/uploads/" + path_segment(upload_id));
}

}  // namespace korvane
