// Route imports as the route endpoints run them, without HTTP: the general importer (a
// point list, a polyline or a Strava route, written under the body's source), the import
// of a Strava route named by a link, the import of a GPX upload sent as Base64, and the
// caller's route list.
//  - The general importer returns an existing route untouched (`cached` true) unless
//    force_reload or new points say otherwise; when it writes, it writes the row and its
//    geometry in the caller's unit of work and leaves the commit to the caller, so a
//    failure leaves nothing half-written. Its Strava reads commit on their own.
//  - A source id that would reach a Strava address or a file name is a Strava id: decimal
//    digits that fit in 64 bits (StravaIdError otherwise). Route links yield only such ids.
//  - A GPX upload's decoded size is estimated from the length of its Base64 text and
//    checked before anything is decoded, so an oversized upload is refused without
//    allocating its bytes.
//  - Callers tell the live ride service to drop its cached route message: after the
//    general importer only when it wrote (`cached` false), after the link and GPX imports
//    on every success.
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"
#include "routes/gpx_import.hpp"
#include "routes/rideable_routes.hpp"
#include "routes/route_geometry.hpp"
#include "strava/strava_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A 15 MiB document in standard Base64: the longest `content_base64` that can decode to an
// accepted GPX document.
inline constexpr std::size_t MAX_GPX_BASE64_CHARS = (MAX_GPX_BYTES + 2) / 3 * 4;
// The most points a body may carry, the same as a GPX list.
inline constexpr std::size_t kMaxImportPoints = MAX_GPX_POINTS;
// An encoded polyline pair takes at most 12 characters (6 per value: a change of at most
// 360 degrees), so a polyline of kMaxImportPoints points fits in this.
inline constexpr std::size_t kMaxPolylineChars = 12 * kMaxImportPoints;

// The source id names neither a Strava route nor a file: "source_id" is not decimal
// digits (or does not fit in 64 bits) where the import would send it to Strava.
class StravaIdError : public std::invalid_argument {
 public:
  explicit StravaIdError(std::string source_id)
      : std::invalid_argument("A Strava route id is made of decimal digits"), source_id_(std::move(source_id)) {}
  const std::string& source_id() const { return source_id_; }

 private:
  std::string source_id_;
};

// A bad import input with a message for the client (an undecodable polyline, Base64
// that is not strict standard Base64).
class RouteImportError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "Could not parse a Strava route ID from the URL".
class RouteLinkError : public std::invalid_argument {
 public:
  RouteLinkError() : std::invalid_argument("Could not parse a Strava route ID from the URL") {}
};

// The caller has no Strava link and the guest fallback is off.
class GuestImportNotConfiguredError : public std::runtime_error {
 public:
  GuestImportNotConfiguredError()
      : std::runtime_error("Strava is not connected for this user and guest route import is not configured") {}
};

// The guest fallback athlete belongs to no user.
class GuestFallbackMissingError : public std::runtime_error {
 public:
  GuestFallbackMissingError() : std::runtime_error("Guest fallback user has not authenticated with Strava") {}
};

// A caller without a Strava link of its own asked to read a route again through the guest
// fallback athlete: anonymous guests may not spend that athlete's Strava quota on reloads.
class GuestForceReloadError : public std::runtime_error {
 public:
  GuestForceReloadError() : std::runtime_error("force_reload needs a Strava connection of your own") {}
};

// Decimal digits only, at most 19 of them and within 64 bits: what Strava ids are and what
// the file store names files by.
bool is_strava_id(std::string_view text);

// The general importer's request, validated.
struct RouteImportRequest {
  std::string user_id{};
  std::string source = "strava";  // strava, gpx or manual: the source of the row written
  std::string source_id{};
  std::optional<std::string> name{};
  std::optional<std::string> polyline{};
  std::vector<RouteInputPoint> points{};  // empty: the body carries no points
  std::optional<double> total_distance_m{};
  std::optional<double> total_elevation_m{};
  bool force_reload = false;
};

