/*
 * Checks build_tcx and the tcx helpers in two ways: whole generated documents are compared with
 * golden text, and single rules are probed on their own. Those rules cover number rounding, lap
 * averages, timestamp normalisation, and the fallbacks for start time, total time and distance.
 * Most cases pass the fixed kNow, so output does not depend on the clock; one test instead
 * brackets a real clock read. The schema tests write each document to a temporary file and run
 * xmllint on it through posix_spawnp, then compare the schema errors it prints with the expected
 * ones. They need xmllint on PATH and the schema directory that schema_dir finds.
 */
#include "rides/tcx_export.hpp"
#include "support/file_text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

// Samples and rides are written with designated initializers; the members left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvane {
namespace {

using namespace std::chrono;
using Samples = std::vector<RideSample>;

// Non-finite inputs for the rules that drop a child element or fall back to another source;
// -Infinity is written as -kInf at the point of use.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a UTC time point from civil fields through chrono's calendar types, with microsecond
// precision, so utc(2030, 1, 2, 3, 4, 5, 678901) is 03:04:05.678901 on that day.
UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// The clock value for every fallback to now; its microseconds are dropped in output, so a ride
// with no start and no samples gets 2030-01-02T03:04:05Z.
const UtcTime kNow = utc(2030, 1, 2, 3, 4, 5, 678901);

// Samples of three rides, each with a golden document below.
Samples powered_samples() {
  // Expected lap values: kPoweredRide has no duration, so TotalTimeSeconds is the last t_ms, 2500
  // / 1000 = 2.5. The deltas sum to 0 + 5.25 + 4.0 = 9.25, written 9.2 by ties to even. Heart
  // rates 142 and 143 average 142.5, which rounds to 142; the third sample has no rate and is
  // skipped.
  return {
      {.t_ms = 0, .wall_ts = "2024-05-01T14:05:03.250000+00:00", .lat = 45.1234567, .lng = 6.7654321,
       .elevation_m = 812.35, .distance_m = 100.0, .speed_mps = 8.3333, .power_smoothed = 180.4,
       .cadence = 90.0, .hr = 142.0},
      // At 0/0 (no position), no altitude, power 0 (no extensions).
      {.t_ms = 1000, .wall_ts = "2024-05-01T14:05:04.250000+00:00", .distance_m = 105.25, .speed_mps = 7.5,
       .power_smoothed = 0.0, .cadence = 91.0, .hr = 143.0, .distance_delta_m = 5.25},
      // Latitude 0 with longitude 12.5 has a position; behind the first sample's distance.
      {.t_ms = 2500, .wall_ts = "2024-05-01T14:05:05+00:00", .lat = 0.0, .lng = 12.5, .elevation_m = -3.25,
       .distance_m = 98.0, .speed_mps = 7.0625, .power_smoothed = 181.5, .distance_delta_m = 4.0},
  };
}

constexpr std::string_view kPoweredDocument =
    R"(<?xml version='1.0' encoding='utf-8'?>
<TrainingCenterDatabase xmlns="http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2" xmlns:AE="http://www.garmin.com/xmlschemas/ActivityExtension/v2" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2 http://www.garmin.com/xmlschemas/TrainingCenterDatabasev2.xsd">
  <Activities>
    <Activity Sport="Biking">
      <Id>2024-05-01T14:05:03Z</Id>
      <Lap StartTime="2024-05-01T14:05:03Z">
        <TotalTimeSeconds>2.5</TotalTimeSeconds>
        <DistanceMeters>9.2</DistanceMeters>
        <Calories>0</Calories>
        <AverageHeartRateBpm>
          <Value>142</Value>
        </AverageHeartRateBpm>
        <Intensity>Active</Intensity>
        <Cadence>90</Cadence>
        <TriggerMethod>Manual</TriggerMethod>
        <Track>
          <Trackpoint>
            <Time>2024-05-01T14:05:03.250000Z</Time>
            <Position>
              <LatitudeDegrees>45.1234567</LatitudeDegrees>
              <LongitudeDegrees>6.7654321</LongitudeDegrees>
            </Position>
            <AltitudeMeters>812.4</AltitudeMeters>
            <DistanceMeters>0.0</DistanceMeters>
            <HeartRateBpm>
              <Value>142</Value>
            </HeartRateBpm>
            <Cadence>90</Cadence>
            <Extensions>
              <AE:TPX>
                <AE:Watts>180</AE:Watts>
                <AE:Speed>8.333</AE:Speed>
              </AE:TPX>
            </Extensions>
          </Trackpoint>
          <Trackpoint>
            <Time>2024-05-01T14:05:04.250000Z</Time>
            <DistanceMeters>5.2</DistanceMeters>
            <HeartRateBpm>
              <Value>143</Value>
            </HeartRateBpm>
            <Cadence>91</Cadence>
          </Trackpoint>
          <Trackpoint>
            <Time>2024-05-01T14:05:05Z</Time>
            <Position>
              <LatitudeDegrees>0.0000000</LatitudeDegrees>
              <LongitudeDegrees>12.5000000</LongitudeDegrees>
            </Position>
            <AltitudeMeters>-3.2</AltitudeMeters>
            <DistanceMeters>0.0</DistanceMeters>
            <Extensions>
              <AE:TPX>
                <AE:Watts>182</AE:Watts>
                <AE:Speed>7.062</AE:Speed>
              </AE:TPX>
            </Extensions>
          </Trackpoint>
        </Track>
      </Lap>
      <Creator xsi:type="Device_t">
        <Name>Korvane</Name>
        <UnitId>0</UnitId>
        <ProductID>0</ProductID>
      </Creator>
    </Activity>
  </Activities>
</TrainingCenterDatabase>)";

