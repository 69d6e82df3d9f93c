// The rider directory's pieces without a server: shared names, whole-number figures, join
// links, the order of live riders, and the rider object.
#include "live/rider_directory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane::live {
namespace {

// shared_name keeps the first word plus the initial of the last word and a dot, so "Blue Sky
// Rider" becomes "Blue R.". A single word stays whole, and an empty or all-white-space name
// becomes "Rider". White space includes control separators and Unicode spaces, and runs of it
// count as one gap. The initial is the whole first character, two to four bytes long.
TEST(RiderDirectory, SharedNameIsTheFirstWordAndTheInitialOfTheLast) {
  const struct {
    std::string name;
    std::string shared;
  } cases[] = {
      {"Blue Sky Rider", "Blue R."},
      {"Solo", "Solo"},
      {"", "Rider"},
      {" \t\n ", "Rider"},
      {"  Anna   Maria  ", "Anna M."},
      {"Ann\tBo", "Ann B."},
      {"Ann\x1f" "Bo", "Ann B."},                              // information separator
      {"Ann\xc2\xa0" "Bo", "Ann B."},                          // U+00A0 no-break space
      {"Ann\xe2\x80\x83" "Bo", "Ann B."},                      // U+2003 em space
      {"\xe3\x80\x80" "Ann\xe3\x80\x80" "Bo\xe3\x80\x80", "Ann B."},  // U+3000 ideographic space
      {"\xc3\x89mile \xc3\x85ngstr\xc3\xb6m", "\xc3\x89mile \xc3\x85."},  // Émile Ångström -> Émile Å.
      {"Zo\xc3\xab \xe6\x9d\x8e\xe6\x98\x8e", "Zo\xc3\xab \xe6\x9d\x8e."},  // a three-byte initial
      {"Al \xf0\x9f\x9a\xb4x", "Al \xf0\x9f\x9a\xb4."},                     // a four-byte initial
      {"Ann\xe2\x80\x8b" "Bo", "Ann\xe2\x80\x8b" "Bo"},         // U+200B is not white space
  };
  // The input name labels any failure.
  for (const auto& c : cases) EXPECT_EQ(shared_name(c.name), c.shared) << c.name;
}

TEST(RiderDirectory, FiguresRoundToWholeNumbersTiesToEven) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Json value;
    std::int64_t whole;
  } cases[] = {
      {99.5, 100}, {98.5, 98},  {12.4, 12}, {12.6, 13},  {0.5, 0},     {1.5, 2},    {2.5, 2},
      {-0.5, 0},   {-1.5, -2},  {-2.6, -3}, {7, 7},      {1000.0, 1000}, {0.49999999999999994, 0},
      {std::nan(""), 0},        {inf, 0},   {-inf, 0},   {nullptr, 0}, {"12", 0},   {true, 0},
  };
  for (const auto& c : cases) {
    const Json figure = directory_figure(c.value);
    // Every result inside the 64-bit range must be a JSON integer, never a double such as 100.0.
    EXPECT_TRUE(figure.is_number_integer()) << c.value.dump();
    EXPECT_EQ(figure.get<std::int64_t>(), c.whole) << c.value.dump();
  }
  // Beyond the 64-bit range the figure stays the (whole) double.
  EXPECT_EQ(directory_figure(1e20), Json(1e20));
}

// join_link form-encodes the route id byte by byte. Letters, digits and - _ . ~ stay as they are,
// a space becomes '+', and every other byte becomes uppercase %XX: '+' gives %2B, '%' gives %25,
// and é's two bytes give %C3%A9.
TEST(RiderDirectory, JoinLinksFormEncodeTheRouteId) {
  const struct {
    std::string route_id;
    std::string link;
  } cases[] = {
      {"route-1", "/api/riders/join?route_id=route-1"},
      {"a_b.c-d~e", "/api/riders/join?route_id=a_b.c-d~e"},
      {"a b/c?d&e=f", "/api/riders/join?route_id=a+b%2Fc%3Fd%26e%3Df"},
      {"caf\xc3\xa9+%", "/api/riders/join?route_id=caf%C3%A9%2B%25"},
      {"", "/api/riders/join?route_id="},
  };
  for (const auto& c : cases) EXPECT_EQ(join_link(c.route_id), c.link) << c.route_id;
}

// Sets only the sort fields. The tag goes into rider_id so the resulting order can be read back.
LiveRiderEntry live_rider(const std::string& route_name, const std::string& name, const std::string& tag) {
  return LiveRiderEntry{.rider_id = tag, .name = name, .route_name = route_name};
}