struct RouteImportResult {
  Json payload;         // the route payload with `cached` after `points`
  bool cached = false;  // true: the stored route was returned and nothing was written
};

// The general importer:
//  1. The caller's row of (source, source id); unless force_reload, its payload is returned
//     as `cached` when it serves points or when the request carries no points (a failure to
//     build it then fails the request; with points it is ignored).
//  2. Points: the raw points; name = the request's when non-empty, else "Strava Route <id>",
//     "Gpx Route <id>" or "Manual Route <id>"; totals = the request's.
//     Otherwise the Strava route detail (get_strava_route_detail): a polyline is only
//     decoded (RouteImportError when it cannot be); without one the source id must be a
//     Strava id (StravaIdError) and the caller's `strava` row is served or read from Strava.
//  3. The points processed (RoutePointsError for fewer than two); the row updated or
//     inserted with the name and the totals (a missing or zero total: the processed one);
//     with request points also its detail (id, name, points) and no detail file.
// Not committed: the caller commits when `cached` is false.
boost::asio::awaitable<RouteImportResult> import_route_request(const RideableRouteService& routes,
                                                               const StravaService& strava, db::Session& db,
                                                               RouteImportRequest request);

// The Strava route id of a link: trimmed text made only of digits is the id; otherwise the
// digits after the first "/routes/" that is followed by a digit. None when there is no
// such id or it is not a Strava id (is_strava_id).
std::optional<std::string> parse_strava_route_id(std::string_view url);

// Whose Strava token reads a linked route: the caller when it has a strava_tokens row,
// else the user whose strava_id is the guest fallback athlete.
// GuestImportNotConfiguredError when the fallback is unset or zero; GuestFallbackMissingError
// when no user has that athlete id.
std::string strava_token_owner(db::Session& db, const std::string& user_id,
                               std::optional<std::int64_t> guest_fallback_strava_id);

// Opens the route of `url` as the caller's `strava_imported` route, read with the token
// owner's token. RouteLinkError when the link names no route; GuestForceReloadError for a
// force_reload through the guest fallback athlete; Strava failures pass through.
boost::asio::awaitable<Json> import_strava_route_link(const RideableRouteService& routes, db::Session& db,
                                                      std::string user_id, std::string_view url, bool force_reload,
                                                      std::optional<std::int64_t> guest_fallback_strava_id);

// The decoded size of standard Base64 text of this length (exact for valid text, padding
// counted from the text's end).
std::size_t base64_decoded_size(std::string_view text);
// Strict standard Base64 (A-Z a-z 0-9 + /, "=" padding where due, nothing else). GpxImportError
// "GPX file is too large" when the estimated size is over MAX_GPX_BYTES, checked first;
// RouteImportError with the reason for text that is not strict Base64.
std::string decode_gpx_base64(std::string_view text);

// Decodes, parses and stores a GPX upload as the caller's `gpx` route (detail extras:
// the parse's metadata and the file name, null when none). The same bytes again give the
// stored route unless force_reload. GpxImportError / RouteImportError for bad uploads.
boost::asio::awaitable<Json> import_gpx_upload(const RideableRouteService& routes, db::Session& db,
                                               std::string user_id, std::string_view content_base64,
                                               std::optional<std::string> file_name, bool force_reload);

// The `sources` filter of the route list: split at commas, each piece trimmed, empty
// pieces dropped.
std::vector<std::string> parse_route_sources(std::string_view sources);

// The caller's routes (never the unowned classic ones), restricted to `sources` when any,
// newest update first, as route summaries: id, name, source, source_id, total_distance_m,
// total_elevation_m, moving_time_s, start_date, created_at, updated_at. No geometry is read.
Json list_route_summaries(db::Session& db, const std::string& user_id, const std::vector<std::string>& sources);

}  // namespace korvane
