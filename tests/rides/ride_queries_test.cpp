/*
 * Tests the ride queries: listing and fetching a user's rides with their summaries, turning a
 * record into a JSON object, deciding whether and where a ride can be resumed, building the resume
 * link, reading a ride's samples as JSON or as streamed text, and checking and clearing a ride for
 * reset. Each test writes rows through the fixture's add, writes sample logs into store_, and
 * reads back through a fresh session from database_. The fixture adds one route on construction,
 * so every ride made by ride() points at an existing route unless a test changes route_id.
 */
#include "rides/ride_queries.hpp"

#include "common/json_text.hpp"
#include "rides/ride_db_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

// Records and samples are written with designated initializers; the members left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvane {
namespace {

using db::testing::run_async;
using testing::utc;

// NaN marks a measurement that is not a number; the tests expect it to be written as null in
// sample objects and to block a resume.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Collects member names in the order items() yields them, so a test can check the order members
// are written in and not only their values.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Every member except distance and time is fixed, so a test can see which members an output keeps
// and which it drops.
RideSample sample_at(double distance_m, std::int64_t t_ms = 0) {
  return RideSample{.t_ms = t_ms, .wall_ts = "2024-05-01T10:00:00+00:00", .lat = 45.0, .lng = 6.0,
                    .elevation_m = 100.0, .distance_m = distance_m, .speed_mps = 8.0, .grade_pct = 1.0,
                    .power_raw = 210.0, .power_smoothed = 200.0, .cadence = 90.0, .hr = 140.0,
                    .distance_delta_m = 1.0, .seq = 1, .operation_id = "op", .distance_ridden_m = 5.0,
                    .elevation_gain_m = 2.0};
}

class RideQueriesTest : public testing::RideDbTest {
 protected:
  // The 1000 m total is the length that resume decisions compare a ride's position against; the
  // name and both totals reappear as the route_ members of ride objects.
  RideQueriesTest() {
    route_ = db::Route{.name = "Col du Test", .total_distance_m = 1000.0, .total_elevation_m = 80.5};
    add(route_);
  }

  // The statistics columns get distinct values, 1.5 to 5.5, so an output shows whether a value
  // came from the ride row or from a summary row.
  db::Ride ride(std::string user_id, std::string status, UtcTime started) {
    return db::Ride{.user_id = std::move(user_id), .route_id = route_.id, .name = "Morning",
                    .status = std::move(status), .started_at = started, .distance_m = 1.5,
                    .duration_s = 2.5, .elevation_gain_m = 3.5, .avg_power_w = 4.5, .avg_speed_mps = 5.5};
  }

  // Each helper opens its own session, so a read sees everything the test has added so far.
  std::vector<RideRecord> list(const std::string& user_id) {
    auto db = database_.session();
    return fetch_rides_with_summaries(db, store_, user_id);
  }
  std::optional<RideRecord> one(const std::string& ride_id, const std::string& user_id) {
    auto db = database_.session();
    return fetch_ride_with_summary(db, store_, ride_id, user_id);
  }

