/*
 * Builds a user's ride answers from one joined SQL statement: each row carries the ride, its
 * `ride_summary` row and three route columns, and each record then gets its log's last sample from
 * the store. `resume_metadata` decides from that record whether and where the ride can be resumed.
 * `ride_to_dict` merges ride, summary and resume members into one JSON object, preferring the
 * summary row whenever it exists. Samples come either as one JSON array or as a closure that
 * appends one log block per call. The reset helpers only read (the check) or only write (the
 * zeroing).
 */
#include "rides/ride_queries.hpp"

#include "common/iso_time.hpp"
#include "common/url_encoding.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>

namespace korvane {

namespace {

// The number of columns a record type reads, taken from the tuple size of its `columns()` list; it
// locates the summary and route columns inside a joined row.
template <class R>
constexpr int kColumnCount = static_cast<int>(std::tuple_size_v<decltype(R::columns())>);

// The ride, its summary row and its route in one statement (so one read snapshot); the
// summary and route columns are NULL when the row is missing.
const std::string& joined_select() {
  // Built once on first use as a function-local static. Column order is what `read_joined` relies
  // on: ride columns, then summary columns, then `rt.id` and the three route values. The trailing
  // space lets callers append their WHERE clause directly.
  static const std::string sql = "SELECT " + db::select_list<db::Ride>("r") + ", " +
                                 db::select_list<db::RideSummary>("s") +
                                 ", rt.id, rt.name, rt.total_distance_m, rt.total_elevation_m"
                                 " FROM rides r"
                                 " LEFT OUTER JOIN ride_summary s ON s.ride_id = r.id"
                                 " LEFT OUTER JOIN routes rt ON rt.id = r.route_id ";
  return sql;
}

// With the ride reading N columns and the summary M, the summary starts at N and the route at N +
// M. A LEFT JOIN without a match makes every column of that table NULL, so one column decides
// presence: the summary's first, and `rt.id` for the route, which is not kept itself.
RideRecord read_joined(const db::Row& row) {
  constexpr int kSummary = kColumnCount<db::Ride>;
  constexpr int kRoute = kSummary + kColumnCount<db::RideSummary>;
  RideRecord record;
  record.ride = db::read_record<db::Ride>(row, 0);
  if (!row.is_null(kSummary)) record.summary = db::read_record<db::RideSummary>(row, kSummary);
  if (!row.is_null(kRoute)) {
    record.route = RideRoute{row.get<std::string>(kRoute + 1), row.get<double>(kRoute + 2),
                             row.get<double>(kRoute + 3)};
  }
  return record;
}

// An absent time becomes JSON null; a present one becomes ISO text.
Json optional_time(const std::optional<UtcTime>& time) {
  if (!time) return nullptr;
  return iso_time::format(*time, false);
}

template <class T>
Json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// Fixed notation with one decimal, correctly rounded from the double.
std::string one_decimal(double value) {
  // 400 characters hold the fixed form of any finite double with one decimal, so `to_chars` has
  // room for every finite value and `written.ptr` marks the end. Example: 1234.56 gives "1234.6".
  std::array<char, 400> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 1);
  return std::string(buffer.data(), written.ptr);
}

}  // namespace

// The user id is part of the WHERE clause, so another user's ride yields none, the same as a
// missing id.
std::optional<db::Ride> find_owned_ride(db::Session& db, std::string_view ride_id, std::string_view user_id) {
  return db::select_one<db::Ride>(db, "WHERE id = ? AND user_id = ?", ride_id, user_id);
}

// All rows are collected first; only then is each log's tail read with `read_last`, one per ride.
std::vector<RideRecord> fetch_rides_with_summaries(db::Session& db, const RideStore& store, std::string_view user_id) {
  std::vector<RideRecord> records;
  for (const db::Row& row : db.query(joined_select() + "WHERE r.user_id = ? ORDER BY r.started_at DESC", user_id)) {
    records.push_back(read_joined(row));
  }
  for (auto& record : records) record.last_sample = store.read_last(record.ride.id);
  return records;
}

