/*
 * Guards and serves the Prometheus scrape, and wires every server figure into the metrics
 * registry. scrape asks metrics_access_allowed first and gives anyone refused the answer of an
 * unknown path, so the route stays hidden. add_server_metrics registers one callback per family;
 * each callback reads counters from the HTTP server, the connection manager, the ride engine, the
 * database or the Strava client when the registry renders. The callbacks hold references, so those
 * objects must outlive every render.
 */
#include "api/metrics_api.hpp"

#include "api/services.hpp"
#include "auth/identity.hpp"
#include "common/crypto.hpp"
#include "common/process_figures.hpp"
#include "http/route_declaration.hpp"

#include <boost/asio/ip/address.hpp>

namespace korvane {
namespace {

bool is_loopback_address(const std::string& text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_loopback();
}

// Equal without showing, by the time taken, how much of the text matched or how long the
// expected one is: the digests have one length whatever the texts'.
bool token_matches(std::string_view given, std::string_view expected) {
  return crypto::constant_time_equal(crypto::sha256_hex(given), crypto::sha256_hex(expected));
}

boost::asio::awaitable<http::Response> scrape(Services& services, const http::Request& request) {
  if (!metrics_access_allowed(request, services.settings.metrics_token, services.trusted_proxies)) {
    co_return http::error_response(404, "Not Found");
  }
  co_return http::Response::text(services.metrics.render(), 200, std::string(metrics::kContentType));
}

}  // namespace

bool metrics_access_allowed(const http::Request& request, const std::optional<std::string>& metrics_token,
                            const http::TrustedProxies& trusted_proxies) {
  // An empty token counts as unset. A set token is then the only way in: a loopback caller without
  // it is refused too.
  if (metrics_token && !metrics_token->empty()) {
    const auto token = bearer_token(request.header("Authorization"));
    // A missing or malformed Authorization header yields no token, and so no access.
    return token && token_matches(*token, *metrics_token);
  }
  // Checked before the peer address: a proxy on the same host connects from loopback, and every
  // request it forwards would otherwise pass as local.
  if (http::came_through_proxy(request, trusted_proxies)) return false;
  return is_loopback_address(http::peer_address(request));
}

void register_metrics_routes(http::Router& router, Services& services) {
  router.get("/metrics", [&services](http::Request& request) { return scrape(services, request); },
             {.summary = "Prometheus figures (text format 0.0.4): loopback callers only, or any caller sending "
                         "the metrics_token setting as a bearer token when it is set",
              .answers = {http::content_answer(200, "The figures", std::string(metrics::kContentType)),
                          http::error(404, "\"Not Found\", as for an unknown path, to every other caller.")}});
}

void add_server_metrics(metrics::Registry& registry, Services& services, const http::ServerMetrics& server) {
  using metrics::FamilyWriter;
  using metrics::Type;
  metrics::add_process_metrics(registry);

  registry.add("korvane_http_requests_total", "HTTP requests answered, by route pattern, method and status.",
               Type::Counter, [&server](FamilyWriter& out) { server.write_requests(out); });
  registry.add("korvane_http_request_duration_seconds",
               "Time from a whole HTTP request read to its answer ready, by route pattern and method.",
               Type::Histogram, [&server](FamilyWriter& out) { server.write_durations(out); });

  // Both gauges are read at each render, so a scrape shows the counts at that moment.
  const auto& connections = services.connection_manager;
  registry.add("korvane_websocket_connections", "Open WebSocket connections.", Type::Gauge,
               [&connections](FamilyWriter& out) {
                 out.sample({}, static_cast<std::uint64_t>(connections.connection_count()));
               });
  registry.add("korvane_websocket_signed_in_connections", "Open WebSocket connections that have signed in.",
               Type::Gauge, [&connections](FamilyWriter& out) {
                 out.sample({}, static_cast<std::uint64_t>(connections.signed_in_connection_count()));
               });

  const auto& rides = services.ride_engine;
  // A reference into the ride engine's own counters, which the engine keeps updating; the
  // callbacks below read them through it.
  const auto& live = rides.metrics();
  registry.add("korvane_live_riders", "Live riders, by state.", Type::Gauge,
               [&rides](FamilyWriter& out) { live::write_riders_by_state(out, rides.get_all_riders()); });
  registry.add("korvane_snapshots_received_total", "ride_snapshot messages received.", Type::Counter,
               [&live](FamilyWriter& out) { out.sample({}, live.snapshots_received.value()); });
  registry.add("korvane_snapshots_stored_total", "Snapshots written to a ride's log (final snapshots included).",
               Type::Counter, [&live](FamilyWriter& out) { out.sample({}, live.snapshots_stored.value()); });
  registry.add("korvane_snapshots_answered_total", "Snapshots answered with nearby_riders.", Type::Counter,
               [&live](FamilyWriter& out) { out.sample({}, live.snapshots_answered.value()); });
  registry.add("korvane_snapshot_answer_seconds",
               "Time from a snapshot's arrival to its nearby_riders answer being queued.", Type::Histogram,
               [&live](FamilyWriter& out) { out.histogram({}, live.answer_seconds); });
  registry.add("korvane_ride_finalizations_total", "Rides ended, by end reason.", Type::Counter,
               [&live](FamilyWriter& out) { live.write_finalizations(out); });
  registry.add("korvane_ride_finalization_duration_seconds",
               "Time to end a ride: its log summarised and the summary committed.", Type::Histogram,
               [&live](FamilyWriter& out) { out.histogram({}, live.finalization_seconds); });

  const auto& database = services.database;
  registry.add("korvane_db_write_wait_seconds",
               "Time spent waiting to begin a database write (the writer gate and SQLite's lock).",
               Type::Histogram, [&database](FamilyWriter& out) { out.histogram({}, database.write_wait()); });

  const auto& strava = services.strava;
  registry.add("korvane_strava_calls_total", "Calls to Strava, by operation and outcome.", Type::Counter,
               [&strava](FamilyWriter& out) { strava.metrics().write(out); });

  // One family, with a limit label for each source of refusals, gathers counters kept by the HTTP
  // server, by the ride engine and by the three keyed limiters. For example, after two oversized
  // bodies a scrape shows limit="body_size" at 2.
  registry.add("korvane_limit_refusals_total", "Requests refused at a limit, by limit.", Type::Counter,
               [&services, &server, &live](FamilyWriter& out) {
                 out.sample({{"limit", "connections"}}, server.refused_connections.value());
                 out.sample({{"limit", "body_size"}}, server.refused_body_size.value());
                 out.sample({{"limit", "header_size"}}, server.refused_header_size.value());
                 out.sample({{"limit", "snapshot_rate"}}, live.refused_snapshot_rate.value());
                 out.sample({{"limit", "ride_log"}}, live.refused_ride_log.value());
                 out.sample({{"limit", "new_devices"}}, services.new_devices.refused());
                 out.sample({{"limit", "route_imports"}}, services.route_imports.refused());
                 out.sample({{"limit", "feedback"}}, services.feedback_submissions.refused());
               });
}

}  // namespace korvane