  db::Route route_;
};

TEST_F(RideQueriesTest, TheRideObjectHasItsMembersInOrderWithoutASummaryRow) {
  auto r = ride("u1", "active", utc(2024, 5, 1, 7, 8, 9));
  r.strava_activity_id = "12345678901234567";
  r.uploaded_at = utc(2024, 5, 2, 1, 2, 3, 450000);
  add(r);
  // The second sample's distance, 42.25, is the value expected as last_route_distance_m.
  store_.append(r.id, std::vector<RideSample>{sample_at(10.0), sample_at(42.25, 1000)});

  const auto record = one(r.id, "u1");
  ASSERT_TRUE(record);
  const Json object = ride_to_dict(*record);
  EXPECT_EQ(keys(object),
            (std::vector<std::string>{"id", "user_id", "route_id", "name", "status", "started_at", "ended_at",
                                      "distance_m", "duration_s", "moving_time_s", "elevation_gain_m", "avg_power_w",
                                      "max_power_w", "np_w", "avg_speed_mps", "max_speed_mps", "avg_hr", "max_hr",
                                      "calories", "strava_activity_id", "uploaded_at", "route_name",
                                      "route_total_distance_m", "route_total_elevation_m", "last_route_distance_m",
                                      "resume_start_distance_m", "can_resume", "resume_link", "end_reason"}));
  // Without a summary row, statistics the ride row lacks come out null. Timestamps carry no offset
  // and show microseconds only when they are non-zero: 07:08:09 has no fraction, 450000 µs prints
  // as .450000. can_resume is false because the ride is still active.
  const Json expected = {{"id", r.id},
                         {"user_id", "u1"},
                         {"route_id", route_.id},
                         {"name", "Morning"},
                         {"status", "active"},
                         {"started_at", "2024-05-01T07:08:09"},
                         {"ended_at", nullptr},
                         {"distance_m", 1.5},
                         {"duration_s", 2.5},
                         {"moving_time_s", nullptr},
                         {"elevation_gain_m", 3.5},
                         {"avg_power_w", 4.5},
                         {"max_power_w", nullptr},
                         {"np_w", nullptr},
                         {"avg_speed_mps", 5.5},
                         {"max_speed_mps", nullptr},
                         {"avg_hr", nullptr},
                         {"max_hr", nullptr},
                         {"calories", nullptr},
                         {"strava_activity_id", "12345678901234567"},
                         {"uploaded_at", "2024-05-02T01:02:03.450000"},
                         {"route_name", "Col du Test"},
                         {"route_total_distance_m", 1000.0},
                         {"route_total_elevation_m", 80.5},
                         {"last_route_distance_m", 42.25},
                         {"resume_start_distance_m", nullptr},
                         {"can_resume", false},
                         {"resume_link", nullptr},
                         {"end_reason", nullptr}};
  EXPECT_EQ(object, expected) << object.dump(1);
}

TEST_F(RideQueriesTest, ASummaryRowWinsWhateverItsValues) {
  // A back-fill placeholder: every statistic at its default, yet the ride's columns are not
  // used as fallbacks.
  auto placeholder = ride("u1", "ended", utc(2024, 5, 1, 7, 0, 0));
  // The placeholder starts an hour earlier, so in the newest-first list it sits at index 1.
  auto full = ride("u1", "ended", utc(2024, 5, 1, 8, 0, 0));
  add(placeholder, full);
  db::RideSummary empty_row{.ride_id = placeholder.id, .end_reason = "backfill_nodata"};
  db::RideSummary stats{.ride_id = full.id, .distance_ridden_m = 900.0, .moving_time_s = 100.0,
                        .total_time_s = 120.0, .avg_speed_mps = 7.5, .max_speed_mps = 12.0, .avg_power_w = 180.0,
                        .max_power_w = 400.0, .np_w = 190.0, .avg_hr = 140.0, .max_hr = 170.0, .calories = 321,
                        .elevation_gain_m = 55.0, .end_reason = "user_button"};
  add(empty_row, stats);

  const auto rides = list("u1");
  ASSERT_EQ(rides.size(), 2u);
  const Json a = ride_to_dict(rides[1]);
  ASSERT_EQ(a["id"], placeholder.id);
  // The placeholder's statistics come out as the summary defaults, 0.0 or null, never as the
  // ride's 1.5 to 5.5.
  for (const auto* member : {"distance_m", "duration_s", "moving_time_s", "elevation_gain_m", "avg_speed_mps",
                             "max_speed_mps"}) {
    EXPECT_EQ(a[member], 0.0) << member;
  }
  for (const auto* member : {"avg_power_w", "max_power_w", "np_w", "avg_hr", "max_hr", "calories"}) {
    EXPECT_TRUE(a[member].is_null()) << member;
  }
  EXPECT_EQ(a["end_reason"], "backfill_nodata");

  const Json b = ride_to_dict(rides[0]);
  // duration_s is taken from total_time_s (120), not from moving_time_s (100), and distance_m from
  // distance_ridden_m.
  const Json expected = {{"distance_m", 900.0},     {"duration_s", 120.0},   {"moving_time_s", 100.0},
                         {"elevation_gain_m", 55.0}, {"avg_power_w", 180.0}, {"max_power_w", 400.0},
                         {"np_w", 190.0},           {"avg_speed_mps", 7.5},  {"max_speed_mps", 12.0},
                         {"avg_hr", 140.0},         {"max_hr", 170.0},       {"calories", 321},
                         {"end_reason", "user_button"}};
  for (const auto& [member, value] : expected.items()) EXPECT_EQ(b[member], value) << member;
}

TEST_F(RideQueriesTest, TheListHoldsOnlyTheUsersRidesNewestFirst) {
  auto oldest = ride("u1", "ended", utc(2024, 1, 1, 0, 0, 0));
  // Newest differs from middle by one microsecond, so the ordering must compare full precision.
  auto newest = ride("u1", "active", utc(2024, 3, 1, 0, 0, 0, 1));
  auto middle = ride("u1", "ended", utc(2024, 3, 1, 0, 0, 0));
  auto other = ride("u2", "ended", utc(2024, 2, 1, 0, 0, 0));
  add(oldest, newest, middle, other);
  std::vector<std::string> ids;
  for (const auto& record : list("u1")) ids.push_back(record.ride.id);
  EXPECT_EQ(ids, (std::vector<std::string>{newest.id, middle.id, oldest.id}));
  // An unknown user gives an empty list rather than an error.
  EXPECT_TRUE(list("u3").empty());

  auto db = database_.session();
  // list_rides gives the same rides in the same order as a JSON array of ride objects.
  const Json answer = list_rides(db, store_, "u1");
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0]["started_at"], "2024-03-01T00:00:00.000001");
  EXPECT_EQ(answer[2]["id"], oldest.id);
}

