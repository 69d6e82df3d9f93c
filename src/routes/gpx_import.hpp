// GPX import: reads a GPX document into route points, a stable source id, a name, a start
// date and a small metadata object. No storage; callers hand the result to the route store.
//  - Strict about size and structure: the size is checked before any parsing, the point
//    limit is enforced while reading (the parse stops at the first valid point past it),
//    and element nesting is bounded.
//  - Tolerant about dialect: elements are matched by their local name only, so GPX 1.0,
//    GPX 1.1 and documents without a namespace read alike. Attributes are matched by their
//    plain (unprefixed) name, as GPX writes them.
//  - Only direct children are looked at, and where one value is read only the first child
//    with that name counts. An element's text is its own text before its first child,
//    trimmed of white space; empty text is no value.
//  - Hardened XML: a document that declares any entity, names an external DTD, or
//    refers to an entity that is not expanded is refused as "GPX file is not valid XML";
//    no entity is ever expanded or loaded. The encoding declaration is honoured (UTF-8,
//    UTF-16, ISO-8859-1 and US-ASCII natively, other single-byte character sets through
//    ICU; multi-byte ones other than UTF-8/16 are refused).
//  - Invalid coordinates drop the point (not counted); an invalid elevation or time is
//    simply absent. Numbers are decimal floating-point text with optional surrounding white
//    space; a value that is not finite counts as absent.
// Every failure is a GpxImportError whose message is the text answered to the client.
#pragma once

#include "common/iso_time.hpp"
#include "common/json_text.hpp"
#include "routes/route_geometry.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr std::size_t MAX_GPX_BYTES = 15728640;  // 15 MiB; exactly this size is accepted
inline constexpr std::size_t MAX_GPX_POINTS = 50000;    // per list (track points, route points)
// GPX needs five levels (gpx/trk/trkseg/trkpt/ele) and extensions a few more; beyond this the
// document is refused rather than letting the parser's tag stack grow with the input.
inline constexpr std::size_t kMaxGpxDepth = 256;

struct GpxLimits {
  std::size_t max_bytes = MAX_GPX_BYTES;
  std::size_t max_points = MAX_GPX_POINTS;
  std::size_t max_depth = kMaxGpxDepth;
};

// The failure messages, byte for byte.
namespace gpx_message {
inline constexpr std::string_view kEmpty = "GPX file is empty";
inline constexpr std::string_view kTooLarge = "GPX file is too large";
inline constexpr std::string_view kNotXml = "GPX file is not valid XML";
inline constexpr std::string_view kNotGpx = "Uploaded file is not a GPX document";
inline constexpr std::string_view kTooFewPoints = "GPX route must contain at least two track or route points";
inline constexpr std::string_view kNoElevation = "The GPX file has no elevation data.";
// "GPX route exceeds the maximum of 50000 points" (the limit in use).
std::string too_many_points(std::size_t max_points);
}  // namespace gpx_message

class GpxImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParsedGpxRoute {
  std::string source_id;                // "sha256:" + hex digest of the raw bytes
  std::string name;
  std::vector<RouteInputPoint> points;  // the selected list, document order
  // The first selected point's time that has one, with "Z" read as "+00:00". `local` is the
  // clock time as written (what the route store keeps); none when that text does not parse.
  std::optional<iso_time::Parsed> start_date;
  // creator, version, name, description, time, track_point_count, route_point_count,
  // selected_point_count, bounds: in this order, absent members left out.
  Json metadata = Json::object();
};

// `file_name` (the upload's name) is used only for the name fallback: its last "/"
// component without its last extension. Throws GpxImportError.
ParsedGpxRoute parse_gpx_route(std::string_view content, std::optional<std::string_view> file_name = std::nullopt,
                               const GpxLimits& limits = {});

// The decimal number reader used for coordinates, elevations and bounds; exposed for tests.
std::optional<double> parse_gpx_number(std::string_view text);

}  // namespace korvane
