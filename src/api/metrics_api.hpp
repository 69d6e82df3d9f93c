// GET /metrics: the server's figures for Prometheus (text exposition format 0.0.4).
//
// Who may read them: with `metrics_token` unset, callers on the loopback interface only;
// with it set, any caller that sends "Authorization: Bearer <metrics_token>" (compared in
// constant time). A request whose peer is one of the trusted proxies is never a loopback
// caller: it may carry anybody's request. Everyone else gets the answer of an unknown path
// (404 {"detail": "Not Found"}), so the endpoint does not show that it exists.
#pragma once

#include "common/metrics.hpp"
#include "http/client_address.hpp"
#include "http/router.hpp"
#include "http/server_metrics.hpp"

#include <optional>
#include <string>

namespace korvane {

struct Services;

// Whether `request` may read the metrics (see above).
bool metrics_access_allowed(const http::Request& request, const std::optional<std::string>& metrics_token,
                            const http::TrustedProxies& trusted_proxies);

void register_metrics_routes(http::Router& router, Services& services);

// Adds every family of the server to `registry`: the process_* figures, the HTTP server's
// requests and refusals, WebSocket connections, live riding, the database's write wait and
// the calls to Strava. The objects read must outlive the registry's renders.
void add_server_metrics(metrics::Registry& registry, Services& services, const http::ServerMetrics& server);

}  // namespace korvane
