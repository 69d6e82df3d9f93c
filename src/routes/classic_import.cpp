#include "routes/classic_import.hpp"

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "routes/gpx_import.hpp"
#include "routes/thumbnails.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

namespace korvane {
namespace {

namespace asio = boost::asio;

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// The last component of the address's path when it ends in ".gpx" (any letter case),
// else "route.gpx".
std::string downloaded_file_name(std::string_view url) {
  auto path = url;
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) path.remove_prefix(scheme + 3);
  const auto slash = path.find('/');
  path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  const auto name = path.substr(path.rfind('/') + 1);
  if (name.size() > 4 && text::to_lower_ascii(name.substr(name.size() - 4)) == ".gpx") return std::string(name);
  return "route.gpx";
}

std::string read_gpx_file(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) throw std::runtime_error("GPX file cannot be read: " + path + ": " + error.message());
  // The reader refuses larger documents anyway; this keeps them out of memory.
  if (size > MAX_GPX_BYTES) throw GpxImportError(std::string(gpx_message::kTooLarge));
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) throw std::runtime_error("GPX file cannot be read: " + path);
  return bytes;
}

std::optional<db::Route> shared_route(db::Session& db, const std::string& source_id) {
  return RideableRouteService::find_existing_source_route(db, std::nullopt, CLASSIC_ROUTE_SOURCE, source_id);
}

std::optional<std::string> stored_gpx_sha256(const db::Route& route) {
  if (!route.detail_json || !route.detail_json->is_object()) return std::nullopt;
  const auto classic = route.detail_json->find("classic");
  if (classic == route.detail_json->end() || !classic->is_object()) return std::nullopt;
  const auto digest = classic->find("gpx_sha256");
  if (digest == classic->end() || !digest->is_string()) return std::nullopt;
  return digest->get<std::string>();
}

// Writes the ride's title and classic detail over the route's; members the new detail
// lacks keep their old values, so a stored digest survives an update without one.
asio::awaitable<db::Route> update_classic_metadata(db::Session& db, db::Route route, const ClassicRide& ride,
                                                   const std::optional<std::string>& gpx_sha256) {
  Json detail = route.detail_json && route.detail_json->is_object() ? *route.detail_json : Json::object();
  detail["name"] = ride.title;
  const auto old = detail.find("classic");
  Json classic = old != detail.end() && old->is_object() ? *old : Json::object();
  const Json update = classic_detail(ride, gpx_sha256);
  for (const auto& [key, value] : update.items()) classic[key] = value;
  detail["classic"] = std::move(classic);
  route.name = ride.title;
  route.source_name = ride.title;
  route.detail_json = std::move(detail);
  co_await db.begin_write();
  db::update_record(db, route, {"name", "source_name", "detail_json"});
  db.commit();
  auto stored = db::find<db::Route>(db, route.id);
  if (!stored) throw std::runtime_error("route " + route.id + " vanished after its commit");
  co_return std::move(*stored);
}

std::string ride_label(const ClassicRide& ride) {
  if (!ride.title.empty()) return ride.title;
  if (ride.gpx_url) return *ride.gpx_url;
  return ride.gpx_file.value_or("");
}

std::string error_text(const std::exception& error) { return error.what(); }

}  // namespace

Json ClassicImportSummary::as_dict() const {
  Json out = Json::object();
  out["imported"] = imported;
  out["updated"] = updated;
  out["skipped"] = skipped;
  out["failed"] = failed;
  out["catalog_pages"] = catalog_pages;
  out["catalog_rides"] = catalog_rides;
  out["errors"] = errors;
  return out;
}

GpxDownloader https_gpx_downloader(double timeout_s, std::string extra_ca_pem) {
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout_s));
  return [timeout, ca = std::move(extra_ca_pem)](std::string url) -> asio::awaitable<std::string> {
    http::ClientRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    // A whole track of up to 15 MiB from a slow host: the per-stage time-out bounds a
    // stalled peer, the deadline only a dripping one.
    request.deadline = std::max<std::chrono::milliseconds>(std::chrono::minutes(10), timeout);
    request.follow_redirects = true;
    request.extra_ca_pem = ca;
    request.max_response_bytes = MAX_GPX_BYTES;
    http::ClientResponse response = co_await http::request(std::move(request));
    co_return std::move(response.body);
  };
}

