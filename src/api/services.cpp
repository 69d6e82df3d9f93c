/*
 * Builds the server's long-lived objects from the settings. Free functions translate the
 * configuration into each module's settings record. The Services constructor then wires the
 * stores, Strava client, route service, rate buckets, database and live ride objects together.
 * Later members take earlier ones by reference.
 */
#include "api/services.hpp"

#include <filesystem>

namespace korvane {
namespace {

// The database is opened once the directories the server writes exist (a database file
// may sit below the storage directory).
db::Database open_database(const Settings& settings, FileStore& file_store) {
  file_store.ensure_directories();
  std::filesystem::create_directories(settings.classic_static_dir());
  return db::Database(settings.database_url);
}

live::LiveSettings live_settings_with(const Settings& settings, const ServiceOptions& options) {
  auto live = live_settings(settings);
  // A test clock replaces the configured one only when given; an empty pointer keeps what
  // live_settings set.
  if (options.live_clock) live.clock = options.live_clock;
  return live;
}

BucketLimit per_period(std::int64_t count, double period_s) {
  // The count becomes a double for the bucket; with device_rate_per_minute at 30 this is 30 tokens
  // per 60 seconds.
  return BucketLimit::per_period(static_cast<double>(count), period_s);
}

}  // namespace

TokenSettings token_settings(const Settings& settings) {
  return TokenSettings{settings.jwt_secret, settings.jwt_algorithm};
}

StravaSettings strava_settings(const Settings& settings) {
  StravaSettings strava;
  strava.api_base = settings.strava_api_base;
  strava.oauth_base = settings.strava_oauth_base;
  strava.client_id = settings.strava_client_id;
  strava.client_secret = settings.strava_client_secret;
  return strava;
}

StravaUploadSettings upload_settings(const Settings& settings) {
  return StravaUploadSettings{settings.strava_web_base, settings.product_url};
}

live::LiveSettings live_settings(const Settings& settings) {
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

// Members are initialized in declaration order, not the order listed here: file_store exists
// before open_database makes its directories, log_readers before uploads takes it, and routes
// before ride_engine, whose callback captures this and reads routes to build a route message.
Services::Services(Settings s, boost::asio::any_io_executor ex, ServiceOptions options)
    : settings(std::move(s)),
      executor(std::move(ex)),
      tokens(token_settings(settings)),
      trusted_proxies(settings.trusted_proxies),
      live(live_settings_with(settings, options)),
      file_store(settings.strava_storage_dir()),
      ride_store(settings.storage_dir, settings.rides_storage_subdir),
      strava(strava_settings(settings), file_store),
      routes(strava, file_store),
      uploads(strava, ride_store, upload_settings(settings), log_readers),
      new_devices(per_period(settings.device_rate_per_minute, 60.0)),
      route_imports(per_period(settings.import_rate_per_hour, 3600.0)),
      feedback_submissions(per_period(settings.feedback_rate_per_hour, 3600.0)),
      database(open_database(settings, file_store)),
      ride_engine(executor, database, connection_manager, live, ride_store,
                  [this](db::Session&, const db::Route& route) { return routes.get_route_ws_payload(route); }),
      ws_handler(executor, database, connection_manager, ride_engine, live, tokens) {}

}  // namespace korvane
