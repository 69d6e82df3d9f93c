// The one configuration record, read once per process from the environment, the backend
// directory's `.env` file and built-in defaults (in that order of precedence).
// Environment names are matched without regard to case; keys without an alias are read
// from KORVANE_CLOUD_<KEY>. A number that does not parse stops start-up naming the key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string app_name = "Korvane Coordination Server";
  std::string host = "127.0.0.1";
  int port = 45392;
  std::string database_url = "sqlite:///./cloud.db";
  // For a PostgreSQL database_url ("postgresql://..."): connections open at most, the time
  // opening one may take, and the time one statement may run (0: no limit). Checked at
  // load, as is the URL itself; SQLite ignores them.
  std::int64_t database_pool_size = 10;
  double database_connect_timeout_s = 10.0;
  double database_statement_timeout_s = 30.0;
  std::string jwt_secret = kDevelopmentJwtSecret;  // alias JWT_SECRET; deployments set their own
  std::string jwt_algorithm = "HS256";
  std::optional<std::string> strava_client_id;       // alias STRAVA_CLIENT_ID
  std::optional<std::string> strava_client_secret;   // alias STRAVA_CLIENT_SECRET
  std::string strava_redirect_uri = "http://127.0.0.1:45392/auth/strava/callback";
  std::string strava_scope = "read,activity:read_all,activity:write,profile:read_all";
  std::optional<std::int64_t> guest_fallback_strava_id;  // alias GUEST_FALLBACK_STRAVA_ID
  std::string storage_dir = "./cloud_data";
  std::string strava_storage_subdir = "strava";
  std::string rides_storage_subdir = "rides";
  std::optional<std::string> classic_catalog_path;
  std::string classic_static_subdir = "classic";
  double reconnect_grace_s = 60.0;
  double checkpoint_interval_s = 5.0;
  double ride_idle_timeout_s = 60.0;
  double nearby_radius_km = 2.0;
  double analytics_session_timeout_s = 600.0;
  std::int64_t overlay_max_bytes = 65536;
  // Added by this implementation: who may post and clear overlays, whose HTML goes to
  // every client. Empty (the default): nobody. "*": any signed-in caller (start-up warns,
  // since any device can obtain a session token). Otherwise the user ids allowed (a
  // comma-separated list; blanks around ids are ignored). "*" beside ids stops start-up.
  std::vector<std::string> overlay_publisher_ids;
  // Added by this implementation: where the Strava peers live (tests use a local fake).
  std::string strava_api_base = "https://www.strava.com/api/v3";
  std::string strava_oauth_base = "https://www.strava.com/oauth";
  std::string strava_web_base = "https://www.strava.com";
  std::string product_url = "https://korvane.cloud";
  // Open HTTP and WebSocket connections served at once; more are answered 503. Fitted to
  // the process's descriptor limit at start-up.
  std::int64_t max_connections = 20000;
  // Reverse proxies whose X-Forwarded-For header names the client (addresses or CIDR
  // networks, comma-separated). Empty: the TCP peer is the client. Checked at load.
  std::vector<std::string> trusted_proxies;
  // The bearer token GET /metrics requires. None (or empty): /metrics is served to
  // loopback callers only. A secret: never logged.
  std::optional<std::string> metrics_token;

  // Bounds on what one caller can make the server do (0: no limit). Snapshots are limited
  // per ride; a ride's log per ride; the rest per process.
  double snapshot_rate_per_s = 10.0;         // a ride's snapshots per second, on average
  std::int64_t snapshot_burst = 30;          // at once (after a network stall)
  std::int64_t ride_log_max_samples = 2000000;       // one ride's log: samples ...
  std::int64_t ride_log_max_bytes = 1073741824;      // ... and bytes (1 GiB)
  std::int64_t device_rate_per_minute = 30;  // new installations and guests per client address
  std::int64_t import_rate_per_hour = 120;   // route imports per account
  std::int64_t feedback_rate_per_hour = 20;  // feedback submissions per account

  // The built-in development signing key; a server started with it logs a warning.
  static constexpr const char* kDevelopmentJwtSecret = "local-key-replace-it";
  bool uses_development_jwt_secret() const { return jwt_secret == kDevelopmentJwtSecret; }

  // overlay_publisher_ids is "*": any signed-in caller may publish overlays.
  static constexpr const char* kAnyOverlayPublisher = "*";
  bool overlays_open_to_all() const {
    return overlay_publisher_ids.size() == 1 && overlay_publisher_ids.front() == kAnyOverlayPublisher;
  }

  // The folder holding `cloud/` (and `.env`); set by load().
  std::filesystem::path backend_dir;

  bool strava_configured() const;
  // storage_dir joined with each subdirectory.
  std::string strava_storage_dir() const;
  std::string classic_static_dir() const;
  std::string rides_storage_dir() const;
  // classic_catalog_path when set, else cloud/curated_routes/classic.yaml of backend_dir.
  std::filesystem::path classic_catalog_file() const;

  // Builds a record from an environment (name -> value) and the `.env` file of
  // `backend_dir` (when present). Throws SettingsError naming the key of a bad number.
  static Settings load(const std::map<std::string, std::string>& environment,
                       const std::filesystem::path& backend_dir);
};

// The process's record, built from the real environment on the first call.
const Settings& get_settings();

// The backend directory: KORVANE_CLOUD_BACKEND_DIR when set, else the first folder at or
// above the executable's directory that holds `cloud/`, else the working directory.
std::filesystem::path find_backend_dir();

}  // namespace korvane