Json classic_detail(const ClassicRide& ride, const std::optional<std::string>& gpx_sha256) {
  Json classic = Json::object();
  classic["title"] = ride.title;
  classic["catalog_path"] = ride.catalog_path;
  if (has_text(ride.gpx_url)) classic["gpx_url"] = *ride.gpx_url;
  if (has_text(ride.gpx_file)) classic["gpx_file"] = *ride.gpx_file;
  if (has_text(ride.description)) classic["description"] = *ride.description;
  if (!ride.tags.empty()) classic["tags"] = ride.tags;
  if (ride.source_link) classic["source_link"] = to_json(*ride.source_link);
  if (has_text(gpx_sha256)) classic["gpx_sha256"] = *gpx_sha256;
  return classic;
}

void ensure_classic_thumbnail(const RideableRouteService& routes, const db::Route& route,
                              const std::filesystem::path& static_dir) {
  if (std::filesystem::exists(classic_thumbnail_path(static_dir, route.id))) return;
  const auto points = routes.get_processed_route_points(route);
  write_classic_thumbnail(static_dir, route.id, build_route_thumbnail_svg(std::span(points)));
}

asio::awaitable<std::string> import_classic_ride(db::Session& db, const RideableRouteService& routes,
                                                 ClassicRide ride, const ClassicImportOptions& options) {
  auto existing = shared_route(db, ride.source_id);
  if (existing && !options.force && !options.refresh) {
    const auto route = co_await update_classic_metadata(db, std::move(*existing), ride, std::nullopt);
    ensure_classic_thumbnail(routes, route, options.static_dir);
    co_return "skipped";
  }

  std::string bytes;
  std::string file_name;
  if (ride.gpx_file_path) {
    bytes = read_gpx_file(*ride.gpx_file_path);
    file_name = std::filesystem::path(*ride.gpx_file_path).filename().string();
  } else {
    const std::string url = checked_classic_gpx_url(ride.gpx_url.value_or(""));
    file_name = downloaded_file_name(url);
    bytes = co_await options.download(url);
  }
  const std::string digest = crypto::sha256_hex(bytes);

  if (existing && !options.force && stored_gpx_sha256(*existing) == digest) {
    const auto route = co_await update_classic_metadata(db, std::move(*existing), ride, digest);
    ensure_classic_thumbnail(routes, route, options.static_dir);
    co_return "skipped";
  }

  const ParsedGpxRoute parsed = parse_gpx_route(bytes, file_name);
  bytes.clear();
  bytes.shrink_to_fit();
  PointsRouteSource source;
  source.source = std::string(CLASSIC_ROUTE_SOURCE);
  source.source_id = ride.source_id;
  source.name = ride.title;
  source.points = parsed.points;
  if (parsed.start_date) source.start_date = parsed.start_date->local;
  source.detail_extra = Json::object();
  source.detail_extra["metadata"] = parsed.metadata;
  source.detail_extra["file_name"] = file_name;
  source.detail_extra["classic"] = classic_detail(ride, digest);
  source.force_reload = true;
  const Json payload = co_await routes.get_or_create_from_points_source(db, std::move(source));
  write_classic_thumbnail(options.static_dir, payload.at("id").get<std::string>(),
                          build_route_thumbnail_svg(payload.at("points")));
  co_return existing ? "updated" : "imported";
}

