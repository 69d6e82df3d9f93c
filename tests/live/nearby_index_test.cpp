// The nearby grid against the plain scan: on many random worlds (poles, the antimeridian,
// identical positions, positions off the globe, riders moving, leaving and coming back),
// every query must give exactly the riders and the order that a scan of the riders map
// with the same inclusive haversine test gives. And the nearby answer's text, now written
// from a cached entry per rider, must stay the JSON writer's text.
#include "live/nearby_answer.hpp"
#include "live/protocol.hpp"
#include "live/nearby_index.hpp"
#include "live/rider_presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace korvane::live {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Position {
  double lat;
  double lng;
};

// Positions where a grid goes wrong if it is going to: the poles, both sides of the
// ±180° meridian, cell borders, exact repeats, and values off the globe.
class PositionSource {
 public:
  explicit PositionSource(std::uint64_t seed) : rng_(seed) {}

  Position next(const std::vector<Position>& taken) {
    switch (pick(12)) {
      case 0: return {uniform(-90, 90), uniform(-180, 180)};
      case 1: return {pick_of({90.0, -90.0, 89.9999, -89.99999, 89.98}), uniform(-180, 180)};
      case 2: return {uniform(-60, 60), pick_of({180.0, -180.0, 179.9999, -179.99995, 179.99})};
      case 3: return {pick_of({90.0, -90.0}), pick_of({180.0, -180.0, 0.0})};
      case 4:
        if (!taken.empty()) return taken[pick(taken.size())];
        return {0.0, 0.0};
      case 5:
        if (!taken.empty()) {  // a few metres to a few kilometres from a taken position
          const auto& p = taken[pick(taken.size())];
          return clamp({p.lat + uniform(-0.03, 0.03), p.lng + uniform(-0.03, 0.03)});
        }
        return {0.0, 0.0};
      case 6: return {pick_of({95.0, -100.0, kNaN, kInf, -kInf, 45.0}), pick_of({200.0, -181.0, kNaN, kInf, 10.0})};
      case 7: return {centre().lat + uniform(-0.02, 0.02), centre().lng + uniform(-0.02, 0.02)};
      case 8: return {uniform(89.5, 90.0), uniform(-180, 180)};
      case 9: return {uniform(-15, -14), pick(2) ? uniform(179.9, 180.0) : uniform(-180.0, -179.9)};
      default: return clamp({centre().lat + uniform(-1, 1), centre().lng + uniform(-1, 1)});
    }
  }

  double radius() {
    switch (pick(10)) {
      case 0: return pick_of({0.0, -0.0, 1e-12, 1e-6});
      case 1: return pick_of({-1.0, kNaN, kInf, -kInf});
      case 2: return pick_of({10007.0, 15000.0, 20015.1, 25000.0});
      case 3: return uniform(0, 10000);
      case 4: return uniform(0, 300);
      default: return pick_of({2.0, 0.5, 2.1, 5.0, 30.0}) * uniform(0.5, 1.5);
    }
  }

  double cell_km() { return pick_of({2.0, 0.05, 0.5, 5.0, 120.0, 1000.0, 3000.0, 0.0, -1.0, kNaN}); }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  double pick_of(std::initializer_list<double> values) { return values.begin()[pick(values.size())]; }
  void new_centre() { centre_ = {uniform(-88, 88), uniform(-179, 179)}; }

 private:
  static Position clamp(Position p) {
    return {std::clamp(p.lat, -90.0, 90.0), p.lng > 180.0 ? p.lng - 360.0 : (p.lng < -180.0 ? p.lng + 360.0 : p.lng)};
  }
  const Position& centre() const { return centre_; }

  std::mt19937_64 rng_;
  Position centre_{46.5, 6.6};
};

// The query as the riders map described it before it had a grid.
std::vector<const RiderPresence*> plain_scan(const RidersMap& riders, const Position& q, double radius_km,
                                             const std::function<bool(const RiderPresence&)>& keep) {
  std::vector<const RiderPresence*> out;
  for (const auto& p : riders.in_order()) {
    if (keep(*p) && haversine_km(q.lat, q.lng, p->lat, p->lng) <= radius_km) out.push_back(p.get());
  }
  return out;
}

