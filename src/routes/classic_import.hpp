// The classic catalogue's import and publication, a maintenance operation (the admin
// command runs it; no request and no start-up step does):
//  - every ride's GPX track becomes a shared route (source `classic_gpx`, no owner), read
//    from its local file or downloaded over HTTPS, with a thumbnail beside the static files;
//  - the catalogue's structure replaces the published `classic_catalog_nodes` table in one
//    transaction, so readers never see half of it.
//
// Without flags a ride whose route exists is not downloaded again (its catalogue metadata
// is refreshed and a missing thumbnail redrawn); `refresh` downloads every ride and
// re-imports those whose bytes changed (SHA-256 against the stored `gpx_sha256`); `force`
// re-imports every ride. A failing ride is counted and reported and the import goes on.
//
// Downloads follow redirects (the HTTP client refuses https → http) and never hold more
// than MAX_GPX_BYTES of an answer; `timeout_s` bounds connecting and every read and write.
//
// A running server notices re-imported geometry by itself: its route cache checks each
// cached route against the stored row before using it.
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"
#include "db/records.hpp"
#include "routes/classic_catalog.hpp"
#include "routes/rideable_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

inline constexpr std::string_view CLASSIC_ROUTE_SOURCE = "classic_gpx";

struct ClassicImportSummary {
  std::int64_t imported = 0;
  std::int64_t updated = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t catalog_pages = 0;
  std::int64_t catalog_rides = 0;
  std::vector<std::string> errors;

  // {imported, updated, skipped, failed, catalog_pages, catalog_rides, errors}.
  Json as_dict() const;
};

// Reads the GPX bytes of an address ride (a checked HTTPS address).
using GpxDownloader = std::function<boost::asio::awaitable<std::string>(std::string url)>;

// The import's downloader: the project's HTTP client, following redirects, answers outside
// 2xx failing the ride, at most MAX_GPX_BYTES held. `extra_ca_pem` is trusted besides the
// system store (tests trust their own authority).
GpxDownloader https_gpx_downloader(double timeout_s, std::string extra_ca_pem = {});

struct ClassicImportOptions {
  std::filesystem::path catalog_path;  // the top file (settings: classic_catalog_file)
  std::filesystem::path static_dir;    // the classic static directory (thumbnails below it)
  bool force = false;
  bool refresh = false;
  GpxDownloader download;  // empty: https_gpx_downloader(30 s)
  // Told after each ride: its position (1-based), the number of rides, the ride and its
  // outcome ("imported", "updated", "skipped" or the error line).
  std::function<void(std::size_t index, std::size_t total, const ClassicRide& ride, const std::string& outcome)>
      progress;
};

// Loads, imports and publishes. A catalogue that does not load or cannot be published
// throws (ClassicCatalogError) before any ride is touched.
boost::asio::awaitable<ClassicImportSummary> import_classic_catalog(db::Database& database,
                                                                    const RideableRouteService& routes,
                                                                    ClassicImportOptions options);

// One ride: "imported", "updated" or "skipped". Commits its own changes.
boost::asio::awaitable<std::string> import_classic_ride(db::Session& db, const RideableRouteService& routes,
                                                        ClassicRide ride, const ClassicImportOptions& options);

// The published rows of a loaded catalogue, in publication order (pre-order); `route_ids`
// maps source ids to shared route ids. Throws ClassicCatalogError for a duplicate identity.
std::vector<db::ClassicCatalogNode> build_published_nodes(
    const ClassicCategory& root, const std::vector<std::pair<std::string, std::string>>& route_ids);

// Replaces the published catalogue in one transaction; returns (category nodes, ride nodes).
boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> publish_classic_catalog(db::Session& db,
                                                                                      const ClassicCategory& root);

// The `classic` member of a classic route's detail: title, catalog_path, then gpx_url,
// gpx_file, description, tags, source_link, gpx_sha256 when present and not empty.
Json classic_detail(const ClassicRide& ride, const std::optional<std::string>& gpx_sha256);

// Draws the route's thumbnail when its file is missing.
void ensure_classic_thumbnail(const RideableRouteService& routes, const db::Route& route,
                              const std::filesystem::path& static_dir);

}  // namespace korvane
