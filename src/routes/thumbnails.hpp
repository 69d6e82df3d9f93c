// Route thumbnails: a small one-line SVG of a route's outline on a dark card, drawn from
// its points, written under the classic static directory and served as a static file.
//
// The outline is fitted into the 160 x 96 box with a margin of 12 on every side, degrees of
// latitude and longitude treated alike (no correction for latitude), and centred along the
// axis it does not fill. Coordinates are written with one decimal (nearest tenth, exact
// ties to the even digit). Points whose latitude or longitude is not a finite number are
// skipped; with fewer than two usable points the outline is empty.
#pragma once

#include "common/json_text.hpp"
#include "routes/route_geometry.hpp"

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr int THUMBNAIL_WIDTH = 160;
inline constexpr int THUMBNAIL_HEIGHT = 96;

struct ThumbnailCoordinate {
  double lat = 0.0;
  double lng = 0.0;
};

// The SVG document (UTF-8, one line, no XML declaration, no final line break).
std::string build_route_thumbnail_svg(std::span<const ThumbnailCoordinate> coordinates);
std::string build_route_thumbnail_svg(std::span<const ProcessedRoutePoint> points);
// `points` as in a route payload: a list of objects with numeric `lat` and `lng` members.
// Elements that are not such objects (or members that are not numbers, booleans included)
// are skipped; a value that is not a list draws an empty outline.
std::string build_route_thumbnail_svg(const Json& points);

// "/static/classic/thumbnails/{route_id}.svg".
std::string classic_thumbnail_url(std::string_view route_id);

// `static_dir`/thumbnails/{route_id}.svg. Throws std::invalid_argument for a route id that
// is empty or holds anything but ASCII letters, digits, "-" and "_", so that no id can name
// a file outside the directory.
std::filesystem::path classic_thumbnail_path(const std::filesystem::path& static_dir, std::string_view route_id);

// Writes `svg` to classic_thumbnail_path, creating the directory when missing and replacing
// any earlier file at once (written beside it, then renamed over it). Returns the path.
// Throws std::filesystem::filesystem_error when the file cannot be written.
std::filesystem::path write_classic_thumbnail(const std::filesystem::path& static_dir, std::string_view route_id,
                                              std::string_view svg);

}  // namespace korvane
