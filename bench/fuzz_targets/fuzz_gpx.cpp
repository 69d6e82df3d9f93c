// GPX import under libFuzzer. Each input is read twice: with limits small enough that the
// point and depth limits are reached by short inputs, and with the real limits. Beyond
// "no crash, no sanitizer report" it checks what the importer promises:
//  - a failure is a GpxImportError with one of the documented messages, nothing else;
//  - a result has 2..max_points points, all finite and inside the coordinate bounds, at
//    least one elevation, a "sha256:" source id, a non-empty UTF-8 name, consistent counts,
//    and its points process (route geometry) without failing;
//  - the small limits only ever refuse more: what they accept, the real limits read alike.
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "routes/gpx_import.hpp"
#include "routes/route_geometry.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace korvane;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_gpx: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}
#define FUZZ_CHECK(condition, detail)                          \
  do {                                                          \
    if (!(condition)) broken("check failed: " #condition, detail); \
  } while (0)

const GpxLimits kSmall{.max_bytes = MAX_GPX_BYTES, .max_points = 4, .max_depth = 8};

bool documented_message(std::string_view message, const GpxLimits& limits) {
  for (std::string_view known : {gpx_message::kEmpty, gpx_message::kTooLarge, gpx_message::kNotXml,
                                 gpx_message::kNotGpx, gpx_message::kTooFewPoints, gpx_message::kNoElevation}) {
    if (message == known) return true;
  }
  return message == gpx_message::too_many_points(limits.max_points);
}

std::optional<ParsedGpxRoute> parse(std::string_view content, const GpxLimits& limits) {
  try {
    return parse_gpx_route(content, "rides/fuzz input.gpx", limits);
  } catch (const GpxImportError& e) {
    FUZZ_CHECK(documented_message(e.what(), limits), e.what());
    return std::nullopt;
  }
}

void check_result(const ParsedGpxRoute& route, const GpxLimits& limits) {
  FUZZ_CHECK(route.points.size() >= 2 && route.points.size() <= limits.max_points, route.name);
  bool any_elevation = false;
  for (const auto& p : route.points) {
    FUZZ_CHECK(std::isfinite(p.lat) && p.lat >= -90.0 && p.lat <= 90.0, "");
    FUZZ_CHECK(std::isfinite(p.lng) && p.lng >= -180.0 && p.lng <= 180.0, "");
    if (p.elevation_m) {
      FUZZ_CHECK(std::isfinite(*p.elevation_m), "");
      any_elevation = true;
    }
  }
  FUZZ_CHECK(any_elevation, "");
  FUZZ_CHECK(route.source_id.size() == 71 && route.source_id.starts_with("sha256:"), route.source_id);
  FUZZ_CHECK(!route.name.empty() && text::is_valid_utf8(route.name), route.name);
  FUZZ_CHECK(text::strip(route.name) == route.name, route.name);
  const Json& m = route.metadata;
  FUZZ_CHECK(m.at("selected_point_count") == route.points.size(), "");
  FUZZ_CHECK(m.at("track_point_count") <= limits.max_points && m.at("route_point_count") <= limits.max_points, "");
  // Every text is valid UTF-8: the writer throws otherwise.
  json_text::http(m);
  process_route_points(route.points);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto small = parse(content, kSmall);
  const auto full = parse(content, GpxLimits{});
  if (small) check_result(*small, kSmall);
  if (full) check_result(*full, GpxLimits{});
  if (small) {
    FUZZ_CHECK(full.has_value(), "accepted with small limits only");
    FUZZ_CHECK(small->points.size() == full->points.size() && small->name == full->name &&
                   small->metadata == full->metadata,
               "small and real limits read differently");
    for (std::size_t i = 0; i < small->points.size(); ++i) {
      const auto& a = small->points[i];
      const auto& b = full->points[i];
      FUZZ_CHECK(a.lat == b.lat && a.lng == b.lng && a.elevation_m == b.elevation_m, "");
    }
    FUZZ_CHECK(small->start_date.has_value() == full->start_date.has_value(), "");
  }
  return 0;
}