// No sample here has positive power: the values are none, 0 and -5 watts. So no track point gets
// Extensions, no AE:Speed is written, and the root element has no AE namespace; any positive
// power, even 0.4, would add one.
Samples unpowered_samples() {
  return {
      {.t_ms = 0, .wall_ts = "2024-05-01T14:05:03.123456+00:00", .lat = 51.5, .lng = -0.1275, .distance_m = 10.0,
       .speed_mps = 5.0, .power_smoothed = std::nullopt, .cadence = 0.0, .hr = 0.0},
      {.t_ms = 1000, .wall_ts = "2024-05-01T14:05:04Z", .lat = 51.5000001, .lng = -0.1274, .elevation_m = 11.05,
       .distance_m = 15.5, .speed_mps = 5.0, .power_smoothed = 0.0, .hr = 0.0},
      {.t_ms = 2000, .wall_ts = "2024-05-01T14:05:05+00:00", .lat = 51.5, .lng = -0.1273, .distance_m = 30.0,
       .speed_mps = 5.0, .power_smoothed = -5.0, .cadence = 85.0, .hr = 150.0},
  };
}

// The ride's 3600 s duration and its 1234.56 m distance are used because every delta is zero.
// Heart rates 0, 0 and 150 average 50. Cadence is averaged over the two samples that have it, 0
// and 85, so 42.5 rounds to 42. With no started_at, Id and StartTime keep the first sample's
// microseconds.
constexpr std::string_view kUnpoweredDocument =
    R"(<?xml version='1.0' encoding='utf-8'?>
<TrainingCenterDatabase xmlns="http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2 http://www.garmin.com/xmlschemas/TrainingCenterDatabasev2.xsd">
  <Activities>
    <Activity Sport="Biking">
      <Id>2024-05-01T14:05:03.123456Z</Id>
      <Lap StartTime="2024-05-01T14:05:03.123456Z">
        <TotalTimeSeconds>3600.0</TotalTimeSeconds>
        <DistanceMeters>1234.6</DistanceMeters>
        <Calories>0</Calories>
        <AverageHeartRateBpm>
          <Value>50</Value>
        </AverageHeartRateBpm>
        <Intensity>Active</Intensity>
        <Cadence>42</Cadence>
        <TriggerMethod>Manual</TriggerMethod>
        <Track>
          <Trackpoint>
            <Time>2024-05-01T14:05:03.123456Z</Time>
            <Position>
              <LatitudeDegrees>51.5000000</LatitudeDegrees>
              <LongitudeDegrees>-0.1275000</LongitudeDegrees>
            </Position>
            <DistanceMeters>0.0</DistanceMeters>
            <HeartRateBpm>
              <Value>0</Value>
            </HeartRateBpm>
            <Cadence>0</Cadence>
          </Trackpoint>
          <Trackpoint>
            <Time>2024-05-01T14:05:04Z</Time>
            <Position>
              <LatitudeDegrees>51.5000001</LatitudeDegrees>
              <LongitudeDegrees>-0.1274000</LongitudeDegrees>
            </Position>
            <AltitudeMeters>11.1</AltitudeMeters>
            <DistanceMeters>5.5</DistanceMeters>
            <HeartRateBpm>
              <Value>0</Value>
            </HeartRateBpm>
          </Trackpoint>
          <Trackpoint>
            <Time>2024-05-01T14:05:05Z</Time>
            <Position>
              <LatitudeDegrees>51.5000000</LatitudeDegrees>
              <LongitudeDegrees>-0.1273000</LongitudeDegrees>
            </Position>
            <DistanceMeters>20.0</DistanceMeters>
            <HeartRateBpm>
              <Value>150</Value>
            </HeartRateBpm>
            <Cadence>85</Cadence>
          </Trackpoint>
        </Track>
      </Lap>
      <Creator xsi:type="Device_t">
        <Name>Korvane</Name>
        <UnitId>0</UnitId>
        <ProductID>0</ProductID>
      </Creator>
    </Activity>
  </Activities>
</TrainingCenterDatabase>)";

// A ride with no samples: the start is kNow, TotalTimeSeconds is the ride's 61.25 written as 61.2,
// there are no averages, and Track is self-closed.
constexpr std::string_view kEmptyDocument =
    R"(<?xml version='1.0' encoding='utf-8'?>