std::string describe(const std::vector<const RiderPresence*>& list) {
  std::string text;
  for (const auto* p : list) text += p->ride_id + " ";
  return text;
}

TEST(NearbyIndex, GivesExactlyThePlainScanOnRandomWorlds) {
  PositionSource source(20240501);
  const std::vector<std::string> states = {"riding", "coasting", "finished", "dropped"};
  int grid_answers = 0;
  int queries = 0;
  for (int world = 0; world < 160; ++world) {
    source.new_centre();
    const double cell_km = source.cell_km();
    RidersMap riders(cell_km);
    NearbyGrid grid(cell_km);  // a grid on its own, to check within() directly
    std::vector<std::unique_ptr<NearbyGrid::Item>> grid_items;
    std::vector<std::unique_ptr<RiderPresence>> grid_tags;  // identities of the grid's points
    std::vector<Position> grid_positions;
    std::vector<Position> taken;
    std::vector<PresencePtr> stale;  // replaced or removed presences
    int next_ride = 0;
    const int operations = 40 + static_cast<int>(source.pick(260));

    for (int op = 0; op < operations; ++op) {
      const auto live = riders.snapshot();
      const auto kind = live.empty() ? 0 : source.pick(10);
      if (kind <= 4) {  // a new ride
        auto p = std::make_shared<RiderPresence>();
        p->ride_id = "ride-" + std::to_string(next_ride++);
        p->rider_id = "user-" + std::to_string(source.pick(40));
        p->state = states[source.pick(states.size())];
        const auto pos = source.next(taken);
        p->lat = pos.lat;
        p->lng = pos.lng;
        taken.push_back(pos);
        riders.add(p);
        grid_items.push_back(std::make_unique<NearbyGrid::Item>());
        grid_tags.push_back(std::make_unique<RiderPresence>());
        grid.insert(*grid_items.back(), grid_tags.back().get(), grid_items.size() - 1, pos.lat, pos.lng);
        grid_positions.push_back(pos);
      } else if (kind <= 7) {  // a snapshot moves a rider, or a stale copy (which must not count)
        const auto pos = source.next(taken);
        taken.push_back(pos);
        if (!stale.empty() && source.pick(5) == 0) {
          riders.move(*stale[source.pick(stale.size())], pos.lat, pos.lng);
        } else {
          riders.move(*live[source.pick(live.size())], pos.lat, pos.lng);
        }
        const auto g = source.pick(grid_items.size());
        grid.move(*grid_items[g], pos.lat, pos.lng);
        grid_positions[g] = pos;
      } else if (kind == 8) {  // a ride ends; sometimes it comes back (a failed deletion)
        const auto& victim = live[source.pick(live.size())];
        stale.push_back(riders.erase(victim->ride_id));
        if (source.pick(3) == 0) riders.add(stale.back());
      } else {  // the same ride id replaced in place by another presence
        const auto& old = live[source.pick(live.size())];
        auto replacement = std::make_shared<RiderPresence>(*old);
        const auto pos = source.next(taken);
        replacement->lat = pos.lat;
        replacement->lng = pos.lng;
        stale.push_back(old);
        riders.add(replacement);
      }
    }
    // Also take some grid items out again, so erase is part of the direct check.
    for (std::size_t i = 0; i < grid_items.size(); i += 3) {
      grid.erase(*grid_items[i]);
      grid_positions[i] = {kNaN, kNaN};
    }

    const auto live = riders.snapshot();
    for (int q = 0; q < 60; ++q) {
      Position at = source.next(taken);
      if (!live.empty() && source.pick(2) == 0) {
        const auto& p = live[source.pick(live.size())];
        at = {p->lat, p->lng};
      }
      double radius = source.radius();
      if (!live.empty() && source.pick(4) == 0) {  // exactly on the boundary, or just inside it
        const auto& p = live[source.pick(live.size())];
        radius = haversine_km(at.lat, at.lng, p->lat, p->lng);
        if (source.pick(2) == 0) radius = std::nextafter(radius, -kInf);
      }
      const std::string skip_user = "user-" + std::to_string(source.pick(40));
      const auto keep = [&](const RiderPresence& p) {
        return p.rider_id != skip_user && p.state != "dropped";
      };

      std::vector<const RiderPresence*> indexed;
      riders.nearby(at.lat, at.lng, radius, keep, [&](const RiderPresence& p) { indexed.push_back(&p); });
      const auto expected = plain_scan(riders, at, radius, keep);
      ASSERT_EQ(describe(indexed), describe(expected))
          << "world " << world << " cell_km " << cell_km << " query " << at.lat << "," << at.lng << " radius "
          << radius;
      ++queries;

      std::vector<NearbyGrid::Hit> hits;
      if (grid.within(at.lat, at.lng, radius, hits)) {
        ++grid_answers;
        std::vector<std::uint64_t> expected_orders;
        for (std::size_t i = 0; i < grid_items.size(); ++i) {
          const auto& pos = grid_positions[i];
          if (std::isnan(pos.lat) && std::isnan(pos.lng)) continue;  // erased
          if (haversine_km(at.lat, at.lng, pos.lat, pos.lng) <= radius) expected_orders.push_back(i);
        }
        std::vector<std::uint64_t> orders;
        for (const auto& hit : hits) {
          orders.push_back(hit.order);
          ASSERT_EQ(hit.presence, grid_tags[hit.order].get());
        }
        ASSERT_EQ(orders, expected_orders) << "world " << world << " from " << at.lat << "," << at.lng << " radius "
                                           << radius << " cell_km " << cell_km;
      }
    }
  }
  // The worlds must exercise the grid itself, not only the scan it falls back to.
  EXPECT_GT(grid_answers, queries / 8);
}

