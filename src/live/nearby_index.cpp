#include "live/nearby_index.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace korvane::live {
namespace {

constexpr double kEarthRadiusKm = 6371.0;
constexpr double kDegPerRad = 180.0 / std::numbers::pi;
// Added to every reach: haversine_km's rounding error stays below 1e-9 km for distances
// under a quarter of the globe, so this covers it many times over.
constexpr double kMarginKm = 1e-6;
constexpr double kRelativeMargin = 1e-9;
// Cell sizes outside this range would make the grid useless or huge; any size is correct.
constexpr double kMinCellKm = 0.05;
constexpr double kMaxCellKm = 1000.0;

double to_radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

bool is_on_grid(double lat, double lng) {
  return std::isfinite(lat) && std::isfinite(lng) && lat >= -90.0 && lat <= 90.0 && lng >= -180.0 && lng <= 180.0;
}

double haversine(double angle) {
  const double s = std::sin(angle / 2.0);
  return s * s;
}

}  // namespace

GeoPoint geo_point(double lat, double lng) {
  const double lat_rad = to_radians(lat);
  return {lat_rad, to_radians(lng), std::cos(lat_rad)};
}

double haversine_km(const GeoPoint& from, const GeoPoint& to) {
  const double dlat = to.lat_rad - from.lat_rad;
  const double dlng = to.lng_rad - from.lng_rad;
  const double s1 = std::sin(dlat / 2.0);
  const double s2 = std::sin(dlng / 2.0);
  const double a = s1 * s1 + from.cos_lat * to.cos_lat * s2 * s2;
  return 6371.0 * 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
}

double haversine_km(double lat1, double lng1, double lat2, double lng2) {
  return haversine_km(geo_point(lat1, lng1), geo_point(lat2, lng2));
}

NearbyGrid::NearbyGrid(double cell_km) {
  if (!std::isfinite(cell_km) || cell_km < kMinCellKm) cell_km = std::isfinite(cell_km) ? kMinCellKm : 2.0;
  cell_km = std::min(cell_km, kMaxCellKm);
  cell_deg_ = cell_km / kEarthRadiusKm * kDegPerRad;
  rows_ = static_cast<std::int64_t>(std::ceil(180.0 / cell_deg_));
  cols_ = static_cast<std::int64_t>(std::ceil(360.0 / cell_deg_));
}

// Both mappings are monotone (correctly rounded arithmetic and floor), so a point between
// two bounds always lands between the bounds' rows and columns.
std::int64_t NearbyGrid::row_of(double lat) const {
  const auto row = static_cast<std::int64_t>(std::floor((lat + 90.0) / cell_deg_));
  return std::clamp<std::int64_t>(row, 0, rows_ - 1);
}

std::int64_t NearbyGrid::col_of(double lng) const {
  const auto col = static_cast<std::int64_t>(std::floor((lng + 180.0) / cell_deg_));
  return std::clamp<std::int64_t>(col, 0, cols_ - 1);
}

std::int64_t NearbyGrid::cell_of(double lat, double lng) const {
  if (!is_on_grid(lat, lng)) return kAside;
  return row_of(lat) * cols_ + col_of(lng);
}

std::vector<NearbyGrid::Point>& NearbyGrid::members(std::int64_t cell) {
  return cell == kAside ? aside_ : cells_[cell];
}

NearbyGrid::Point& NearbyGrid::point_of(const Item& item) {
  auto& list = members(item.cell);
  assert(item.slot < list.size() && list[item.slot].item == &item);
  return list[item.slot];
}

void NearbyGrid::add_to(Item& item, std::int64_t cell, Point point) {
  auto& list = members(cell);
  item.cell = cell;
  item.slot = static_cast<std::uint32_t>(list.size());
  point.item = &item;
  list.push_back(point);
}

NearbyGrid::Point NearbyGrid::remove_from_cell(Item& item) {
  auto& list = members(item.cell);
  const Point point = point_of(item);
  list[item.slot] = list.back();
  list[item.slot].item->slot = item.slot;
  list.pop_back();
  // Riders keep moving into new cells; empty ones are dropped so the table stays small.
  if (list.empty() && item.cell != kAside) cells_.erase(item.cell);
  item.cell = kUnregistered;
  return point;
}

