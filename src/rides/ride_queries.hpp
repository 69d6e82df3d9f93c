// Reading rides for their owner: the ride list and one ride with their `ride_summary` rows,
// the resume decision and resume link, the ride object and the sample objects of the ride
// endpoints (the history and summary pages use the same query and resume metadata), and
// the checks around resetting a ride's start.
//
// Ownership is part of every query: rides are looked up by ride id and user id together,
// so another user's ride is indistinguishable from a missing one.
//
// Where a member of the ride object falls back to the `rides` columns, it does so only when
// the ride has no summary row at all, whatever that row's values (a back-fill placeholder
// without data shows its zeros). Numbers pass through unrounded; date-times read back from
// the database are written without an offset.
#pragma once

#include "db/database.hpp"
#include "db/records.hpp"
#include "storage/ride_store.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr double RESUME_ROUTE_COMPLETE_TOLERANCE_M = 10.0;

// The ride is missing or belongs to another user.
class RideNotFoundError : public std::runtime_error {
 public:
  RideNotFoundError() : std::runtime_error("Ride not found") {}
};

// A reset-start of a ride that is not active, or already uploaded (the text says which).
class RideResetRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the ride answers show of the ridden route (not the whole row: its stored points can
// be large).
struct RideRoute {
  std::string name;
  double total_distance_m = 0.0;
  double total_elevation_m = 0.0;
};

// One ride with its summary row and route, each absent when there is no such row, and the
// last sample of its log (absent when the log is missing or holds no readable line).
struct RideRecord {
  db::Ride ride;
  std::optional<db::RideSummary> summary;
  std::optional<RideRoute> route;
  std::optional<RideSample> last_sample;
};

// The resume members of the ride object.
struct ResumeMetadata {
  std::optional<std::string> route_name;
  std::optional<double> route_total_distance_m;
  std::optional<double> route_total_elevation_m;
  std::optional<double> last_route_distance_m;
  std::optional<double> resume_start_distance_m;
  bool can_resume = false;
  std::optional<std::string> resume_link;
  std::optional<std::string> end_reason;
};

// The user's ride with this id, or none (missing or another user's).
std::optional<db::Ride> find_owned_ride(db::Session& db, std::string_view ride_id, std::string_view user_id);

// Every ride of the user, newest `started_at` first, all statuses: one joined query, then
// one log tail per ride (`read_last`, never a whole log).
std::vector<RideRecord> fetch_rides_with_summaries(db::Session& db, const RideStore& store, std::string_view user_id);

// One ride of the user with its summary, route and last sample; none when the user has no
// ride with that id.
std::optional<RideRecord> fetch_ride_with_summary(db::Session& db, const RideStore& store, std::string_view ride_id,
                                                  std::string_view user_id);

// The resume decision. With T the route's total distance, L the last sample's position and
// R the summary's end reason, a ride can be resumed when it is "ended", its route exists,
// T > 10.0, L < T - 10.0 and R is not "route_complete"; it resumes from max(0, min(L, T)).
ResumeMetadata resume_metadata(const RideRecord& record);

// "korvane://routes/open?route_id=<id>&start_distance_m=<max(0, d) with one decimal>",
// form-encoded.
std::string resume_link(std::string_view route_id, double start_distance_m);

// The ride object (members in their documented order).
Json ride_to_dict(const RideRecord& record);

// GET /api/rides: the ride objects of the user, newest first.
Json list_rides(db::Session& db, const RideStore& store, std::string_view user_id);

// The sample object: the log line's members a client reads, in order.
Json sample_to_dict(const RideSample& sample);
// Every sample of the ride's log in log order (an empty array without a log).
Json ride_samples(const RideStore& store, std::string_view ride_id);
// The same array as JSON text, made piece by piece while it is sent: each call reads one
// block of the log and appends its samples to `out`; false after the closing bracket.
// Never holds the log or the answer whole.
std::function<bool(std::string& out)> ride_samples_text(const RideStore& store, std::string ride_id);

// The first step of a reset-start: the user's ride must exist (RideNotFoundError), be
// "active" and not uploaded (RideResetRefusedError). Reads only.
db::Ride check_resettable_ride(db::Session& db, std::string_view ride_id, std::string_view user_id);

// The last step of a reset-start: when the user's ride still exists, its distance,
// duration, climbing, average power and average speed become 0.0. Needs a write
// transaction; does not commit.
void clear_ride_totals(db::Session& db, std::string_view ride_id, std::string_view user_id);

}  // namespace korvane
