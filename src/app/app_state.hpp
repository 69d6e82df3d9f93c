// What request and WebSocket handlers reach through the application: the settings, the
// domain modules' own settings records filled from them, and the long-lived objects built
// at start-up. They live until the process ends. Header-only: the HTTP adapters (api/) use
// it without linking the application.
#pragma once

#include "app/settings.hpp"
#include "auth/tokens.hpp"
#include "common/token_bucket.hpp"
#include "db/database.hpp"
#include "http/client_address.hpp"
#include "live/connection_manager.hpp"
#include "live/live_ride_service.hpp"
#include "live/live_settings.hpp"
#include "live/ws_handler.hpp"
#include "rides/strava_upload.hpp"
#include "routes/classic_search_index.hpp"
#include "routes/rideable_routes.hpp"
#include "strava/strava_client.hpp"
#include "storage/file_store.hpp"
#include "storage/ride_store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <map>
#include <memory>

namespace korvane {

struct AppState {
  AppState(Settings s, boost::asio::any_io_executor ex)
      : settings(std::move(s)),
        executor(std::move(ex)),
        tokens(token_settings(settings)),
        trusted_proxies(settings.trusted_proxies),
        live(live_settings(settings)),
        file_store(settings.strava_storage_dir()),
        ride_store(settings.storage_dir, settings.rides_storage_subdir),
        strava(strava_settings(settings), file_store),
        routes(strava, file_store),
        uploads(strava, ride_store, upload_settings(settings), log_readers),
        new_devices(BucketLimit::per_period(static_cast<double>(settings.device_rate_per_minute), 60.0)),
        route_imports(BucketLimit::per_period(static_cast<double>(settings.import_rate_per_hour), 3600.0)),
        feedback_submissions(BucketLimit::per_period(static_cast<double>(settings.feedback_rate_per_hour), 3600.0)) {}

  static StravaSettings strava_settings(const Settings& settings) {
    StravaSettings strava;
    strava.api_base = settings.strava_api_base;
    strava.oauth_base = settings.strava_oauth_base;
    strava.client_id = settings.strava_client_id;
    strava.client_secret = settings.strava_client_secret;
    return strava;
  }
  static StravaUploadSettings upload_settings(const Settings& settings) {
    return StravaUploadSettings{settings.strava_web_base, settings.product_url};
  }
  static TokenSettings token_settings(const Settings& settings) {
    return TokenSettings{settings.jwt_secret, settings.jwt_algorithm};
  }
  static live::LiveSettings live_settings(const Settings& settings) {
    live::LiveSettings live;
    live.reconnect_grace_s = settings.reconnect_grace_s;
    live.checkpoint_interval_s = settings.checkpoint_interval_s;
    live.ride_idle_timeout_s = settings.ride_idle_timeout_s;
    live.nearby_radius_km = settings.nearby_radius_km;
    live.snapshot_limit = BucketLimit{settings.snapshot_rate_per_s, static_cast<double>(settings.snapshot_burst)};
    live.ride_log_max_samples = settings.ride_log_max_samples;
    live.ride_log_max_bytes = settings.ride_log_max_bytes;
    return live;
  }

  Settings settings;
  boost::asio::any_io_executor executor;
  TokenSettings tokens;                  // session and OAuth state tokens
  http::TrustedProxies trusted_proxies;  // whose X-Forwarded-For names the client
  live::LiveSettings live;               // live riding
  FileStore file_store;                  // Strava documents (routes, activities, streams)
  RideStore ride_store;                  // ride sample logs: the one store of the process
  StravaService strava;                  // the Strava API client
  RideableRouteService routes;           // every route as one row, and its payloads
  ClassicSearchIndex classic_search;     // the published catalogue's search text, per publication
  // Reads whole ride logs (summary pages, TCX documents) off the event loop.
  boost::asio::thread_pool log_readers{1};
  StravaUploader uploads;                // finished rides to Strava, one upload per ride at a time
  // Bounds on anonymous and cheap work, per process (several processes multiply them).
  KeyedBuckets new_devices;           // new installations and guests, per client address
  KeyedBuckets route_imports;         // route imports, per account
  KeyedBuckets feedback_submissions;  // feedback, per account
  std::unique_ptr<db::Database> database;  // opened at start-up
  std::unique_ptr<live::ConnectionManager> connection_manager;
  std::unique_ptr<live::LiveRideService> ride_engine;
  std::unique_ptr<live::WebSocketHandler> ws_handler;

  // A new unit of work on the process's database.
  db::Session session() { return database->session(); }
};

}  // namespace korvane