std::optional<RideRecord> fetch_ride_with_summary(db::Session& db, const RideStore& store, std::string_view ride_id,
                                                  std::string_view user_id) {
  // Zero rows leave the result empty; if several rows came back, the last would be kept.
  std::optional<RideRecord> record;
  for (const db::Row& row : db.query(joined_select() + "WHERE r.id = ? AND r.user_id = ?", ride_id, user_id)) {
    record = read_joined(row);
  }
  if (record) record->last_sample = store.read_last(record->ride.id);
  return record;
}

// Example: an "ended" ride on a 5000 m route, last at 4200 m, with end reason "user_stopped",
// resumes from 4200. Last at 4995 fails 4995 < 4990. A route of 8 m fails the length test. Without
// a summary row the end reason is absent, which is not "route_complete" and so passes.
ResumeMetadata resume_metadata(const RideRecord& record) {
  ResumeMetadata meta;
  if (record.route) {
    meta.route_name = record.route->name;
    meta.route_total_distance_m = record.route->total_distance_m;
    meta.route_total_elevation_m = record.route->total_elevation_m;
  }
  if (record.last_sample) meta.last_route_distance_m = record.last_sample->distance_m;
  if (record.summary) meta.end_reason = record.summary->end_reason;

  const auto& total = meta.route_total_distance_m;
  const auto& last = meta.last_route_distance_m;
  meta.can_resume = record.ride.status == "ended" && total && *total > RESUME_ROUTE_COMPLETE_TOLERANCE_M && last &&
                    *last < *total - RESUME_ROUTE_COMPLETE_TOLERANCE_M && meta.end_reason != "route_complete";
  if (meta.can_resume) {
    // After the checks above, only the lower clamp can change the value: a last position of -3.0
    // resumes from 0.0.
    const double position = std::max(0.0, std::min(last.value_or(0.0), total.value_or(0.0)));
    meta.resume_start_distance_m = position;
    // The link uses the ride's own `route_id`; a set route total means the route row was joined.
    meta.resume_link = resume_link(record.ride.route_id, position);
  }
  return meta;
}

std::string resume_link(std::string_view route_id, double start_distance_m) {
  return "korvane://routes/open?" +
         url::encode_form({{"route_id", std::string(route_id)},
                           {"start_distance_m", one_decimal(std::max(0.0, start_distance_m))}});
}

Json ride_to_dict(const RideRecord& record) {
  const auto& ride = record.ride;
  const auto& summary = record.summary;
  const auto meta = resume_metadata(record);
  // 29 members written in order: appended to a reserved object without the per-member
  // lookup of operator[] (the list builds one of these per ride).
  Json out = Json::object();
  // `emplace_back` appends with no duplicate check, so each key must be put exactly once; the
  // members keep the order of the `put` calls.
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(29);
  const auto put = [&members](const char* key, Json value) { members.emplace_back(key, std::move(value)); };
  put("id", ride.id);
  put("user_id", ride.user_id);
  put("route_id", ride.route_id);
  put("name", ride.name);
  put("status", ride.status);
  put("started_at", optional_time(ride.started_at));
  put("ended_at", optional_time(ride.ended_at));
  // The whole summary row decides the fallback: a row holding zeros shows zeros rather than the
  // `rides` columns.
  put("distance_m", summary ? summary->distance_ridden_m : ride.distance_m);
  put("duration_s", summary ? summary->total_time_s : ride.duration_s);
  // Moving time, maximum speed, maximum power, NP, heart rate and calories exist only in the
  // summary row, so they are null without one.
  put("moving_time_s", summary ? Json(summary->moving_time_s) : Json(nullptr));
  put("elevation_gain_m", summary ? summary->elevation_gain_m : ride.elevation_gain_m);
  // With a summary row the summary's own average power is used even when it is absent (null), not
  // the ride's column.
  put("avg_power_w", summary ? optional_value(summary->avg_power_w) : Json(ride.avg_power_w));
  put("max_power_w", summary ? optional_value(summary->max_power_w) : Json(nullptr));
  put("np_w", summary ? optional_value(summary->np_w) : Json(nullptr));
  put("avg_speed_mps", summary ? summary->avg_speed_mps : ride.avg_speed_mps);
  put("max_speed_mps", summary ? Json(summary->max_speed_mps) : Json(nullptr));
  put("avg_hr", summary ? optional_value(summary->avg_hr) : Json(nullptr));
  put("max_hr", summary ? optional_value(summary->max_hr) : Json(nullptr));
  put("calories", summary ? optional_value(summary->calories) : Json(nullptr));
  put("strava_activity_id", optional_value(ride.strava_activity_id));
  put("uploaded_at", optional_time(ride.uploaded_at));
  put("route_name", optional_value(meta.route_name));
  put("route_total_distance_m", optional_value(meta.route_total_distance_m));
  put("route_total_elevation_m", optional_value(meta.route_total_elevation_m));
  put("last_route_distance_m", optional_value(meta.last_route_distance_m));
  put("resume_start_distance_m", optional_value(meta.resume_start_distance_m));
  put("can_resume", meta.can_resume);
  put("resume_link", optional_value(meta.resume_link));
  put("end_reason", optional_value(meta.end_reason));
  return out;
}