std::vector<std::string> tags(const std::vector<LiveRiderEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.rider_id);
  return out;
}

// The sort key is the lower-cased route, then the lower-cased name, and the sort is stable. Routes
// "a" and "A" merge into one group holding 2 (zed), 3 (Amy) and 4 (ZED). Amy comes first, and 2
// stays before 4 as in the input, giving 3, 2, 4. Route "b" follows with 5 (amy) before 1 (Zed).
TEST(RiderDirectory, LiveRidersSortByLowerCasedRouteThenNameKeepingTies) {
  std::vector<LiveRiderEntry> entries = {live_rider("b", "Zed", "1"), live_rider("A", "zed", "2"),
                                         live_rider("a", "Amy", "3"), live_rider("A", "ZED", "4"),
                                         live_rider("b", "amy", "5")};
  sort_live_riders(entries);
  EXPECT_EQ(tags(entries), (std::vector<std::string>{"3", "2", "4", "5", "1"}));

  // Lower-casing is Unicode's, and keys compare by code point: "élan" sorts after
  // "éclair" ('l' > 'c') although "É" and "é" differ, and after "zed" (U+00E9 > 'z').
  entries = {live_rider("r", "\xc3\x89lan", "1"), live_rider("r", "\xc3\xa9" "clair", "2"), live_rider("r", "zed", "3")};
  sort_live_riders(entries);
  EXPECT_EQ(tags(entries), (std::vector<std::string>{"3", "2", "1"}));
}

// directory_entry shows the shared name and rounds every figure: 85.5 gives 86 and 12.4 gives 12.
// progress_distance_m repeats distance_m. rider_id is not written out. The join link encodes the
// spaces of the route id as '+'. The expected text also fixes the member order.
TEST(RiderDirectory, EntryShowsSharedNameRoundedFiguresAndJoinLink) {
  const LiveRiderEntry live{.rider_id = "user-1",
                            .name = "Blue Sky Rider",
                            .ride_id = "ride-1",
                            .route_id = "col du x",
                            .route_name = "Col",
                            .route_total_distance_m = 1000.0,
                            .route_total_elevation_m = 85.5,
                            .distance_m = 995.0,
                            .elevation_gain_m = 12.4,
                            .progress_percent = 99.5,
                            .state = "riding"};
  EXPECT_EQ(json_text::http(directory_entry(live)),
            R"({"name":"Blue R.","route_id":"col du x","ride_id":"ride-1","route_name":"Col",)"
            R"("route_total_distance_m":1000,"route_total_elevation_m":86,"distance_m":995,"elevation_gain_m":12,)"
            R"("progress_distance_m":995,"progress_percent":100,"state":"riding",)"
            R"("join_link":"/api/riders/join?route_id=col+du+x"})");

  // active_riders is the number of entries passed in, and connected_users is passed through
  // unchanged, so the same entry twice counts as 2.
  const Json directory = rider_directory({live, live}, 5);
  EXPECT_EQ(directory["active_riders"], 2);
  EXPECT_EQ(directory["connected_users"], 5);
  EXPECT_EQ(directory["riders"].size(), 2u);
  // An empty list still writes both counts and an empty riders array.
  EXPECT_EQ(json_text::http(rider_directory({}, 2)), R"({"active_riders":0,"connected_users":2,"riders":[]})");
}

// The speed key comes from v_mps, and power comes from power_smoothed (250), not power_raw (300).
TEST(RiderDirectory, RiderObjectTakesSpeedAndSmoothedPower) {
  RiderPresence p;
  p.rider_id = "user-1";
  p.name = "Ann";
  p.route_id = "route-1";
  p.ride_id = "ride-1";
  p.distance_m = 12.5;
  p.lat = 45.0;
  p.lng = 7.25;
  p.bearing = 90.0;
  p.v_mps = 8.5;
  p.power_raw = 300.0;
  p.power_smoothed = 250.0;
  p.grade_pct = -1.5;
  p.state = "riding";
  // json_text::http writes whole doubles with ".0" (45.0, 90.0), unlike the rounded integer
  // figures of the directory entry.
  EXPECT_EQ(json_text::http(rider_object(p)),
            R"({"rider_id":"user-1","name":"Ann","route_id":"route-1","ride_id":"ride-1","distance_m":12.5,)"
            R"("lat":45.0,"lng":7.25,"bearing":90.0,"speed_mps":8.5,"power":250.0,"grade_pct":-1.5,"state":"riding"})");
}

}  // namespace
}  // namespace korvane::live
