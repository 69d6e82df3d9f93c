// The services of the running server: the settings, the domain modules' own settings
// records filled from them, and every long-lived object. The application builds them once,
// before the router and the server exist (docs/architecture.md#services), and they live
// until the process ends: each HTTP area is bound to them when its routes are registered,
// and none of them is ever absent.
//
// Construction prepares the directories and opens the database; the asynchronous rest of
// start-up (the schema, the live ride service's task) is App::startup's.
#pragma once

#include "auth/tokens.hpp"
#include "common/metrics.hpp"
#include "common/token_bucket.hpp"
#include "config/settings.hpp"
#include "db/database.hpp"
#include "http/client_address.hpp"
#include "live/connection_manager.hpp"
#include "live/live_ride_service.hpp"
#include "live/live_settings.hpp"
#include "live/ws_handler.hpp"
#include "rides/strava_upload.hpp"
#include "routes/classic_search_index.hpp"
#include "routes/rideable_routes.hpp"
#include "storage/file_store.hpp"
#include "storage/ride_store.hpp"
#include "strava/strava_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace korvane {

// The domain settings records, filled from the configuration.
TokenSettings token_settings(const Settings& settings);
StravaSettings strava_settings(const Settings& settings);
StravaUploadSettings upload_settings(const Settings& settings);
live::LiveSettings live_settings(const Settings& settings);

// What tests set beyond the configuration.
struct ServiceOptions {
  std::shared_ptr<live::LiveClock> live_clock;  // none: the machine's steady clock
};

struct Services {
  Services(Settings settings, boost::asio::any_io_executor executor, ServiceOptions options = {});
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const Settings settings;
  boost::asio::any_io_executor executor;
  const TokenSettings tokens;                  // session and OAuth state tokens
  const http::TrustedProxies trusted_proxies;  // whose X-Forwarded-For names the client
  const live::LiveSettings live;               // live riding
  FileStore file_store;                        // Strava documents (routes, activities, streams)
  RideStore ride_store;                        // ride sample logs: the one store of the process
  StravaService strava;                        // the Strava API client
  RideableRouteService routes;                 // every route as one row, and its payloads
  ClassicSearchIndex classic_search;           // the published catalogue's search text, per publication
  // Reads whole ride logs (summary pages, TCX documents) off the event loop.
  boost::asio::thread_pool log_readers{1};
  StravaUploader uploads;                      // finished rides to Strava, one upload per ride at a time
  // Bounds on anonymous and cheap work, per process (several processes multiply them).
  KeyedBuckets new_devices;           // new installations and guests, per client address
  KeyedBuckets route_imports;         // route imports, per account
  KeyedBuckets feedback_submissions;  // feedback, per account
  db::Database database;              // opened after the directories are made
  live::ConnectionManager connection_manager;
  live::LiveRideService ride_engine;
  live::WebSocketHandler ws_handler;
  // What GET /metrics renders: families that read the figures the objects above (and the
  // HTTP server) record; filled by the application once the server exists.
  metrics::Registry metrics;

  // A new unit of work on the process's database.
  db::Session session() { return database.session(); }
};

}  // namespace korvane
