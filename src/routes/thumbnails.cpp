#include "routes/thumbnails.hpp"

#include "common/crypto.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr double kMargin = 12.0;
constexpr double kMinimumSpan = 0.000001;

// x with exactly one decimal: to_chars rounds the exact binary value, ties to even.
void append_tenths(std::string& out, double x) {
  std::array<char, 400> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x, std::chars_format::fixed, 1);
  out.append(buffer.data(), written.ptr);
}

std::string point_list(std::span<const ThumbnailCoordinate> coordinates) {
  if (coordinates.size() < 2) return {};
  double min_lat = coordinates[0].lat, max_lat = min_lat;
  double min_lng = coordinates[0].lng, max_lng = min_lng;
  for (const auto& c : coordinates) {
    min_lat = std::min(min_lat, c.lat);
    max_lat = std::max(max_lat, c.lat);
    min_lng = std::min(min_lng, c.lng);
    max_lng = std::max(max_lng, c.lng);
  }
  const double lat_span = std::max(max_lat - min_lat, kMinimumSpan);
  const double lng_span = std::max(max_lng - min_lng, kMinimumSpan);
  const double available_width = THUMBNAIL_WIDTH - 2 * kMargin;
  const double available_height = THUMBNAIL_HEIGHT - 2 * kMargin;
  const double scale = std::min(available_width / lng_span, available_height / lat_span);
  const double offset_x = kMargin + (available_width - lng_span * scale) / 2;
  const double offset_y = kMargin + (available_height - lat_span * scale) / 2;

  std::string out;
  out.reserve(coordinates.size() * 12);
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    if (i > 0) out += ' ';
    append_tenths(out, offset_x + (coordinates[i].lng - min_lng) * scale);
    out += ',';
    append_tenths(out, offset_y + (max_lat - coordinates[i].lat) * scale);
  }
  return out;
}

bool usable(double lat, double lng) { return std::isfinite(lat) && std::isfinite(lng); }

}  // namespace

std::string build_route_thumbnail_svg(std::span<const ThumbnailCoordinate> coordinates) {
  std::vector<ThumbnailCoordinate> kept;
  kept.reserve(coordinates.size());
  for (const auto& c : coordinates) {
    if (usable(c.lat, c.lng)) kept.push_back(c);
  }
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(THUMBNAIL_WIDTH) + " " +
      std::to_string(THUMBNAIL_HEIGHT) +
      "\" role=\"img\"><title>Route preview</title>"
      "<rect width=\"100%\" height=\"100%\" rx=\"6\" fill=\"#111827\"/>"
      "<path d=\"M0 72 C36 60 56 92 96 70 S132 32 160 42\" fill=\"none\" stroke=\"#243042\" "
      "stroke-width=\"18\" opacity=\"0.45\"/>"
      "<polyline points=\"";
  svg += point_list(kept);
  svg +=
      "\" fill=\"none\" stroke=\"#fc4c02\" stroke-width=\"4\" stroke-linecap=\"round\" "
      "stroke-linejoin=\"round\"/></svg>";
  return svg;
}

std::string build_route_thumbnail_svg(std::span<const ProcessedRoutePoint> points) {
  std::vector<ThumbnailCoordinate> coordinates;
  coordinates.reserve(points.size());
  for (const auto& p : points) coordinates.push_back({p.lat, p.lng});
  return build_route_thumbnail_svg(std::span<const ThumbnailCoordinate>(coordinates));
}

std::string build_route_thumbnail_svg(const Json& points) {
  std::vector<ThumbnailCoordinate> coordinates;
  if (points.is_array()) {
    coordinates.reserve(points.size());
    for (const Json& p : points) {
      if (!p.is_object()) continue;
      const auto lat = p.find("lat");
      const auto lng = p.find("lng");
      if (lat == p.end() || lng == p.end() || !lat->is_number() || !lng->is_number()) continue;
      coordinates.push_back({lat->get<double>(), lng->get<double>()});
    }
  }
  return build_route_thumbnail_svg(std::span<const ThumbnailCoordinate>(coordinates));
}

std::string classic_thumbnail_url(std::string_view route_id) {
  return "/static/classic/thumbnails/" + std::string(route_id) + ".svg";
}

std::filesystem::path classic_thumbnail_path(const std::filesystem::path& static_dir, std::string_view route_id) {
  const bool safe = !route_id.empty() && std::all_of(route_id.begin(), route_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!safe) throw std::invalid_argument("thumbnail route id is not a plain id: " + std::string(route_id));
  return static_dir / "thumbnails" / (std::string(route_id) + ".svg");
}

std::filesystem::path write_classic_thumbnail(const std::filesystem::path& static_dir, std::string_view route_id,
                                              std::string_view svg) {
  const fs::path path = classic_thumbnail_path(static_dir, route_id);
  fs::create_directories(path.parent_path());
  fs::path temporary = path;
  temporary += ".tmp-" + crypto::uuid4_hex();
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(svg.data(), static_cast<std::streamsize>(svg.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw fs::filesystem_error("cannot write thumbnail", temporary,
                                 std::make_error_code(std::errc::io_error));
    }
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error("cannot replace thumbnail", path, ec);
  }
  return path;
}

}  // namespace korvane