<TrainingCenterDatabase xmlns="http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2 http://www.garmin.com/xmlschemas/TrainingCenterDatabasev2.xsd">
  <Activities>
    <Activity Sport="Biking">
      <Id>2030-01-02T03:04:05Z</Id>
      <Lap StartTime="2030-01-02T03:04:05Z">
        <TotalTimeSeconds>61.2</TotalTimeSeconds>
        <DistanceMeters>0.0</DistanceMeters>
        <Calories>0</Calories>
        <Intensity>Active</Intensity>
        <TriggerMethod>Manual</TriggerMethod>
        <Track />
      </Lap>
      <Creator xsi:type="Device_t">
        <Name>Korvane</Name>
        <UnitId>0</UnitId>
        <ProductID>0</ProductID>
      </Creator>
    </Activity>
  </Activities>
</TrainingCenterDatabase>)";

// Every non-finite value a log line can carry (NaN, Infinity, -Infinity).
Samples non_finite_samples() {
  // Each sample drops a different child: the first has a NaN latitude and distance, the second an
  // infinite longitude and a NaN speed, and the third infinite power.
  return {
      {.t_ms = 0, .wall_ts = "2024-05-01T14:05:03+00:00", .lat = kNaN, .lng = 12.5, .elevation_m = kNaN,
       .distance_m = kNaN, .speed_mps = 8.0, .power_smoothed = kNaN, .cadence = kInf, .hr = kNaN,
       .distance_delta_m = kNaN},
      {.t_ms = 1500, .wall_ts = "2024-05-01T14:05:04.500000+00:00", .lat = 45.0, .lng = kInf, .elevation_m = kInf,
       .distance_m = 50.0, .speed_mps = kNaN, .power_smoothed = 200.0, .cadence = -kInf, .hr = 120.0,
       .distance_delta_m = 3.0},
      {.t_ms = 3000, .wall_ts = "2024-05-01T14:05:06+00:00", .lat = 45.0, .lng = 6.0, .elevation_m = 100.0,
       .distance_m = 60.0, .speed_mps = 9.5, .power_smoothed = kInf, .cadence = 80.0, .hr = -kInf,
       .distance_delta_m = kInf},
  };
}

// The NaN duration falls back to 3000 / 1000 = 3.0, and the infinite ride distance falls back to
// the finite deltas, which sum to 3.0. The averages use only 120 bpm and 80 rpm. The NaN first
// distance serves as a 0 baseline, so the later points show 50.0 and 60.0. The second point writes
// Watts without Speed, and the third has no Extensions because its power is infinite.
constexpr std::string_view kNonFiniteDocument =
    R"(<?xml version='1.0' encoding='utf-8'?>
<TrainingCenterDatabase xmlns="http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2" xmlns:AE="http://www.garmin.com/xmlschemas/ActivityExtension/v2" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2 http://www.garmin.com/xmlschemas/TrainingCenterDatabasev2.xsd">
  <Activities>
    <Activity Sport="Biking">
      <Id>2024-05-01T14:05:03Z</Id>
      <Lap StartTime="2024-05-01T14:05:03Z">
        <TotalTimeSeconds>3.0</TotalTimeSeconds>
        <DistanceMeters>3.0</DistanceMeters>
        <Calories>0</Calories>
        <AverageHeartRateBpm>
          <Value>120</Value>
        </AverageHeartRateBpm>
        <Intensity>Active</Intensity>
        <Cadence>80</Cadence>
        <TriggerMethod>Manual</TriggerMethod>
        <Track>
          <Trackpoint>
            <Time>2024-05-01T14:05:03Z</Time>
            <DistanceMeters>0.0</DistanceMeters>
          </Trackpoint>
          <Trackpoint>
            <Time>2024-05-01T14:05:04.500000Z</Time>
            <DistanceMeters>50.0</DistanceMeters>
            <HeartRateBpm>
              <Value>120</Value>
            </HeartRateBpm>
            <Extensions>
              <AE:TPX>
                <AE:Watts>200</AE:Watts>
              </AE:TPX>
            </Extensions>
          </Trackpoint>
          <Trackpoint>
            <Time>2024-05-01T14:05:06Z</Time>
            <Position>
              <LatitudeDegrees>45.0000000</LatitudeDegrees>
              <LongitudeDegrees>6.0000000</LongitudeDegrees>
            </Position>
            <AltitudeMeters>100.0</AltitudeMeters>
            <DistanceMeters>60.0</DistanceMeters>
            <Cadence>80</Cadence>
          </Trackpoint>
        </Track>
      </Lap>
      <Creator xsi:type="Device_t">
        <Name>Korvane</Name>
        <UnitId>0</UnitId>
        <ProductID>0</ProductID>
      </Creator>
    </Activity>
  </Activities>
</TrainingCenterDatabase>)";

// The start has 250000 microseconds, yet Id and StartTime show whole seconds only.
const TcxRide kPoweredRide{.started_at = utc(2024, 5, 1, 14, 5, 3, 250000)};
// With no start, the Id comes from the first sample's wall_ts.
const TcxRide kUnpoweredRide{.duration_s = 3600.0, .distance_m = 1234.56};
// Only the duration is set; this ride is paired with an empty sample list.
const TcxRide kEmptyRide{.duration_s = 61.25};
// A stored start without offset is UTC; the non-finite totals fall back.
const TcxRide kNonFiniteRide{.started_at = utc(2024, 5, 1, 14, 5, 3), .duration_s = kNaN, .distance_m = kInf};

