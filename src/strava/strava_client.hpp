// StravaService: the server's only client of the Strava web API and OAuth endpoints.
//  - Keeps each user's access token fresh: a token expiring within five minutes is
//    refreshed and the new tokens are committed before the call that needs them; a refused
//    refresh leaves the stored tokens as they were.
//  - Caches what it reads: summaries and details in the `activities` and `routes` rows,
//    raw documents and stream sets as new files of the file store, and the outcome of full
//    syncs in per-user sync_meta files (written only after every page succeeded).
//  - Strava ids are read exactly (beyond 2^53) and used as decimal text.
//  - HTTP failures (status outside 2xx, time-out, connection) pass through unchanged as
//    http::HttpClientError / http::HttpStatusError; nothing is retried.
//  - Operations that take a session write and commit in it where said; a failure before
//    such a commit leaves the session's changes uncommitted.
//  - No token, secret or client credential ever appears in a log line or an error text.
// The service holds no state besides its configuration; it runs on the event loop.
#pragma once

#include "common/iso_time.hpp"
#include "common/json_text.hpp"
#include "common/url_encoding.hpp"
#include "db/database.hpp"
#include "db/records.hpp"
#include "http/client.hpp"
#include "storage/file_store.hpp"
#include "strava/document_files.hpp"
#include "strava/strava_metrics.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A failure of the Strava client with one of its documented messages ("Strava is not
// connected for this user", ...).
class StravaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StravaSettings {
  std::string api_base = "https://www.strava.com/api/v3";
  std::string oauth_base = "https://www.strava.com/oauth";
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::chrono::milliseconds upload_timeout = std::chrono::seconds(60);

  bool configured() const {
    return client_id && !client_id->empty() && client_secret && !client_secret->empty();
  }
};

struct ActivityPayloads {
  db::Activity activity;
  Json detail;   // an object
  Json streams;  // as stored: an object keyed by type or a list of streams
};

struct RoutePayloads {
  Json detail;
  Json streams;
};

// A user's `strava` summary row of a route with the documents stored for it (each none
// when it cannot be read back).
struct CachedRoute {
  db::Route row;
  std::optional<Json> detail;
  std::optional<Json> streams;
};

// The outcome of a full sync; `to_json` gives synced, total_in_db, last_synced_at.
struct SyncResult {
  std::int64_t synced = 0;
  std::int64_t total_in_db = 0;
  UtcTime last_synced_at{};

  Json to_json() const;
};

// `to_json` gives total_in_db, last_synced_at, last_synced_count (null when never synced).
struct SyncStatus {
  std::int64_t total_in_db = 0;
  std::optional<std::string> last_synced_at;
  std::optional<std::int64_t> last_synced_count;

  Json to_json() const;
};

class StravaService {
 public:
  static constexpr std::int64_t kPageSize = 30;       // page operations
  static constexpr std::int64_t kSyncPageSize = 200;  // full syncs
  static constexpr std::chrono::minutes kRefreshMargin{5};

  StravaService(StravaSettings settings, const FileStore& file_store);

  const StravaSettings& settings() const { return settings_; }
  // Calls made since start, by operation and outcome.
  const StravaMetrics& metrics() const { return metrics_; }

  // The token answer of the OAuth code exchange, unchanged. StravaError "Strava
  // credentials are not configured" before any call when the client id or secret is unset.
  boost::asio::awaitable<Json> exchange_code_for_token(std::string code) const;

  // The user's strava_tokens row with a fresh access token; refreshes and commits the
  // session when the token expires within kRefreshMargin. StravaError "Strava is not
  // connected for this user" without a row.
  boost::asio::awaitable<db::StravaToken> get_valid_token(db::Session& db, std::string user_id) const;

  boost::asio::awaitable<Json> get_authenticated_athlete(db::Session& db, std::string user_id) const;

  // One page of the athlete's activities, upserted and committed; rows in page order.
  boost::asio::awaitable<std::vector<db::Activity>> sync_activities(db::Session& db, std::string user_id,
                                                                    std::int64_t page = 1,
                                                                    std::int64_t per_page = kPageSize) const;
  // The user's cached activities: latest start first, undated last, then latest update.
  std::vector<db::Activity> list_saved_activities(db::Session& db, const std::string& user_id) const;