// A lookup matches the ride id and the owner together; a wrong owner looks the same as a missing
// ride, and the reset check reports it as RideNotFoundError rather than as a refusal.
TEST_F(RideQueriesTest, OwnershipIsPartOfEveryLookup) {
  auto mine = ride("u1", "active", utc(2024, 1, 1, 0, 0, 0));
  add(mine);
  EXPECT_TRUE(one(mine.id, "u1"));
  EXPECT_FALSE(one(mine.id, "u2"));
  EXPECT_FALSE(one("missing", "u1"));
  auto db = database_.session();
  EXPECT_TRUE(find_owned_ride(db, mine.id, "u1"));
  EXPECT_FALSE(find_owned_ride(db, mine.id, "u2"));
  EXPECT_THROW(check_resettable_ride(db, mine.id, "u2"), RideNotFoundError);
}

// A route id with no row still gives a record: the route members are null, the position still
// comes from the log, and no resume is offered.
TEST_F(RideQueriesTest, AMissingRouteRowGivesNullRouteMembersAndNoResume) {
  auto r = ride("u1", "ended", utc(2024, 1, 1, 0, 0, 0));
  r.route_id = "gone";
  add(r);
  store_.append(r.id, std::vector<RideSample>{sample_at(100.0)});
  const Json object = ride_to_dict(*one(r.id, "u1"));
  for (const auto* member : {"route_name", "route_total_distance_m", "route_total_elevation_m",
                             "resume_start_distance_m", "resume_link"}) {
    EXPECT_TRUE(object[member].is_null()) << member;
  }
  EXPECT_EQ(object["last_route_distance_m"], 100.0);
  EXPECT_EQ(object["can_resume"], false);
}