TEST(TcxExport, GoldenDocuments) {
  EXPECT_EQ(build_tcx(kPoweredRide, powered_samples(), kNow), kPoweredDocument);
  EXPECT_EQ(build_tcx(kUnpoweredRide, unpowered_samples(), kNow), kUnpoweredDocument);
  // An empty sample list still produces a full document.
  EXPECT_EQ(build_tcx(kEmptyRide, {}, kNow), kEmptyDocument);
  EXPECT_EQ(build_tcx(kNonFiniteRide, non_finite_samples(), kNow), kNonFiniteDocument);
}

// Read from a source in passes, with a bound: the same document, or a refusal once the
// document passes the bound.
TEST(TcxExport, FromASampleSourceWithABound) {
  const auto samples = powered_samples();
  std::size_t count = 0;
  // The bound equals the golden document's size and is accepted, so a document exactly at the
  // bound passes; count receives the number of samples read from the source.
  EXPECT_EQ(build_tcx(kPoweredRide, samples_of(samples), kNow, kPoweredDocument.size(), &count), kPoweredDocument);
  EXPECT_EQ(count, samples.size());
  // Half the size throws TcxTooLargeError instead of returning a shortened document.
  EXPECT_THROW(build_tcx(kPoweredRide, samples_of(samples), kNow, kPoweredDocument.size() / 2), TcxTooLargeError);
  // An empty source sets count to 0, replacing the value from the call before.
  EXPECT_EQ(build_tcx(kEmptyRide, samples_of({}), kNow, 1 << 20, &count), kEmptyDocument);
  EXPECT_EQ(count, 0u);
}

TEST(TcxExport, WithoutStartOrSamplesTheStartIsNow) {
  // build_tcx gets no clock here, so the test reads the clock before and after and accepts an Id
  // that matches either read, which covers a second boundary passed between them.
  const std::string before = tcx::ride_start_ts(TcxRide{}, {}, iso_time::now());
  const std::string document = build_tcx(TcxRide{}, {});
  const std::string after = tcx::ride_start_ts(TcxRide{}, {}, iso_time::now());
  EXPECT_TRUE(document.find("<Id>" + before + "</Id>") != std::string::npos ||
              document.find("<Id>" + after + "</Id>") != std::string::npos)
      << before << "\n" << document;
  // When the ride has a start, the default clock plays no part, and the golden document matches.
  EXPECT_EQ(build_tcx(kPoweredRide, powered_samples()), kPoweredDocument);
}

TEST(TcxExport, Numbers) {
  // Integers: nearest, ties to even; fixed decimals: correctly rounded from the double.
  struct Case {
    const char* name;
    RideSample sample;
    std::vector<std::string> parts;
  };
  // Ties in watts go to even: 180.5 gives 180 and 181.5 gives 182. Huge values must print every
  // integer digit.
  const std::vector<Case> cases = {
      {"watts tie down, speed tie to even",
       {.wall_ts = "t", .speed_mps = 0.0625, .power_smoothed = 180.5},
       {"<AE:Watts>180</AE:Watts>", "<AE:Speed>0.062</AE:Speed>"}},
      {"watts tie up, speed just above a tie (2.0005 is stored a little higher)",
       {.wall_ts = "t", .speed_mps = 2.0005, .power_smoothed = 181.5},
       {"<AE:Watts>182</AE:Watts>", "<AE:Speed>2.001</AE:Speed>"}},
      {"tiny power is still power",
       {.wall_ts = "t", .speed_mps = 1e-9, .power_smoothed = 0.4},
       {"<AE:Watts>0</AE:Watts>", "<AE:Speed>0.000</AE:Speed>"}},
      {"heart rate and cadence round half to even, -0.4 is 0",
       {.wall_ts = "t", .cadence = -0.4, .hr = 2.5},
       {"<HeartRateBpm>\n              <Value>2</Value>", "<Cadence>0</Cadence>"}},
      {"a huge value is written in full, never cast",
       {.wall_ts = "t", .hr = 1e20},
       {"<Value>100000000000000000000</Value>"}},
      {"a coordinate rounding to zero keeps its sign; 179.99999995 is stored lower",
       {.wall_ts = "t", .lat = -1e-9, .lng = 179.99999995},
       {"<LatitudeDegrees>-0.0000000</LatitudeDegrees>", "<LongitudeDegrees>179.9999999</LongitudeDegrees>"}},
      {"altitude 0.05 is below the tie", {.wall_ts = "t", .elevation_m = 0.05}, {"<AltitudeMeters>0.1</AltitudeMeters>"}},
      {"altitude 0.25 is an exact tie", {.wall_ts = "t", .elevation_m = 0.25}, {"<AltitudeMeters>0.2</AltitudeMeters>"}},
  };
  for (const Case& c : cases) {
    // Each document has a single track point that carries every field its sample sets, so each
    // expected part is searched for anywhere in the text.
    const std::string document = build_tcx(TcxRide{}, Samples{c.sample}, kNow);
    for (const std::string& part : c.parts) {
      EXPECT_NE(document.find(part), std::string::npos) << c.name << ": " << part << "\n" << document;
    }
  }
}

