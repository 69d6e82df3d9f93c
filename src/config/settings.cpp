/*
 * Builds the Settings record. Reader merges the process environment with the backend directory's
 * .env file, upper-cases every name so that lookups ignore case, and lets the environment win.
 * Settings::load starts from the struct's defaults and overwrites only the fields whose variable
 * is present. It parses numbers strictly and validates the database group, the overlay publisher
 * list, the rate limits and the trusted proxies, reporting each failure as a SettingsError.
 * get_settings builds the record once, from environ and the directory that find_backend_dir
 * returns.
 */
#include "config/settings.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"
#include "db/database_url.hpp"
#include "http/client_address.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

extern char** environ;

namespace korvane {
namespace {

// The `.env` file in the usual dotenv form: NAME=value per line, optional "export ",
// blank lines and "#" comments ignored, values optionally quoted; an unquoted value ends
// at " #" (an inline comment).
std::map<std::string, std::string> read_dotenv(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields no values rather than an error.
  if (!in) return values;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view = text::strip(line);
    if (view.empty() || view.front() == '#') continue;
    if (view.starts_with("export ")) view = text::strip(view.substr(7));
    const auto eq = view.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = std::string(text::strip(view.substr(0, eq)));
    std::string_view raw = text::strip(view.substr(eq + 1));
    std::string value;
    // A quoted value needs at least two characters, so a lone quote falls through to the unquoted
    // branch. Text after the closing quote is dropped, and an unclosed quote takes the rest of the
    // line.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      const auto close = raw.find(quote, 1);
      const auto inner = raw.substr(1, close == std::string_view::npos ? raw.size() - 1 : close - 1);
      if (quote == '"') {
        for (std::size_t i = 0; i < inner.size(); ++i) {
          // Inside double quotes, a backslash before n or t gives a newline or a tab. Before any
          // other character, the backslash yields that character itself. Single-quoted values are
          // taken verbatim.
          if (inner[i] == '\\' && i + 1 < inner.size()) {
            const char c = inner[++i];
            value += c == 'n' ? '\n' : c == 't' ? '\t' : c;
          } else {
            value += inner[i];
          }
        }
      } else {
        value = std::string(inner);
      }
    } else {
      // Only a blank followed by "#" starts a comment, so "a#b" stays whole while "a #b" gives
      // "a".
      const auto comment = raw.find(" #");
      value = std::string(text::strip(raw.substr(0, comment)));
    }
    // A later line overwrites an earlier one whose name matches in any letter case.
    values[text::to_upper_ascii(name)] = value;
  }
  return values;
}

class Reader {
 public:
  Reader(const std::map<std::string, std::string>& environment, std::map<std::string, std::string> dotenv)
      : dotenv_(std::move(dotenv)) {
    // Names that differ only in case collapse into one entry, and the later one in byte order
    // wins. For example, "Port" overrides "PORT" because upper-case letters sort first.
    for (const auto& [name, value] : environment) env_[text::to_upper_ascii(name)] = value;
  }

  // A variable set to an empty string still counts as present and still takes precedence over
  // .env.
  std::optional<std::string> raw(const std::string& variable) const {
    const auto upper = text::to_upper_ascii(variable);
    if (auto it = env_.find(upper); it != env_.end()) return it->second;
    if (auto it = dotenv_.find(upper); it != dotenv_.end()) return it->second;
    return std::nullopt;
  }

