// Ending the rides whose client never came back: which rides are stale, how each is ended,
// and what happens to a ride that someone else ends or deletes while the run goes on.
#include "live/stale_rides.hpp"

#include "db/records.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace korvane::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::RawConnection;
using db::testing::run_async;
using Rows = std::vector<std::vector<std::string>>;

constexpr auto kDay = std::chrono::hours(24);

class StaleRidesTest : public ::testing::Test {
 protected:
  StaleRidesTest() : database_(file_.url()) {
    std::string pattern = (fs::temp_directory_path() / "korvane-stale-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    store_ = std::make_unique<RideStore>(dir_.string(), "rides");
    store_->ensure_dir();
    run_async(db::init_db(database_));
  }
  ~StaleRidesTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A ride of user-<id> that started `age` ago, with `status`.
  void add_ride(const std::string& id, std::chrono::hours age, const std::string& status = "active") {
    raw_.exec("INSERT INTO rides (id, user_id, route_id, name, status, started_at, distance_m, duration_s, "
              "elevation_gain_m, avg_power_w, avg_speed_mps) VALUES ('" + id + "', 'user-" + id + "', 'route-1', "
              "'Ride', '" + status + "', '" + iso_time::format_db(now_ - age) + "', 0, 0, 0, 0, 0)");
  }
  // Samples at the given t_ms with the given totals, in a log last changed `age` ago.
  void add_log(const std::string& id, const std::vector<std::pair<std::int64_t, double>>& samples,
               std::chrono::hours age) {
    std::vector<RideSample> lines;
    for (const auto& [t_ms, distance] : samples) {
      RideSample sample;
      sample.t_ms = t_ms;
      sample.wall_ts = "2026-01-01T00:00:00+00:00";
      sample.power_smoothed = 200.0;
      sample.distance_ridden_m = distance;
      sample.elevation_gain_m = 1.0;
      lines.push_back(sample);
    }
    store_->append(id, lines);
    store_->release(id);
    fs::last_write_time(store_->log_path(id), std::chrono::file_clock::from_sys(now_ - age));
  }

  StaleRidesReport end_stale(std::chrono::hours older_than, StaleRideProgress progress = {}) {
    return run_async(end_stale_rides(database_, *store_, iso_time::now() - older_than, std::move(progress)));
  }

  db::testing::TempDatabaseFile file_;
  db::Database database_;
  RawConnection raw_{file_.path()};
  fs::path dir_;
  std::unique_ptr<RideStore> store_;
  const UtcTime now_ = iso_time::now();
};

TEST_F(StaleRidesTest, EndsActiveRidesWithoutASignOfLifeSinceTheCutOff) {
  add_ride("logged", 40 * kDay);
  add_log("logged", {{1000, 10.0}, {2000, 30.0}, {3500, 20.0}}, 40 * kDay);
  add_ride("empty", 50 * kDay);
  add_ride("recent-log", 40 * kDay);  // started long ago, but its log changed an hour ago
  add_log("recent-log", {{1000, 5.0}}, 1h);
  add_ride("young", 2 * kDay);
  add_ride("ended", 40 * kDay, "ended");

  std::vector<std::string> seen;
  const auto report = end_stale(30 * kDay, [&](std::size_t index, std::size_t total, const StaleRide& ride,
                                               std::string_view outcome) {
    seen.push_back(std::to_string(index) + "/" + std::to_string(total) + " " + ride.ride_id + " " + ride.user_id +
                   " " + std::string(outcome));
  });
  // Oldest sign of life first.
  EXPECT_EQ(seen, (std::vector<std::string>{"1/2 empty user-empty ended", "2/2 logged user-logged ended"}));
  EXPECT_EQ(report.ended, (std::vector<std::string>{"empty", "logged"}));
  EXPECT_EQ(report.stale, 2u);
  EXPECT_EQ(report.skipped, 0u);
  EXPECT_TRUE(report.errors.empty());

  // Ended through the persisted path: the log's totals, its riding time, "stale".
  EXPECT_EQ(raw_.rows("SELECT r.status, s.end_reason, s.distance_ridden_m, r.duration_s, r.ended_at IS NOT NULL, "
                      "r.finalization_operation_id FROM rides r JOIN ride_summary s ON s.ride_id = r.id "
                      "WHERE r.id = 'logged'"),
            (Rows{{"ended", "stale", "30.0", "3.5", "1", "NULL"}}));
  EXPECT_EQ(raw_.rows("SELECT r.status, s.end_reason, s.distance_ridden_m, r.duration_s FROM rides r "
                      "JOIN ride_summary s ON s.ride_id = r.id WHERE r.id = 'empty'"),
            (Rows{{"ended", "stale", "0.0", "0.0"}}));
  EXPECT_EQ(raw_.rows("SELECT id, status FROM rides WHERE id IN ('recent-log', 'young', 'ended') ORDER BY id"),
            (Rows{{"ended", "ended"}, {"recent-log", "active"}, {"young", "active"}}));
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ride_summary"), "2");
  EXPECT_EQ(store_->read_all("logged").size(), 3u) << "the log is only read";

  // What it did, in the order of its members.
  const Json dict = report.as_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cutoff", "stale", "ended", "skipped", "failed", "rides", "errors"}));
  EXPECT_EQ(dict["ended"], 2);
  EXPECT_EQ(dict["rides"], Json::array({"empty", "logged"}));

  // A second run finds nothing left.
  const auto again = end_stale(30 * kDay);
  EXPECT_EQ(again.stale, 0u);
  EXPECT_TRUE(again.ended.empty());
}

TEST_F(StaleRidesTest, RidesEndedOrDeletedMeanwhileAreSkippedAndFailuresReported) {
  add_ride("first", 60 * kDay);
  add_ride("raced-end", 50 * kDay);
  add_log("raced-end", {{1000, 10.0}}, 50 * kDay);
  add_ride("raced-delete", 45 * kDay);
  add_ride("broken", 42 * kDay);
  fs::create_directories(store_->log_path("broken"));  // a log that cannot be read
  fs::last_write_time(store_->log_path("broken"), std::chrono::file_clock::from_sys(now_ - 42 * kDay));
  add_ride("last", 40 * kDay);

  // While the first ride is ended, the rider's own end request ends another (as the server
  // would, in another process) and an account deletion removes a third.
  bool raced = false;
  const auto report = end_stale(30 * kDay, [&](std::size_t, std::size_t, const StaleRide&, std::string_view) {
    if (raced) return;
    raced = true;
    raw_.exec("UPDATE rides SET status = 'ended', finalization_operation_id = 'op-x' WHERE id = 'raced-end'");
    raw_.exec("INSERT INTO ride_summary (ride_id, distance_ridden_m, moving_time_s, total_time_s, avg_speed_mps, "
              "max_speed_mps, elevation_gain_m, end_reason) VALUES ('raced-end', 10, 1, 1, 0, 0, 0, 'finished')");
    raw_.exec("DELETE FROM rides WHERE id = 'raced-delete'");
  });
  EXPECT_EQ(report.stale, 5u);
  EXPECT_EQ(report.ended, (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(report.skipped, 2u);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_TRUE(report.errors[0].starts_with("broken: ")) << report.errors[0];
  EXPECT_EQ(raw_.rows("SELECT r.status, s.end_reason, r.finalization_operation_id FROM rides r "
                      "JOIN ride_summary s ON s.ride_id = r.id WHERE r.id = 'raced-end'"),
            (Rows{{"ended", "finished", "op-x"}}));
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM rides WHERE id = 'raced-delete'"), "0");
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM ride_summary WHERE ride_id = 'raced-delete'"), "0");
  EXPECT_EQ(raw_.rows("SELECT status FROM rides WHERE id = 'broken'"), (Rows{{"active"}}));
}

}  // namespace
}  // namespace korvane::live
