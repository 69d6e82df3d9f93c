// The great-circle distance of the nearby-riders query, and a latitude/longitude grid of the
// live presences that answers "which presences lie within this radius" by looking only at
// the cells the radius can reach instead of at every presence.
//
//  - Cells span `cell_km` of latitude (the nearby radius) and as many degrees of longitude;
//    a point belongs to the cell of its position. Each cell keeps its points' positions
//    (with their trigonometry worked out once per move) side by side, so a query reads few
//    cache lines and touches a presence only once it is within the radius.
//  - within() applies exactly haversine_km's test (the same operations on the same values,
//    so the same result bit for bit) to every point of the reached cells. The reach itself
//    carries a margin (1 mm plus a relative 1e-9) far above the rounding error of
//    haversine_km below a quarter of the globe, so no point the test accepts lies outside
//    it: near a pole the reach spans every longitude, across the ±180° meridian it wraps.
//  - Points outside -90..90 / -180..180, or not finite, are kept aside and tested by every
//    query. A query from such a position, with a radius that is not a finite number >= 0 or
//    reaches a quarter of the globe, or that would visit more cells than there are points,
//    answers "scan everything instead", which is never wrong.
//  - Items are owned by the caller and stay registered by address until erased.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace korvane::live {

struct RiderPresence;

// A position with the trigonometry haversine_km needs, worked out once.
struct GeoPoint {
  double lat_rad = 0.0;
  double lng_rad = 0.0;
  double cos_lat = 1.0;
};
GeoPoint geo_point(double lat, double lng);

// Great-circle distance in kilometres (mean Earth radius 6371.0 km).
double haversine_km(double lat1, double lng1, double lat2, double lng2);
double haversine_km(const GeoPoint& from, const GeoPoint& to);  // the same value, bit for bit

class NearbyGrid {
 public:
  // One registered point; the caller embeds it in its own record and keeps it at one address.
  struct Item {
    std::int64_t cell = kUnregistered;
    std::uint32_t slot = 0;  // position in its cell's list
  };
  // A point within the radius: the caller's order key and its presence.
  struct Hit {
    std::uint64_t order;
    const RiderPresence* presence;
  };

  explicit NearbyGrid(double cell_km);

  void insert(Item& item, const RiderPresence* presence, std::uint64_t order, double lat, double lng);
  void move(Item& item, double lat, double lng);  // item must be registered
  void erase(Item& item);                         // item must be registered
  std::size_t size() const { return size_; }

  // False when the caller should scan every point instead. True: `out` (cleared first)
  // holds, sorted by order, every point whose haversine_km distance from (lat, lng) is at
  // most radius_km.
  bool within(double lat, double lng, double radius_km, std::vector<Hit>& out) const;

 private:
  static constexpr std::int64_t kUnregistered = -2;
  static constexpr std::int64_t kAside = -1;

  struct Point {
    GeoPoint at;
    std::uint64_t order;
    const RiderPresence* presence;
    Item* item;
  };

  std::int64_t row_of(double lat) const;
  std::int64_t col_of(double lng) const;
  std::int64_t cell_of(double lat, double lng) const;
  std::vector<Point>& members(std::int64_t cell);
  Point& point_of(const Item& item);
  void add_to(Item& item, std::int64_t cell, Point point);
  Point remove_from_cell(Item& item);

  double cell_deg_;
  std::int64_t rows_;
  std::int64_t cols_;
  std::unordered_map<std::int64_t, std::vector<Point>> cells_;
  std::vector<Point> aside_;
  std::size_t size_ = 0;
};

}  // namespace korvane::live