Json list_rides(db::Session& db, const RideStore& store, std::string_view user_id) {
  const auto records = fetch_rides_with_summaries(db, store, user_id);
  Json answer = Json::array();
  // The array is reserved once, with one ride object appended per record in the query's
  // newest-first order.
  answer.get_ref<Json::array_t&>().reserve(records.size());
  for (const auto& record : records) answer.push_back(ride_to_dict(record));
  return answer;
}

Json sample_to_dict(const RideSample& sample) {
  Json out = Json::object();
  out["t_ms"] = sample.t_ms;
  out["wall_ts"] = sample.wall_ts;
  out["lat"] = sample.lat;
  out["lng"] = sample.lng;
  out["elevation_m"] = sample.elevation_m;
  out["distance_m"] = sample.distance_m;
  out["speed_mps"] = sample.speed_mps;
  out["grade_pct"] = sample.grade_pct;
  out["power_raw"] = sample.power_raw;
  out["power_smoothed"] = optional_value(sample.power_smoothed);
  out["cadence"] = optional_value(sample.cadence);
  out["hr"] = optional_value(sample.hr);
  return out;
}

Json ride_samples(const RideStore& store, std::string_view ride_id) {
  Json answer = Json::array();
  // Builds the whole array in memory, one object per sample in log order.
  store.for_each_sample(ride_id, [&](RideSample& sample) { answer.push_back(sample_to_dict(sample)); });
  return answer;
}

std::function<bool(std::string& out)> ride_samples_text(const RideStore& store, std::string ride_id) {
  // The state lives behind a shared_ptr so every copy of the returned std::function advances the
  // same reader and flags.
  struct State {
    RideLogReader reader;
    bool started = false;
    bool first = true;
  };
  auto state = std::make_shared<State>(State{RideLogReader(store, ride_id)});
  return [state](std::string& out) {
    // The opening bracket is written on the first call only; `first` carries across blocks, so
    // commas go between samples and never before the first one.
    if (!state->started) {
      state->started = true;
      out += '[';
    }
    const bool more = state->reader.read_block([&](RideSample& sample) {
      if (!state->first) out += ',';
      state->first = false;
      json_text::dump_to(out, sample_to_dict(sample), json_text::Options{});
    });
    // The closing bracket is written in the same call that finds the log exhausted, so an empty
    // log yields "[]" in a single call that returns false.
    if (!more) out += ']';
    return more;
  };
}

db::Ride check_resettable_ride(db::Session& db, std::string_view ride_id, std::string_view user_id) {
  auto ride = find_owned_ride(db, ride_id, user_id);
  if (!ride) throw RideNotFoundError();
  if (ride->status != "active") throw RideResetRefusedError("Only active rides can be reset");
  // An empty activity id string counts as not uploaded.
  if (ride->strava_activity_id && !ride->strava_activity_id->empty()) {
    throw RideResetRefusedError("Uploaded rides cannot be reset");
  }
  return *ride;
}

void clear_ride_totals(db::Session& db, std::string_view ride_id, std::string_view user_id) {
  // Matches on ride id and user id together, so another user's ride, or a ride deleted meanwhile,
  // is left untouched.
  db::update(db, "rides",
             db::Changes()
                 .set("distance_m", 0.0)
                 .set("duration_s", 0.0)
                 .set("elevation_gain_m", 0.0)
                 .set("avg_power_w", 0.0)
                 .set("avg_speed_mps", 0.0),
             "id = ? AND user_id = ?", ride_id, user_id);
}

}  // namespace korvane