std::vector<db::ClassicCatalogNode> build_published_nodes(
    const ClassicCategory& root, const std::vector<std::pair<std::string, std::string>>& route_ids) {
  const std::map<std::string, std::string> routes(route_ids.begin(), route_ids.end());
  std::vector<db::ClassicCatalogNode> nodes;
  std::set<std::string> seen;
  const auto emit = [&](db::ClassicCatalogNode node) {
    if (!seen.insert(node.id).second) {
      throw ClassicCatalogError("Classic Routes contains duplicate page or ride identity: " + node.title);
    }
    nodes.push_back(std::move(node));
  };

  // Pre-order: a node, then its children at positions 0, 1, 2, ...
  std::function<void(const ClassicCategory&, const db::ClassicCatalogNode*, std::int64_t, std::vector<std::string>)>
      walk_category = [&](const ClassicCategory& category, const db::ClassicCatalogNode* parent,
                          std::int64_t position, std::vector<std::string> title_path) {
        db::ClassicCatalogNode node;
        node.title = category.title.empty() ? "Untitled" : category.title;
        title_path.push_back(node.title);
        node.id = parent == nullptr ? "root" : classic_page_id(title_path);
        if (parent != nullptr) node.parent_id = parent->id;
        node.node_type = "category";
        node.position = position;
        node.child_count = static_cast<std::int64_t>(category.items.size());
        node.tags = Json::array();
        if (category.source_link) node.source_link = to_json(*category.source_link);
        emit(node);
        std::int64_t child_position = 0;
        for (const auto& item : category.items) {
          if (const auto* sub = item.category()) {
            walk_category(*sub, &node, child_position++, title_path);
            continue;
          }
          const ClassicRide& ride = *item.ride();
          db::ClassicCatalogNode ride_node;
          ride_node.title = ride.title.empty() ? "Untitled" : ride.title;
          if (ride.source_id.empty()) {
            throw ClassicCatalogError("Classic Routes ride '" + ride_node.title + "' is missing a source ID");
          }
          ride_node.id = classic_ride_node_id(node.id, ride.source_id);
          ride_node.parent_id = node.id;
          ride_node.node_type = "ride";
          ride_node.position = child_position++;
          ride_node.source_id = ride.source_id;
          if (const auto route = routes.find(ride.source_id); route != routes.end()) ride_node.route_id = route->second;
          ride_node.description = ride.description;
          ride_node.tags = ride.tags;
          if (ride.source_link) ride_node.source_link = to_json(*ride.source_link);
          emit(std::move(ride_node));
        }
      };
  walk_category(root, nullptr, 0, {});
  return nodes;
}

asio::awaitable<std::pair<std::int64_t, std::int64_t>> publish_classic_catalog(db::Session& db,
                                                                               const ClassicCategory& root) {
  std::vector<std::pair<std::string, std::string>> route_ids;
  for (const auto& row : db.query("SELECT source_id, id FROM routes WHERE created_by IS NULL AND source = ? "
                                  "AND source_id IS NOT NULL",
                                  CLASSIC_ROUTE_SOURCE)) {
    route_ids.emplace_back(row.get<std::string>(0), row.get<std::string>(1));
  }
  auto nodes = build_published_nodes(root, route_ids);
  std::int64_t pages = 0;
  std::int64_t rides = 0;
  co_await db.begin_write();
  // Each publication raises the table's highest row number: its stamp, by which readers
  // (the search index, also in another process) notice a new publication. The new rows
  // are numbered 1..n after the delete, then moved above both the old rows and themselves.
  const auto previous = db.scalar<std::int64_t>("SELECT coalesce(max(rowid), 0) FROM classic_catalog_nodes").value_or(0);
  db.execute("DELETE FROM classic_catalog_nodes");
  for (auto& node : nodes) {
    (node.node_type == "category" ? pages : rides) += 1;
    db::insert(db, node);
  }
  const auto count = static_cast<std::int64_t>(nodes.size());
  db.execute("UPDATE classic_catalog_nodes SET rowid = rowid + ?", std::max(previous, count));
  db.commit();
  co_return std::pair{pages, rides};
}

asio::awaitable<ClassicImportSummary> import_classic_catalog(db::Database& database,
                                                             const RideableRouteService& routes,
                                                             ClassicImportOptions options) {
  const ClassicCategory catalog = load_classic_catalog(options.catalog_path);
  build_published_nodes(catalog, {});  // a catalogue that cannot be published stops here
  if (!options.download) options.download = https_gpx_downloader(30.0);

  ClassicImportSummary summary;
  const auto rides = walk_classic_rides(catalog);
  auto db = database.session();
  for (std::size_t i = 0; i < rides.size(); ++i) {
    const ClassicRide& ride = rides[i];
    std::string outcome;
    try {
      outcome = co_await import_classic_ride(db, routes, ride, options);
      (outcome == "imported" ? summary.imported : outcome == "updated" ? summary.updated : summary.skipped) += 1;
    } catch (const std::exception& error) {
      db.rollback();
      outcome = ride_label(ride) + ": " + error_text(error);
      summary.failed += 1;
      summary.errors.push_back(outcome);
    }
    if (options.progress) options.progress(i + 1, rides.size(), ride, outcome);
  }
  const auto [pages, ride_nodes] = co_await publish_classic_catalog(db, catalog);
  summary.catalog_pages = pages;
  summary.catalog_rides = ride_nodes;
  co_return summary;
}

}  // namespace korvane