// Lap averages skip missing and non-finite rates and round the mean half to even: 143.5 gives 144,
// and 100 with 110 gives 105 while NaN and none are skipped. When no rate is usable, the element
// is left out.
TEST(TcxExport, LapAveragesArePlainMeansOfPresentValues) {
  struct Case {
    std::vector<std::optional<double>> hr;
    const char* expected;  // nullptr: no AverageHeartRateBpm
  };
  const std::vector<Case> cases = {
      {{0.0, 0.0, 150.0}, "50"},
      {{142.0, 143.0}, "142"},
      {{143.0, 144.0}, "144"},
      {{std::nullopt, 100.0, kNaN, 110.0}, "105"},
      {{std::nullopt, kNaN, kInf}, nullptr},
      {{0.0}, "0"},
      // A sum past the largest double still has a mean.
      {{1.5e308, 1.5e308}, "150000000000000001646859544416068312610738464515967769505216024354736378107367237305744993467742033348591874504581758773417385425614710132492460513797219069046907496754399540778546234549382838565007576699247501767640346439319417766442136793680061187184175955257676622657937704339811809909462328573145334677504"},
  };
  for (const Case& c : cases) {
    Samples samples;
    for (const auto& hr : c.hr) samples.push_back({.wall_ts = "t", .hr = hr});
    const std::string document = build_tcx(TcxRide{}, samples, kNow);
    // The search includes the lap's newline and indentation as laid out in the golden documents,
    // so a layout change fails the assertion rather than the value check.
    const auto at = document.find("<AverageHeartRateBpm>\n          <Value>");
    if (c.expected == nullptr) {
      EXPECT_EQ(at, std::string::npos) << document;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << document;
    const auto value = at + std::strlen("<AverageHeartRateBpm>\n          <Value>");
    // The value text runs up to the next '<'.
    EXPECT_EQ(document.substr(value, document.find('<', value) - value), c.expected);
  }
}

TEST(TcxExport, NormaliseTs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-01T14:05:03.123456+00:00", "2024-05-01T14:05:03.123456Z"},
      {"2024-05-01T14:05:03+00:00", "2024-05-01T14:05:03Z"},
      {"2024-05-01T14:05:03Z", "2024-05-01T14:05:03Z"},      // unchanged
      {"2024-05-01T14:05:03 Z", "2024-05-01T14:05:03 Z"},    // ends in Z: unchanged
      {"2024-05-01T14:05:03", "2024-05-01T14:05:03Z"},
      {"2024-05-01T14:05:03+02:00", "2024-05-01T14:05:03Z"},  // the offset is cut, not applied
      {"2024-05-01T14:05:03 \t+00:00", "2024-05-01T14:05:03Z"},
      {"2024-05-01T14:05:03Z ", "2024-05-01T14:05:03ZZ"},     // white space after the Z
      {"2024-05-01T14:05:03-05:00", "2024-05-01T14:05:03-05:00Z"},
      {"2024-05-01T+1+2", "2024-05-01T+1Z"},                  // from the last "+"
      {"+2024-05-01", "+2024-05-01Z"},                        // a "+" in the first ten characters stays
      {"2024-05-0+1", "2024-05-0+1Z"},
      {"2024-05-01+", "2024-05-01Z"},                         // the eleventh character
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9+1", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9+1Z"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9+1", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9Z"},
      {"2024-05-01T14:05:03\u3000", "2024-05-01T14:05:03Z"},  // Unicode white space
      {"", "Z"},
      {"   ", "Z"},
  };
  // normalise_ts returns the input unchanged when its last character is Z. Otherwise it cuts from
  // the last '+' at character index 10 or later, counting characters, not bytes: nine é keep the
  // '+', and ten cut it. It then trims trailing white space, including U+3000, and appends Z. A
  // '-' offset is kept. The Z check runs before trimming, which is why a trailing "Z " becomes
  // "ZZ".
  for (const auto& [in, out] : cases) EXPECT_EQ(tcx::normalise_ts(in), out) << in;
}

// The start is started_at truncated to whole seconds, else the first sample's wall_ts normalised
// with its fraction kept, else now without a fraction. The same text must appear in both Id and
// Lap StartTime.
TEST(TcxExport, StartTimestampFallbacks) {
  const Samples samples = {{.wall_ts = "2024-05-01T14:05:03.123456+00:00"}, {.wall_ts = "2024-05-01T15:00:00+00:00"}};
  struct Case {
    const char* name;
    TcxRide ride;
    Samples samples;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"started_at, whole second", {.started_at = utc(2024, 5, 1, 14, 5, 3)}, samples, "2024-05-01T14:05:03Z"},
      {"started_at, fraction dropped", {.started_at = utc(2024, 5, 1, 14, 5, 3, 999999)}, samples, "2024-05-01T14:05:03Z"},
      {"started_at without samples", {.started_at = utc(1999, 12, 31, 23, 59, 59, 1)}, {}, "1999-12-31T23:59:59Z"},
      {"first sample, fraction kept", {}, samples, "2024-05-01T14:05:03.123456Z"},
      {"first sample already in Z", {}, {{.wall_ts = "2024-05-01T14:05:03Z"}}, "2024-05-01T14:05:03Z"},
      {"now", {}, {}, "2030-01-02T03:04:05Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tcx::ride_start_ts(c.ride, c.samples, kNow), c.expected) << c.name;
    const std::string document = build_tcx(c.ride, c.samples, kNow);
    EXPECT_NE(document.find(std::string("<Id>") + c.expected + "</Id>"), std::string::npos) << c.name;
    EXPECT_NE(document.find(std::string("<Lap StartTime=\"") + c.expected + "\">"), std::string::npos) << c.name;
  }
}