void NearbyGrid::insert(Item& item, const RiderPresence* presence, std::uint64_t order, double lat, double lng) {
  add_to(item, cell_of(lat, lng), Point{geo_point(lat, lng), order, presence, &item});
  ++size_;
}

void NearbyGrid::move(Item& item, double lat, double lng) {
  const auto cell = cell_of(lat, lng);
  if (cell == item.cell) {
    point_of(item).at = geo_point(lat, lng);
    return;
  }
  Point point = remove_from_cell(item);
  point.at = geo_point(lat, lng);
  add_to(item, cell, point);
}

void NearbyGrid::erase(Item& item) {
  remove_from_cell(item);
  --size_;
}

bool NearbyGrid::within(double lat, double lng, double radius_km, std::vector<Hit>& out) const {
  out.clear();
  if (!std::isfinite(radius_km) || !(radius_km >= 0.0) || !is_on_grid(lat, lng)) return false;
  // The reach, an angle. A point within it differs by at most the reach in latitude, since
  // hav(distance) >= hav(dlat).
  const double reach = (radius_km + kMarginKm) / kEarthRadiusKm * (1.0 + kRelativeMargin);
  if (reach >= std::numbers::pi / 2.0) return false;
  const double reach_deg = reach * kDegPerRad;
  const double lat_lo = lat - reach_deg;
  const double lat_hi = lat + reach_deg;

  // And in longitude by at most dlng, where hav(dlng) * cos(lat) * cos(farthest latitude
  // of the band) <= hav(reach); once the band touches a pole, by anything. Beyond 90° of
  // longitude every column is taken: there asin grows steep and would amplify rounding.
  bool every_col = lat_lo <= -90.0 || lat_hi >= 90.0;
  double dlng_deg = 180.0;
  if (!every_col) {
    const double far_lat = to_radians(std::max(std::abs(lat_lo), std::abs(lat_hi)));
    const double ratio = haversine(reach) / (std::cos(to_radians(lat)) * std::cos(far_lat));
    if (!(ratio < 0.5)) {
      every_col = true;
    } else {
      dlng_deg = (2.0 * std::asin(std::sqrt(ratio)) * (1.0 + kRelativeMargin) + 1e-12 /* rad */) * kDegPerRad;
    }
  }

  // Column ranges, wrapped across the ±180° meridian (the two parts never meet: dlng < 90°).
  std::pair<std::int64_t, std::int64_t> spans[2];
  int span_count = 0;
  if (every_col) {
    spans[span_count++] = {0, cols_ - 1};
  } else {
    const double lo = lng - dlng_deg;
    const double hi = lng + dlng_deg;
    if (lo < -180.0) {
      spans[span_count++] = {col_of(lo + 360.0), cols_ - 1};
      spans[span_count++] = {0, col_of(hi)};
    } else if (hi > 180.0) {
      spans[span_count++] = {col_of(lo), cols_ - 1};
      spans[span_count++] = {0, col_of(hi - 360.0)};
    } else {
      spans[span_count++] = {col_of(lo), col_of(hi)};
    }
  }
  const std::int64_t row_lo = row_of(std::max(lat_lo, -90.0));
  const std::int64_t row_hi = row_of(std::min(lat_hi, 90.0));
  std::int64_t cell_count = 0;
  for (int s = 0; s < span_count; ++s) cell_count += spans[s].second - spans[s].first + 1;
  cell_count *= row_hi - row_lo + 1;
  // Looking up a cell costs about as much as testing a point.
  if (cell_count > static_cast<std::int64_t>(size_)) return false;

  const GeoPoint from = geo_point(lat, lng);
  const auto test = [&](const std::vector<Point>& points) {
    for (const auto& point : points) {
      if (haversine_km(from, point.at) <= radius_km) out.push_back({point.order, point.presence});
    }
  };
  for (std::int64_t row = row_lo; row <= row_hi; ++row) {
    for (int s = 0; s < span_count; ++s) {
      for (std::int64_t col = spans[s].first; col <= spans[s].second; ++col) {
        auto it = cells_.find(row * cols_ + col);
        if (it != cells_.end()) test(it->second);
      }
    }
  }
  test(aside_);
  std::sort(out.begin(), out.end(), [](const Hit& a, const Hit& b) { return a.order < b.order; });
  return true;
}

}  // namespace korvane::live