// The boundary cases show the rule: the last position must be more than 10 m short of the route
// total (989.9 of 1000 resumes, 990 does not; a 10 m route at 0 does not, 10.5 m does). A negative
// position resumes from 0. The ride must have ended, must have samples and must not have ended
// with route_complete, while a missing summary row still allows a resume.
TEST_F(RideQueriesTest, TheResumeDecisionAtItsBoundaries) {
  const struct {
    const char* what;
    std::string status;
    double route_total;
    std::optional<double> last;  // none: no log
    std::optional<std::string> end_reason;
    std::optional<double> resume_from;  // none: cannot resume
  } cases[] = {
      {"inside the route", "ended", 1000.0, 500.0, "user_button", 500.0},
      {"just short of the tolerance", "ended", 1000.0, 989.9, "user_button", 989.9},
      {"at the tolerance", "ended", 1000.0, 990.0, "user_button", std::nullopt},
      {"past the end", "ended", 1000.0, 1200.0, "user_button", std::nullopt},
      {"a 10 m route", "ended", 10.0, 0.0, std::nullopt, std::nullopt},
      {"just above 10 m", "ended", 10.5, 0.0, std::nullopt, 0.0},
      {"route complete", "ended", 1000.0, 100.0, "route_complete", std::nullopt},
      {"no summary row", "ended", 1000.0, 100.0, std::nullopt, 100.0},
      {"active", "active", 1000.0, 100.0, std::nullopt, std::nullopt},
      {"no samples", "ended", 1000.0, std::nullopt, "user_button", std::nullopt},
      {"a negative position", "ended", 1000.0, -25.0, "disconnect", 0.0},
      {"a position that is not a number", "ended", 1000.0, kNaN, "disconnect", std::nullopt},
  };
  for (const auto& c : cases) {
    RideRecord record;
    // The route id holds a space and an ampersand, so link building is exercised on characters
    // that need encoding.
    record.ride = db::Ride{.id = "ride-1", .route_id = "route 1&2", .status = c.status};
    record.route = RideRoute{"Route", c.route_total, 5.0};
    if (c.last) record.last_sample = sample_at(*c.last);
    // The summary row carries only an end reason; every other statistic keeps its default.
    if (c.end_reason) record.summary = db::RideSummary{.ride_id = "ride-1", .end_reason = c.end_reason};
    const auto meta = resume_metadata(record);
    EXPECT_EQ(meta.can_resume, c.resume_from.has_value()) << c.what;
    EXPECT_EQ(meta.resume_start_distance_m, c.resume_from) << c.what;
    EXPECT_EQ(meta.resume_link.has_value(), c.resume_from.has_value()) << c.what;
    // The end reason passes straight through from the summary row and is absent when there is no
    // row.
    EXPECT_EQ(meta.end_reason, c.end_reason) << c.what;
  }
}