TEST(TcxExport, TotalTimeFallbacks) {
  // The second sample's 61250 ms makes the fallback 61.25 s.
  const Samples samples = {{.t_ms = 0, .wall_ts = "t"}, {.t_ms = 61250, .wall_ts = "t"}};
  struct Case {
    const char* name;
    double duration_s;
    Samples samples;
    double expected;
    const char* text;
  };
  // ride_total_time_s takes any finite non-zero duration, negative included, else the last
  // sample's t_ms / 1000, else 0.
  const std::vector<Case> cases = {
      {"duration", 3725.25, samples, 3725.25, "3725.2"},
      {"negative duration is non-zero", -1.0, samples, -1.0, "-1.0"},
      {"last t_ms / 1000", 0.0, samples, 61.25, "61.2"},
      {"NaN duration", kNaN, samples, 61.25, "61.2"},
      {"infinite duration", kInf, samples, 61.25, "61.2"},
      {"no samples", 0.0, {}, 0.0, "0.0"},
      {"one sample at 0 ms", 0.0, {{.wall_ts = "t"}}, 0.0, "0.0"},
  };
  for (const Case& c : cases) {
    const TcxRide ride{.duration_s = c.duration_s};
    EXPECT_EQ(tcx::ride_total_time_s(ride, c.samples), c.expected) << c.name;
    // 61.25 is an exact tie and is written 61.2, the even neighbour.
    EXPECT_NE(build_tcx(ride, c.samples, kNow).find(std::string("<TotalTimeSeconds>") + c.text + "<"), std::string::npos)
        << c.name;
  }
}

TEST(TcxExport, DistanceFallbacks) {
  // Builds a sample from only a cumulative distance and a per-sample delta.
  const auto at = [](double distance_m, double delta) {
    return RideSample{.wall_ts = "t", .distance_m = distance_m, .distance_delta_m = delta};
  };
  struct Case {
    const char* name;
    double ride_distance_m;
    Samples samples;
    double expected;
    const char* text;
  };
  // ride_distance_m takes the sum of finite positive deltas when that sum is positive and finite.
  // Otherwise it takes the ride's finite non-zero distance. Failing both, it takes last minus
  // first distance_m, reading non-finite positions as 0; a negative or overflowing span gives 0.
  // For example, 130.25 - 100 = 30.25, written 30.2, and the middle 50 is ignored.
  const std::vector<Case> cases = {
      {"sum of deltas", 500.0, {at(0, 0), at(10, 10.25), at(25, 15.0)}, 25.25, "25.2"},
      {"negative deltas count as 0", 500.0, {at(0, 2.0), at(10, -7.0), at(25, 3.0)}, 5.0, "5.0"},
      {"non-finite deltas count as 0", 500.0, {at(0, kNaN), at(10, kInf), at(25, 1.5)}, 1.5, "1.5"},
      {"no ridden distance: the ride's", 500.0, {at(0, 0), at(10, -1.0)}, 500.0, "500.0"},
      {"no samples: the ride's", 42.0, {}, 42.0, "42.0"},
      {"nothing at all", 0.0, {}, 0.0, "0.0"},
      {"last minus first position", 0.0, {at(100, 0), at(50, 0), at(130.25, 0)}, 30.25, "30.2"},
      {"moved backwards: 0", 0.0, {at(100, 0), at(90, 0)}, 0.0, "0.0"},
      {"one sample: 0", 0.0, {at(100, 0)}, 0.0, "0.0"},
      {"non-finite ride distance falls back", kNaN, {at(10, 0), at(20, 0)}, 10.0, "10.0"},
      {"non-finite positions count as 0", 0.0, {at(kNaN, 0), at(20, 0)}, 20.0, "20.0"},
      {"overflowing span is 0", 0.0, {at(-1.5e308, 0), at(1.5e308, 0)}, 0.0, "0.0"},
      {"overflowing deltas fall back", 7.0, {at(0, 1.5e308), at(0, 1.5e308)}, 7.0, "7.0"},
  };
  for (const Case& c : cases) {
    const TcxRide ride{.distance_m = c.ride_distance_m};
    EXPECT_EQ(tcx::ride_distance_m(ride, c.samples), c.expected) << c.name;
    // Every case has a zero duration and zero t_ms, so the lap's TotalTimeSeconds is 0.0.
    // Including it ties the search to the lap's DistanceMeters, not a track point's.
    const std::string lap_distance = std::string("<TotalTimeSeconds>0.0</TotalTimeSeconds>\n        <DistanceMeters>") +
                                     c.text + "</DistanceMeters>";
    EXPECT_NE(build_tcx(ride, c.samples, kNow).find(lap_distance), std::string::npos) << c.name;
  }
}