  // When the variable is absent, out is left unchanged, which is how the struct's defaults
  // survive. A present but empty value replaces the default with an empty string.
  void text(const std::string& key, std::string& out, const char* alias = nullptr) const {
    if (auto v = raw(variable(key, alias))) out = *v;
  }
  // A present but empty value yields an engaged empty string, not nullopt. strava_configured and
  // classic_catalog_file treat that empty string as unset.
  void optional_text(const std::string& key, std::optional<std::string>& out, const char* alias = nullptr) const {
    if (auto v = raw(variable(key, alias))) out = *v;
  }
  // A comma-separated list; each item trimmed, empty items dropped.
  void list(const std::string& key, std::vector<std::string>& out) const {
    auto v = raw(variable(key, nullptr));
    if (!v) return;
    // A set variable replaces the whole default list. For example, " a, ,b " gives ["a","b"], and
    // an empty value gives an empty list.
    out.clear();
    std::string_view rest = *v;
    while (true) {
      const auto comma = rest.find(',');
      const auto item = text::strip(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  template <class Int>
  void integer(const std::string& key, Int& out, const char* alias = nullptr) const {
    if (auto v = raw(variable(key, alias))) out = parse_integer<Int>(key, variable(key, alias), *v);
  }
  // Unlike integer, a blank value clears out, so an environment variable holding only blanks can
  // undo a .env setting.
  void optional_integer(const std::string& key, std::optional<std::int64_t>& out, const char* alias) const {
    auto v = raw(variable(key, alias));
    if (!v) return;
    if (text::strip(*v).empty()) {
      out.reset();
      return;
    }
    out = parse_integer<std::int64_t>(key, variable(key, alias), *v);
  }
  void number(const std::string& key, double& out) const {
    auto v = raw(variable(key, nullptr));
    if (!v) return;
    const std::string trimmed(text::strip(*v));
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(trimmed.c_str(), &end);
    // strtod must consume the whole trimmed text, so "1e3" reads as 1000 while "10s" and "0x10"
    // fail. The texts "inf" and "nan" get through here and are left to the range checks in load.
    if (trimmed.empty() || end != trimmed.c_str() + trimmed.size() || trimmed.find_first_of("xX") != std::string::npos) {
      fail(key, variable(key, nullptr), *v, "a number");
    }
    out = parsed;
  }

 private:
  static std::string variable(const std::string& key, const char* alias) {
    // An alias replaces the prefixed name entirely. For example, jwt_secret is read only from
    // JWT_SECRET, never from KORVANE_CLOUD_JWT_SECRET.
    return alias != nullptr ? std::string(alias) : "KORVANE_CLOUD_" + text::to_upper_ascii(key);
  }
  template <class Int>
  static Int parse_integer(const std::string& key, const std::string& variable, const std::string& value) {
    std::string_view s = text::strip(value);
    // from_chars does not accept a leading "+", so one is removed first and " +8080 " parses to
    // 8080. Trailing text such as "80x", an empty value, and a number outside Int's range such as
    // "99999999999" for the int port all fail.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    Int parsed{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) fail(key, variable, value, "an integer");
    return parsed;
  }
  [[noreturn]] static void fail(const std::string& key, const std::string& variable, const std::string& value,
                                const char* expected) {
    throw SettingsError("Invalid setting " + key + " (" + variable + "): '" + value + "' is not " + expected);
  }

  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> dotenv_;
};

// The database settings; a PostgreSQL URL is parsed now, so that a mistake in it stops
// start-up with its reason (and without its password).
void check_database(const Settings& s) {
  // Only PostgreSQL URLs are parsed; any other URL, including the SQLite default, is not checked
  // here.
  if (db::is_postgres_url(s.database_url)) {
    try {
      db::parse_postgres_url(s.database_url);
    } catch (const std::invalid_argument& e) {
      throw SettingsError(std::string("Invalid setting database_url (KORVANE_CLOUD_DATABASE_URL): ") + e.what());
    }
  }
  if (s.database_pool_size < 1 || s.database_pool_size > 1000) {
    throw SettingsError(
        "Invalid setting database_pool_size (KORVANE_CLOUD_DATABASE_POOL_SIZE): must be a whole number from 1 to 1000");
  }
  // Durations go to PostgreSQL in whole milliseconds: below one a limit would vanish.
  if (!(s.database_connect_timeout_s >= 0.001 && s.database_connect_timeout_s <= 3600.0)) {
    throw SettingsError(
        "Invalid setting database_connect_timeout_s (KORVANE_CLOUD_DATABASE_CONNECT_TIMEOUT_S): must be a number of "
        "seconds from 0.001 to 3600");
  }
  // The range test is negated so that a NaN read from "nan" also fails, since every comparison
  // with NaN is false. Zero is the one accepted value below 0.001.
  if (!(s.database_statement_timeout_s == 0.0 ||
        (s.database_statement_timeout_s >= 0.001 && s.database_statement_timeout_s <= 86400.0))) {
    throw SettingsError(
        "Invalid setting database_statement_timeout_s (KORVANE_CLOUD_DATABASE_STATEMENT_TIMEOUT_S): must be 0 (no "
        "limit) or a number of seconds from 0.001 to 86400");
  }
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> values;
  // Entries without "=" are skipped. When a name appears twice, emplace keeps the first entry.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    values.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return values;
}

}  // namespace

Settings Settings::load(const std::map<std::string, std::string>& environment,
                        const std::filesystem::path& backend_dir) {
  const Reader r(environment, read_dotenv(backend_dir / ".env"));
  Settings s;
  s.backend_dir = backend_dir;
  r.text("app_name", s.app_name);
  r.text("host", s.host);
  r.integer("port", s.port);
  r.text("database_url", s.database_url);
  r.integer("database_pool_size", s.database_pool_size);
  r.number("database_connect_timeout_s", s.database_connect_timeout_s);
  r.number("database_statement_timeout_s", s.database_statement_timeout_s);
  // The database group is checked right after it is read, so its errors appear before any later
  // setting is parsed.
  check_database(s);
  r.text("jwt_secret", s.jwt_secret, "JWT_SECRET");
  r.text("jwt_algorithm", s.jwt_algorithm);
  r.optional_text("strava_client_id", s.strava_client_id, "STRAVA_CLIENT_ID");
  r.optional_text("strava_client_secret", s.strava_client_secret, "STRAVA_CLIENT_SECRET");
  r.text("strava_redirect_uri", s.strava_redirect_uri);
  r.text("strava_scope", s.strava_scope);
  r.optional_integer("guest_fallback_strava_id", s.guest_fallback_strava_id, "GUEST_FALLBACK_STRAVA_ID");
  r.text("storage_dir", s.storage_dir);
  r.text("strava_storage_subdir", s.strava_storage_subdir);
  r.text("rides_storage_subdir", s.rides_storage_subdir);
  r.optional_text("classic_catalog_path", s.classic_catalog_path);
  r.text("classic_static_subdir", s.classic_static_subdir);
  r.number("reconnect_grace_s", s.reconnect_grace_s);
  r.number("checkpoint_interval_s", s.checkpoint_interval_s);
  r.number("ride_idle_timeout_s", s.ride_idle_timeout_s);
  r.number("nearby_radius_km", s.nearby_radius_km);
  r.number("analytics_session_timeout_s", s.analytics_session_timeout_s);
  r.integer("overlay_max_bytes", s.overlay_max_bytes);
  r.list("overlay_publisher_ids", s.overlay_publisher_ids);
  // A list holding "*" alone is the case overlays_open_to_all recognises; "*" next to any user id
  // is refused.
  if (s.overlay_publisher_ids.size() > 1 &&
      std::find(s.overlay_publisher_ids.begin(), s.overlay_publisher_ids.end(), Settings::kAnyOverlayPublisher) !=
          s.overlay_publisher_ids.end()) {
    throw SettingsError(
        "Invalid setting overlay_publisher_ids (KORVANE_CLOUD_OVERLAY_PUBLISHER_IDS): \"*\" (any signed-in caller) "
        "cannot be combined with user ids");
  }
  r.text("strava_api_base", s.strava_api_base);
  r.text("strava_oauth_base", s.strava_oauth_base);
  r.text("strava_web_base", s.strava_web_base);
  r.text("product_url", s.product_url);
  r.integer("max_connections", s.max_connections);
  r.list("trusted_proxies", s.trusted_proxies);
  r.optional_text("metrics_token", s.metrics_token);
  r.number("snapshot_rate_per_s", s.snapshot_rate_per_s);
  r.integer("snapshot_burst", s.snapshot_burst);
  r.integer("ride_log_max_samples", s.ride_log_max_samples);
  r.integer("ride_log_max_bytes", s.ride_log_max_bytes);
  r.integer("device_rate_per_minute", s.device_rate_per_minute);
  r.integer("import_rate_per_hour", s.import_rate_per_hour);
  r.integer("feedback_rate_per_hour", s.feedback_rate_per_hour);
  // The integer limits are widened to double so that one check covers every limit. For those
  // integers only a negative value can fail, while snapshot_rate_per_s can also hold inf or NaN
  // from strtod.
  const std::pair<const char*, double> limits[] = {
      {"snapshot_rate_per_s", s.snapshot_rate_per_s},
      {"snapshot_burst", static_cast<double>(s.snapshot_burst)},
      {"ride_log_max_samples", static_cast<double>(s.ride_log_max_samples)},
      {"ride_log_max_bytes", static_cast<double>(s.ride_log_max_bytes)},
      {"device_rate_per_minute", static_cast<double>(s.device_rate_per_minute)},
      {"import_rate_per_hour", static_cast<double>(s.import_rate_per_hour)},
      {"feedback_rate_per_hour", static_cast<double>(s.feedback_rate_per_hour)}};
  for (const auto& [key, value] : limits) {
    // The negated test also rejects NaN. Zero passes, because it means no limit.
    if (!(value >= 0.0) || std::isinf(value)) {
      throw SettingsError(std::string("Invalid setting ") + key + " (KORVANE_CLOUD_" + text::to_upper_ascii(key) +
                          "): must be a finite number not below 0 (0: no limit)");
    }
  }
  try {
    // The TrustedProxies object is built only to validate the entries and is then discarded. Its
    // invalid_argument is rethrown as a SettingsError.
    http::TrustedProxies checked(s.trusted_proxies);
  } catch (const std::invalid_argument& e) {
    throw SettingsError(std::string("Invalid setting trusted_proxies (KORVANE_CLOUD_TRUSTED_PROXIES): ") + e.what());
  }
  return s;
}

bool Settings::strava_configured() const {
  // Both values must be set and non-empty, so an empty string counts as unset.
  return strava_client_id && !strava_client_id->empty() && strava_client_secret && !strava_client_secret->empty();
}

std::string Settings::strava_storage_dir() const { return paths::join(storage_dir, strava_storage_subdir); }
std::string Settings::classic_static_dir() const { return paths::join(storage_dir, classic_static_subdir); }
std::string Settings::rides_storage_dir() const { return paths::join(storage_dir, rides_storage_subdir); }

std::filesystem::path Settings::classic_catalog_file() const {
  // An empty classic_catalog_path falls back to the file under backend_dir, the same as an unset
  // one.
  if (classic_catalog_path && !classic_catalog_path->empty()) return *classic_catalog_path;
  return backend_dir / "cloud" / "curated_routes" / "classic.yaml";
}

std::filesystem::path find_backend_dir() {
  // This variable is read directly with getenv, so unlike the other settings its name must match
  // exactly and .env cannot set it. An empty value is ignored, and a relative value is resolved
  // against the working directory.
  if (const char* configured = std::getenv("KORVANE_CLOUD_BACKEND_DIR"); configured != nullptr && *configured) {
    return std::filesystem::absolute(configured);
  }
  std::error_code ec;
  // If the link cannot be read, the upward search is skipped and the working directory is
  // returned.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (auto dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      // An error from is_directory counts as "not a directory". The walk stops after checking the
      // root, whose parent_path is the root itself.
      if (std::filesystem::is_directory(dir / "cloud", ec)) return dir;
      if (dir == dir.root_path()) break;
    }
  }
  return std::filesystem::current_path();
}

const Settings& get_settings() {
  // A function-local static is initialised only once, even with concurrent callers. If load
  // throws, the next call tries the initialisation again.
  static const Settings settings = Settings::load(process_environment(), find_backend_dir());
  return settings;
}

}  // namespace korvane