// The distance is clamped at 0 and rounded to one decimal from its binary value: 0.25 is an exact
// tie and goes to even 0.2, while 0.35 is stored just below 0.35 and gives 0.3. The route id is
// form-encoded: a space becomes +, and reserved characters and UTF-8 bytes become percent escapes.
TEST_F(RideQueriesTest, TheResumeLinkIsFormEncodedWithOneDecimal) {
  const struct {
    std::string route_id;
    double distance;
    std::string link;
  } cases[] = {
      {"abc", 1234.56, "korvane://routes/open?route_id=abc&start_distance_m=1234.6"},
      {"abc", 0.0, "korvane://routes/open?route_id=abc&start_distance_m=0.0"},
      {"abc", -3.0, "korvane://routes/open?route_id=abc&start_distance_m=0.0"},
      {"abc", 0.25, "korvane://routes/open?route_id=abc&start_distance_m=0.2"},  // a tie goes to even
      {"abc", 0.35, "korvane://routes/open?route_id=abc&start_distance_m=0.3"},  // 0.35 is a little less
      {"abc", 989.9, "korvane://routes/open?route_id=abc&start_distance_m=989.9"},
      {"a b&c=d/é", 1.0, "korvane://routes/open?route_id=a+b%26c%3Dd%2F%C3%A9&start_distance_m=1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_link(c.route_id, c.distance), c.link) << c.distance;
}

TEST_F(RideQueriesTest, SampleObjectsCarryTheClientMembersAsStored) {
  auto r = ride("u1", "ended", utc(2024, 1, 1, 0, 0, 0));
  add(r);
  auto with_gaps = sample_at(7.0, 2000);
  with_gaps.power_smoothed.reset();
  with_gaps.cadence.reset();
  with_gaps.hr.reset();
  with_gaps.speed_mps = kNaN;
  store_.append(r.id, std::vector<RideSample>{sample_at(5.0, 1000), with_gaps});

  // Sample objects hold only the twelve client members; distance_delta_m, seq, operation_id and
  // the running totals are left out.
  const Json samples = ride_samples(store_, r.id);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(keys(samples[0]), (std::vector<std::string>{"t_ms", "wall_ts", "lat", "lng", "elevation_m", "distance_m",
                                                        "speed_mps", "grade_pct", "power_raw", "power_smoothed",
                                                        "cadence", "hr"}));
  // Reset optionals and the NaN speed are written as null, and whole numbers keep their .0 in
  // json_text::http.
  EXPECT_EQ(json_text::http(samples[1]),
            R"({"t_ms":2000,"wall_ts":"2024-05-01T10:00:00+00:00","lat":45.0,"lng":6.0,"elevation_m":100.0,)"
            R"("distance_m":7.0,"speed_mps":null,"grade_pct":1.0,"power_raw":210.0,"power_smoothed":null,)"
            R"("cadence":null,"hr":null})");
  // A ride with no log gives an empty array, not an error.
  EXPECT_EQ(ride_samples(store_, "no-log"), Json::array());
}

// The streamed answer is the array's text, piece by piece, for a log of many blocks.
TEST_F(RideQueriesTest, TheStreamedSamplesAreTheArraysText) {
  // The generator appends each piece to out and returns whether more follow; pieces counts every
  // call, including the last.
  const auto text_of = [&](const std::string& ride_id, std::size_t& pieces) {
    auto next = ride_samples_text(store_, ride_id);
    std::string out;
    pieces = 0;
    for (bool more = true; more;) {
      more = next(out);
      ++pieces;
    }
    return out;
  };
  std::vector<RideSample> samples;
  // A thousand samples span several blocks of the log, and the NaN at index 5 checks that the
  // streamed text writes null just as the array does.
  for (int i = 0; i < 1000; ++i) samples.push_back(sample_at(i * 10.0, i * 1000));
  samples[5].speed_mps = kNaN;
  store_.append("long", samples);
  std::size_t pieces = 0;
  EXPECT_EQ(text_of("long", pieces), json_text::http(ride_samples(store_, "long")));
  EXPECT_GE(pieces, 5u) << "a log of several blocks is sent in several pieces";
  // With no log the whole answer, "[]", comes in a single call.
  EXPECT_EQ(text_of("no-log", pieces), "[]");
  EXPECT_EQ(pieces, 1u);
}

// A ride can be reset only when it is active and has no non-empty strava_activity_id; an empty id
// counts as not uploaded.
TEST_F(RideQueriesTest, OnlyAnActiveRideNotYetUploadedCanBeReset) {
  auto active = ride("u1", "active", utc(2024, 1, 1, 0, 0, 0));
  auto ended = ride("u1", "ended", utc(2024, 1, 1, 0, 0, 0));
  auto uploaded = ride("u1", "active", utc(2024, 1, 1, 0, 0, 0));
  uploaded.strava_activity_id = "99";
  auto empty_upload = ride("u1", "active", utc(2024, 1, 1, 0, 0, 0));
  empty_upload.strava_activity_id = "";
  add(active, ended, uploaded, empty_upload);
  auto db = database_.session();
  EXPECT_EQ(check_resettable_ride(db, active.id, "u1").id, active.id);
  EXPECT_EQ(check_resettable_ride(db, empty_upload.id, "u1").id, empty_upload.id);
  const auto refusal = [&](const std::string& id) {
    try {
      check_resettable_ride(db, id, "u1");
    } catch (const RideResetRefusedError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refusal(ended.id), "Only active rides can be reset");
  EXPECT_EQ(refusal(uploaded.id), "Uploaded rides cannot be reset");

  // clear_ride_totals runs inside the write transaction opened by begin_write and takes effect on
  // commit.
  run_async([&]() -> boost::asio::awaitable<void> {
    co_await db.begin_write();
    clear_ride_totals(db, active.id, "u1");
    clear_ride_totals(db, ended.id, "u2");  // not the owner: nothing changes
    db.commit();
  }());
  // raw() reads the table directly, without the queries under test; the reset ride's five totals
  // are all back to 0.0.
  EXPECT_EQ(raw().rows("SELECT distance_m, duration_s, elevation_gain_m, avg_power_w, avg_speed_mps FROM rides "
                       "WHERE id = '" + active.id + "'"),
            (std::vector<std::vector<std::string>>{{"0.0", "0.0", "0.0", "0.0", "0.0"}}));
  // The call with the wrong owner left the ended ride's distance at its original 1.5.
  EXPECT_EQ(raw().value("SELECT distance_m FROM rides WHERE id = '" + ended.id + "'"), "1.5");
}

}  // namespace
}  // namespace korvane