TEST(TcxExport, TrackPointDistanceIsFromTheFirstSampleAndNeverNegative) {
  const Samples samples = {{.wall_ts = "t", .distance_m = 1000.0},
                           {.wall_ts = "t", .distance_m = 1012.34},
                           {.wall_ts = "t", .distance_m = 990.0},
                           {.wall_ts = "t", .distance_m = -kInf},
                           {.wall_ts = "t", .distance_m = 1.5e308}};
  const std::string document = build_tcx(TcxRide{}, samples, kNow);
  std::vector<std::string> distances;
  // Starting after <Track> skips the lap's DistanceMeters, so only track point values are
  // collected, in order.
  for (auto at = document.find("<DistanceMeters>", document.find("<Track>")); at != std::string::npos;
       at = document.find("<DistanceMeters>", at + 1)) {
    const auto value = at + std::strlen("<DistanceMeters>");
    distances.push_back(document.substr(value, document.find('<', value) - value));
  }
  // 1.5e308 minus the 1000 baseline is the same double, written as its full decimal expansion with
  // one fixed decimal.
  const std::string huge = "150000000000000001646859544416068312610738464515967769505216024354736378107367237305744993467742033348591874504581758773417385425614710132492460513797219069046907496754399540778546234549382838565007576699247501767640346439319417766442136793680061187184175955257676622657937704339811809909462328573145334677504.0";
  // 1012.34 - 1000 is written 12.3. 990.0 and -Infinity fall below the baseline and are written
  // 0.0.
  EXPECT_EQ(distances, (std::vector<std::string>{"0.0", "12.3", "0.0", "0.0", huge}));
}

TEST(TcxExport, TextIsEscapedAndAlwaysWellFormed) {
  const Samples samples = {{.wall_ts = "2024-05-01T14:05:03<&>\"'\x01\t\xff"}};
  const std::string document = build_tcx(TcxRide{}, samples, kNow);
  // Element text escapes <, & and >, but leaves the quote and apostrophe as they are. The control
  // byte 0x01 and the byte 0xff are each replaced by the same three-byte sequence, and the tab is
  // kept.
  EXPECT_NE(document.find("<Time>2024-05-01T14:05:03&lt;&amp;&gt;\"'\xEF\xBF\xBD\t\xEF\xBF\xBDZ</Time>"), std::string::npos)
      << document;
  // Attribute text also escapes the double quote and writes the tab as a character reference; the
  // apostrophe stays, because the attribute is delimited by double quotes.
  EXPECT_NE(document.find("<Lap StartTime=\"2024-05-01T14:05:03&lt;&amp;&gt;&quot;'\xEF\xBF\xBD&#09;\xEF\xBF\xBDZ\">"),
            std::string::npos)
      << document;
}

// Schema validation with xmllint (Debian libxml2-utils, installed by scripts/setup) against
// the published Garmin schema in tests/data/tcx. --nonet keeps xmllint from fetching
// anything, such as the schema location the document names.

std::filesystem::path schema_dir() {
  // ctest sets the backend directory to the source tree; a binary run by hand finds the
  // tree by walking up from its own location.
  if (const char* dir = std::getenv("KORVANE_CLOUD_BACKEND_DIR"); dir != nullptr && *dir != '\0') {
    // An empty variable is treated as unset.
    return std::filesystem::path(dir) / "tests" / "data" / "tcx";
  }
  // Passing error keeps read_symlink from throwing. On failure it returns an empty path, the loop
  // body never runs, and the result stays empty.
  std::error_code error;
  // /proc/self/exe names the running binary on Linux; each step moves up to the parent directory
  // until the schema file is found.
  for (auto dir = std::filesystem::read_symlink("/proc/self/exe", error).parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "tests" / "data" / "tcx" / "TrainingCenterDatabasev2.xsd")) {
      return dir / "tests" / "data" / "tcx";
    }
    // Stops at the root, whose parent_path is the root itself and would otherwise repeat forever.
    if (dir == dir.root_path()) break;
  }
  // An empty path tells the caller the schema was not found.
  return {};
}

// started is true only when xmllint exited normally, so status means something only then; output
// is read whenever the spawn succeeded.
struct XmllintRun {
  bool started = false;
  std::string failure;  // why xmllint could not run
  int status = -1;      // exit status
  std::string output;   // standard output and standard error
};

// Runs xmllint with `arguments` (without the program name) and the document as its last
// argument, read from a temporary file.
XmllintRun run_xmllint(std::vector<std::string> arguments, std::string_view document) {
  XmllintRun run;
  const auto dir = std::filesystem::temp_directory_path();
  // The process id and a steady clock tick keep the temporary names apart between concurrent test
  // processes and between calls in one process.
  const auto stem = "tcx_export_test_" + std::to_string(::getpid()) + "_" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto document_path = dir / (stem + ".tcx");
  const auto output_path = dir / (stem + ".out");
  // The document bytes are written as they are, including the invalid bytes and control characters
  // of the escape tests.
  std::ofstream(document_path, std::ios::binary) << document;
  arguments.insert(arguments.begin(), "xmllint");
  arguments.push_back(document_path.string());
  std::vector<char*> argv;
  // argv points into the strings of arguments, so arguments must stay alive and unchanged until
  // posix_spawnp returns.
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output is opened on the output file, then standard error is duplicated
  // onto it. The order matters, because the duplicate copies the descriptor opened just before.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawnp searches PATH for xmllint and returns an error number instead of setting errno;
  // ENOENT means the program was not found.
  const int spawned = posix_spawnp(&pid, "xmllint", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.failure = spawned == ENOENT
                      ? "xmllint is not installed (Debian package libxml2-utils; scripts/setup installs it)"
                      : std::string("xmllint could not be started: ") + std::strerror(spawned);
  } else {
    int wait_status = 0;
    // A signal or a failed wait leaves started false, so the caller reports run.failure instead of
    // judging the status.
    if (::waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
      run.started = true;
      run.status = WEXITSTATUS(wait_status);
    } else {
      run.failure = "xmllint did not exit normally";
    }
    // Output is read even after an abnormal exit, so the caller's failure message can show it.
    run.output = read_file_text(output_path);
  }
  // Both temporary files are removed on every path, including a failed spawn.
  std::filesystem::remove(document_path);
  std::filesystem::remove(output_path);
  return run;
}