// The distance as the service first computed it, term by term.
double reference_haversine_km(double lat1, double lng1, double lat2, double lng2) {
  const auto rad = [](double degrees) { return degrees * std::numbers::pi / 180.0; };
  const double p1 = rad(lat1);
  const double p2 = rad(lat2);
  const double s1 = std::sin((p2 - p1) / 2.0);
  const double s2 = std::sin((rad(lng2) - rad(lng1)) / 2.0);
  const double a = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
  return 6371.0 * 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
}

TEST(NearbyIndex, PrecomputedTrigonometryGivesTheSameDistanceBitForBit) {
  PositionSource source(77);
  std::vector<Position> taken;
  for (int i = 0; i < 20000; ++i) {
    const auto a = source.next(taken);
    const auto b = source.next(taken);
    taken.push_back(a);
    const double expected = reference_haversine_km(a.lat, a.lng, b.lat, b.lng);
    for (const double got : {haversine_km(a.lat, a.lng, b.lat, b.lng),
                             haversine_km(geo_point(a.lat, a.lng), geo_point(b.lat, b.lng))}) {
      if (std::isnan(expected)) {
        ASSERT_TRUE(std::isnan(got));
      } else {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected))
            << a.lat << "," << a.lng << " to " << b.lat << "," << b.lng;
      }
    }
  }
}