  // The cached activity when it has a detail and a streams file (no Strava call, no token
  // check) unless force_reload; otherwise fetched, stored and committed.
  boost::asio::awaitable<db::Activity> get_activity_detail(db::Session& db, std::string user_id,
                                                           std::string source_id, bool force_reload = false) const;
  // The activity row with its detail object and stream set; StravaError "Activity cache is
  // missing detail or streams" when either cannot be read back.
  boost::asio::awaitable<ActivityPayloads> get_activity_payloads(db::Session& db, std::string user_id,
                                                                 std::string source_id,
                                                                 bool force_reload = false) const;

  // One page of the athlete's routes, upserted and committed. StravaError "Authenticated
  // user is not linked to Strava" for a user without strava_id.
  boost::asio::awaitable<std::vector<db::Route>> sync_routes(db::Session& db, std::string user_id,
                                                             std::int64_t page = 1,
                                                             std::int64_t per_page = kPageSize) const;
  // The user's routes of source strava or strava_route, latest update first.
  std::vector<db::Route> list_saved_routes(db::Session& db, const std::string& user_id) const;

  // Detail and stream set of a route: from the user's cached strava / strava_route row
  // when both read back (unless force_reload), else from Strava. Stores nothing.
  boost::asio::awaitable<RoutePayloads> get_route_payloads(db::Session& db, std::string user_id,
                                                           std::string source_id, bool force_reload = false) const;

  // A route's detail and stream set fetched from Strava; nothing is stored.
  boost::asio::awaitable<RoutePayloads> fetch_route_payloads(db::Session& db, std::string user_id,
                                                             std::string source_id) const;
  // The user's `strava` summary row of the route when it holds a detail (row or file) and a
  // streams file, with those documents; otherwise none. No Strava call.
  std::optional<CachedRoute> cached_route(db::Session& db, const std::string& user_id,
                                          const std::string& source_id) const;
  // Stores fetched documents in the user's `strava` summary row of the route (created when
  // missing): the summary, the detail in the row, the stream set as a new file; commits.
  boost::asio::awaitable<db::Route> store_route_payloads(db::Session& db, std::string user_id, std::string source_id,
                                                         Json detail, Json streams) const;

  // Every page (kSyncPageSize items each) until a short page, then the sync_meta file.
  // A failing page ends the sync: earlier pages stay committed, no metadata is written.
  boost::asio::awaitable<SyncResult> sync_all_routes(db::Session& db, std::string user_id) const;
  boost::asio::awaitable<SyncResult> sync_all_activities(db::Session& db, std::string user_id) const;
  // kind "routes" or "activities"; no Strava call.
  SyncStatus get_sync_status(db::Session& db, const std::string& user_id, std::string_view kind) const;

  // Uploads a TCX document; the upload id as text.
  boost::asio::awaitable<std::string> upload_activity(std::string access_token, std::string tcx_bytes,
                                                      std::string name = "Korvane Ride",
                                                      std::string description = "",
                                                      std::optional<std::string> external_id = std::nullopt) const;
  boost::asio::awaitable<Json> get_upload_status(std::string access_token, std::string upload_id) const;

 private:
  boost::asio::awaitable<Json> api_get(StravaOperation operation, const std::string& access_token,
                                       const std::string& path, const url::Params& query = {}) const;
  // One HTTP call to Strava, counted.
  boost::asio::awaitable<http::ClientResponse> call(StravaOperation operation, http::ClientRequest request) const;
  boost::asio::awaitable<Json> refresh_token(const std::string& refresh_token) const;
  std::optional<db::Route> route_summary_row(db::Session& db, const std::string& user_id,
                                             const std::string& source_id) const;

  // The summary of a list item or detail applied to the given row, else to the user's
  // row for the item's id, else to a new row (not yet stored: empty id). Writes the item
  // to a new summary file (noted in `files`); the caller stores the row.
  db::Activity apply_activity_summary(db::Session& db, const std::string& user_id, const Json& item,
                                      std::optional<db::Activity> existing, DocumentTurnover& files) const;
  db::Route apply_route_summary(db::Session& db, const std::string& user_id, const Json& item,
                                std::optional<db::Route> existing, DocumentTurnover& files) const;

  std::int64_t count_cached(db::Session& db, const std::string& user_id, std::string_view kind) const;
  void write_sync_meta(const std::string& user_id, std::string_view kind, std::int64_t synced, UtcTime at) const;

  StravaSettings settings_;
  const FileStore& file_store_;
  mutable StravaMetrics metrics_;
};

// A Strava id (integer member, exact beyond 2^53, or text) as decimal text; no value for
// anything else.
std::optional<std::string> strava_id_text(const Json& value);

// The numeric id the file store names files by; StravaError for text that is not one.
std::int64_t file_store_id(std::string_view source_id);

}  // namespace korvane