// The schema errors xmllint reports ("<element>: Schemas validity error : <message>"), one
// per entry, without the file and line in front.
std::vector<std::string> schema_errors(const std::string& output) {
  // Keeps only lines with both ": element " and "Schemas validity error". Each entry starts after
  // the ": ", so it begins with "element" and drops the file and line prefix.
  std::vector<std::string> errors;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(": element ");
    if (at != std::string::npos && line.find("Schemas validity error") != std::string::npos) {
      errors.push_back(line.substr(at + 2));
    }
  }
  return errors;
}

// The namespace in braces, as xmllint prints qualified element names in its messages.
const std::string kTcd = "{http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2}";
// The published `Device_t` requires a `Version`, which this document leaves out.
const std::string kCreatorWithoutVersion = "element Creator: Schemas validity error : Element '" + kTcd +
                                           "Creator': Missing child element(s). Expected is ( " + kTcd + "Version ).";

TEST(TcxExportSchema, DocumentsMatchThePublishedSchema) {
  const auto dir = schema_dir();
  // A missing schema directory fails the test instead of letting it pass without checking.
  ASSERT_FALSE(dir.empty()) << "tests/data/tcx not found; set KORVANE_CLOUD_BACKEND_DIR to the source tree";
  const std::string schema = (dir / "TrainingCenterDatabasev2.xsd").string();
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> expected_errors;
  };
  const std::vector<Case> cases = {
      {"with power", build_tcx(kPoweredRide, powered_samples(), kNow), {kCreatorWithoutVersion}},
      {"non-finite values", build_tcx(kNonFiniteRide, non_finite_samples(), kNow), {kCreatorWithoutVersion}},
      // Without power, and with heart rates in the schema's range (1 to 255).
      {"without power",
       build_tcx(kUnpoweredRide,
                 Samples{{.wall_ts = "2024-05-01T14:05:03.123456+00:00", .lat = -89.5, .lng = -179.5, .hr = 60.0},
                         {.wall_ts = "2024-05-01T14:05:04+00:00", .lat = 90.0, .lng = 179.25, .elevation_m = -12.0,
                          .distance_m = 7.5, .cadence = 254.0, .hr = 254.6}},
                 kNow),
       {kCreatorWithoutVersion}},
      // An upload never sends this one: the published `Track_t` needs a track point.
      {"no samples",
       build_tcx(kEmptyRide, {}, kNow),
       {"element Track: Schemas validity error : Element '" + kTcd + "Track': Missing child element(s). Expected is ( " +
            kTcd + "Trackpoint ).",
        kCreatorWithoutVersion}},
  };
  for (const Case& c : cases) {
    // --noout stops xmllint from echoing the document, so output holds only diagnostics; --schema
    // points at the local copy of the schema.
    const XmllintRun run = run_xmllint({"--nonet", "--noout", "--schema", schema}, c.document);
    ASSERT_TRUE(run.started) << run.failure;
    // 0: valid; 3: not valid. Anything else (such as 5, a schema that does not compile) is
    // not a verdict on the document.
    ASSERT_TRUE(run.status == 0 || run.status == 3) << c.name << ": exit " << run.status << "\n" << run.output;
    // Both the exact error list and the exit status are compared, so an extra error fails the
    // test, and so does a pass where errors are expected.
    EXPECT_EQ(schema_errors(run.output), c.expected_errors) << c.name << "\n" << run.output;
    EXPECT_EQ(run.status, c.expected_errors.empty() ? 0 : 3) << c.name;
  }
}

// The timestamp has control bytes 0x01 and 0x1f, carriage return and line feed, the byte 0xff, and
// a final 0xc3 with nothing after it. All of them must be escaped or replaced, so that xmllint,
// run without a schema, finds the document well formed and prints nothing.
TEST(TcxExportSchema, EscapedTextKeepsTheDocumentWellFormed) {
  const Samples samples = {{.wall_ts = "2024-05-01T14:05:03<&>\"'\x01\x1f\t\r\n\xff\xc3"}};
  const XmllintRun run = run_xmllint({"--nonet", "--noout"}, build_tcx(TcxRide{}, samples, kNow));
  ASSERT_TRUE(run.started) << run.failure;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
}

}  // namespace
}  // namespace korvane
