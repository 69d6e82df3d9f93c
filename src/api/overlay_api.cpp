#include "api/overlay_api.hpp"

#include "api/account_guard.hpp"
#include "api/services.hpp"
#include "auth/identity.hpp"
#include "http/error_table.hpp"
#include "http/validation.hpp"
#include "live/protocol.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

class OverlayNotAllowedError : public std::runtime_error {
 public:
  OverlayNotAllowedError() : std::runtime_error("Not allowed to publish overlays") {}
};
class OverlayTooLargeError : public std::runtime_error {
 public:
  OverlayTooLargeError() : std::runtime_error("Overlay HTML exceeds configured size limit") {}
};

const http::ErrorTable kOverlayErrors = {
    http::ErrorTable::map<OverlayNotAllowedError>(403),
    http::ErrorTable::map<OverlayTooLargeError>(413),
};

// The caller must be signed in and allowed: any caller under "*", a listed one otherwise
// (nobody while the list is empty).
void require_publisher(Services& services, const Request& request) {
  auto db = services.session();
  const std::string user_id = signed_in_user(services, db, request);
  if (services.settings.overlays_open_to_all()) return;
  const auto& publishers = services.settings.overlay_publisher_ids;
  if (std::find(publishers.begin(), publishers.end(), user_id) == publishers.end()) throw OverlayNotAllowedError();
}

// The body's `html`, within the size limit.
std::string overlay_html(const Services& services, const Request& request) {
  static const http::Schema kSchema = {Field::string("html").require().min_len(1)};
  auto html = http::validate_body(request, kSchema).text("html");
  // Bytes of the UTF-8 form, not characters: the limit bounds what every client receives.
  if (static_cast<std::int64_t>(html.size()) > services.settings.overlay_max_bytes) throw OverlayTooLargeError();
  return html;
}

// The request body that carries an overlay of `max_bytes` bytes however its JSON text is
// written: each byte as a six-character escape (\u00XX) at worst, plus room for the
// object around it. Never below the default limit, so that a body somewhat over the
// setting still reaches the handler and gets the overlay's own 413.
std::size_t overlay_body_limit(std::int64_t max_bytes) {
  constexpr std::size_t kWorstEscape = 6;
  constexpr std::size_t kEnvelope = 64 * 1024;
  if (max_bytes <= 0) return http::kDefaultBodyLimit;
  const auto bytes = static_cast<std::uint64_t>(max_bytes);
  if (bytes > (std::numeric_limits<std::size_t>::max() - kEnvelope) / kWorstEscape) {
    return std::numeric_limits<std::size_t>::max();
  }
  return std::max(http::kDefaultBodyLimit, static_cast<std::size_t>(bytes) * kWorstEscape + kEnvelope);
}

std::string session_id_of(const Request& request) {
  static const http::Schema kPath = {Field::string("session_id")};
  return http::validate_path(request, kPath).text("session_id");
}

Json broadcast_answer() { return Json{{"ok", true}, {"scope", "broadcast"}}; }

Json session_answer(const std::string& session_id) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["scope"] = "session";
  answer["session_id"] = session_id;
  return answer;
}

asio::awaitable<Response> post_broadcast(Request& request, Services& services) {
  require_publisher(services, request);
  services.connection_manager.broadcast(live::overlay_html_message(overlay_html(services, request)));
  co_return Response::json(broadcast_answer());
}

asio::awaitable<Response> clear_broadcast(Request& request, Services& services) {
  require_publisher(services, request);
  services.connection_manager.broadcast(live::overlay_clear_message());
  co_return Response::json(broadcast_answer());
}

asio::awaitable<Response> post_session(Request& request, Services& services) {
  require_publisher(services, request);
  const auto session_id = session_id_of(request);
  services.connection_manager.broadcast_to_session(session_id, live::overlay_html_message(overlay_html(services, request)));
  co_return Response::json(session_answer(session_id));
}

asio::awaitable<Response> clear_session(Request& request, Services& services) {
  require_publisher(services, request);
  const auto session_id = session_id_of(request);
  services.connection_manager.broadcast_to_session(session_id, live::overlay_clear_message());
  co_return Response::json(session_answer(session_id));
}

}  // namespace

void register_overlay_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kOverlayErrors, services);
  const http::RouteOptions overlay_body{.body_limit = overlay_body_limit(services.settings.overlay_max_bytes)};
  routes.post("/api/overlay/broadcast", post_broadcast, overlay_body);
  routes.del("/api/overlay/broadcast", clear_broadcast);
  routes.post("/api/overlay/sessions/{session_id}", post_session, overlay_body);
  routes.del("/api/overlay/sessions/{session_id}", clear_session);
}

}  // namespace korvane