TEST(NearbyIndex, ReachWrapsAcrossTheAntimeridianAndSpansThePoles) {
  struct Case {
    Position rider;
    Position query;
    double radius_km;
    bool listed;
  };
  const Case cases[] = {
      {{-16.85, 179.999}, {-16.85, -179.999}, 2.0, true},   // 0.21 km apart across 180°
      {{-16.85, 180.0}, {-16.85, -180.0}, 1e-9, true},      // the same place, both spellings
      {{89.9999, 0.0}, {89.9999, 180.0}, 2.0, true},        // 22 m apart over the pole
      {{-90.0, 45.0}, {-90.0, -135.0}, 1e-9, true},         // the pole itself
      {{46.5, 6.6}, {46.5, 6.6}, 0.0, true},                // identical positions, radius 0
      {{46.5, 6.6}, {46.5 + 1.9999 / 111.19492664455873, 6.6}, 2.0, true},
      {{46.5, 6.6}, {46.5 + 2.0001 / 111.19492664455873, 6.6}, 2.0, false},
      {{95.0, 6.6}, {85.0, 6.6}, 1200.0, true},             // off the globe: the formula decides
      {{95.0, 6.6}, {85.0, 6.6}, 1000.0, false},
      {{95.0, 6.6}, {95.0, 6.6}, 0.0, true},
      {{kNaN, 6.6}, {46.5, 6.6}, 20000.0, false},
  };
  for (const auto& c : cases) {
    RidersMap riders(2.0);
    for (int i = 0; i < 50; ++i) {  // enough riders elsewhere for the grid to be used
      auto other = std::make_shared<RiderPresence>();
      other->ride_id = "far-" + std::to_string(i);
      other->lat = -40.0 + i * 0.1;
      other->lng = 100.0;
      riders.add(other);
    }
    auto p = std::make_shared<RiderPresence>();
    p->ride_id = "target";
    p->lat = c.rider.lat;
    p->lng = c.rider.lng;
    riders.add(p);
    std::vector<std::string> found;
    riders.nearby(c.query.lat, c.query.lng, c.radius_km, [](const RiderPresence&) { return true; },
                  [&](const RiderPresence& q) { found.push_back(q.ride_id); });
    const bool listed = std::find(found.begin(), found.end(), "target") != found.end();
    EXPECT_EQ(listed, c.listed) << c.rider.lat << "," << c.rider.lng << " from " << c.query.lat << ","
                                << c.query.lng;
    EXPECT_EQ(listed, haversine_km(c.query.lat, c.query.lng, p->lat, p->lng) <= c.radius_km);
  }
}

TEST(NearbyIndex, AnswerEntryTextIsTheWritersTextAndFollowsEveryChange) {
  auto p = std::make_shared<RiderPresence>();
  p->ride_id = "3f2b8c1e-0000-4000-8000-000000000001";
  p->rider_id = "9a1d0c2b-0000-4000-8000-000000000002";
  p->name = "Guest Rider";
  p->route_id = "route-1";
  p->state = "riding";
  // The oracle: the rider object builder with the answer's members, written by the writer.
  const auto writer_text = [](const RiderPresence& presence) {
    using M = RiderMember;
    return json_text::ws(rider_json(presence, {M::Id, M::RiderId, M::RideId, M::Name, M::RouteId, M::Lat, M::Lng,
                                               M::Bearing, M::SpeedMps, M::Power, M::DistanceM, M::GradePct,
                                               M::State}));
  };
  const auto expect_writer_text = [&](const std::string& step) {
    EXPECT_EQ(nearby_rider_text(*p), writer_text(*p)) << step;
  };
  expect_writer_text("initial");
  expect_writer_text("cached");
  double RiderPresence::*numbers[] = {&RiderPresence::lat,   &RiderPresence::lng,
                                      &RiderPresence::bearing, &RiderPresence::v_mps,
                                      &RiderPresence::power_smoothed, &RiderPresence::distance_m,
                                      &RiderPresence::grade_pct};
  const double values[] = {45.0, -0.0, 0.0, 1e-5, 0.0001, 1e16, 123456.789, 0.1 + 0.2, kNaN, kInf, -kInf, -3.5e-7};
  for (auto field : numbers) {
    for (double value : values) {
      (*p).*field = value;
      expect_writer_text("number " + std::to_string(value));
    }
  }
  std::string RiderPresence::*texts[] = {&RiderPresence::ride_id, &RiderPresence::rider_id, &RiderPresence::name,
                                         &RiderPresence::route_id, &RiderPresence::state};
  const std::string strings[] = {"Zoë \"the\" Climber\\", "tab\there\n", "\x01\x1f control", "日本語 ライダー", "",
                                 "coasting"};
  for (auto field : texts) {
    for (const auto& value : strings) {
      (*p).*field = value;
      // The state is compared; the identity texts announce their changes.
      if (field != &RiderPresence::state) p->identity_changed();
      expect_writer_text("text " + value);
    }
  }
}

}  // namespace
}  // namespace korvane::live
