#include "common/paths.hpp"
#include "common/rounding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvane {
namespace {

TEST(Paths, JoinDropsSingleDotComponents) {
  struct Case {
    std::string dir, sub, joined;
  };
  const std::vector<Case> cases = {
      {"./cloud_data", "strava", "cloud_data/strava"},
      {"cloud_data", "./strava/", "cloud_data/strava"},
      {"/srv//data/.", "rides", "/srv/data/rides"},
      {"../data", "x/../y", "../data/x/../y"},
      {".", "strava", "strava"},
      {"", "strava", "strava"},
      {"./", ".", "."},
      {"/", ".", "/"},
      {"data", "/abs/dir", "/abs/dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::join(c.dir, c.sub), c.joined) << c.dir << " + " << c.sub;
  EXPECT_EQ(paths::normalize("./a/./b//c/"), "a/b/c");
  EXPECT_EQ(paths::normalize(""), ".");
}

TEST(Rounding, TiesGoToEvenOnTheExactDouble) {
  struct Case {
    double x;
    int decimals;
    double expected;
  };
  const std::vector<Case> cases = {
      {2.675, 2, 2.67},   // stored below 2.675
      {0.125, 2, 0.12},   // an exact tie
      {0.375, 2, 0.38},   // an exact tie, odd neighbour below
      {1.005, 2, 1.0},    // stored below 1.005
      {0.15, 1, 0.1},     // stored below 0.15
      {0.25, 1, 0.2},     // an exact tie
      {-0.125, 2, -0.12}, {2.5, 0, 2.0},     {3.5, 0, 4.0},    {-2.5, 0, -2.0},
      {199.95, 1, 199.9},  // stored below
      {41.666666666666664, 1, 41.7}, {1e20 + 0.5, 1, 1e20}, {123.456, 0, 123.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rounding::to_decimals(c.x, c.decimals), c.expected) << c.x << " @" << c.decimals;
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(rounding::to_decimals(inf, 1), inf);
  EXPECT_TRUE(std::isnan(rounding::to_decimals(std::nan(""), 2)));
  EXPECT_TRUE(std::signbit(rounding::to_decimals(-0.04, 1)));
}

TEST(Rounding, HalfEvenIntegers) {
  struct Case {
    double x;
    double expected;
  };
  const std::vector<Case> cases = {{0.5, 0.0},  {1.5, 2.0},   {2.5, 2.0},     {3.5, 4.0},
                                   {-0.5, -0.0}, {-1.5, -2.0}, {2.4999999999999996, 2.0},
                                   {2.5000000000000004, 3.0},  {4503599627370497.0, 4503599627370497.0}};
  for (const auto& c : cases) EXPECT_EQ(rounding::half_even(c.x), c.expected) << c.x;
  EXPECT_EQ(rounding::to_int64(2.5), 2);
  EXPECT_EQ(rounding::to_int64(-7.5), -8);
  EXPECT_EQ(rounding::to_int64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(rounding::to_int64(9223372036854775808.0).has_value());
  EXPECT_FALSE(rounding::to_int64(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(rounding::to_int64(std::nan("")).has_value());
}

}  // namespace
}  // namespace korvane
