#include "rides/ride_page_data.hpp"

namespace korvane {

RideSummaryStats stored_summary_stats(const db::RideSummary& row) {
  RideSummaryStats stats;
  stats.distance_ridden_m = row.distance_ridden_m;
  stats.moving_time_s = row.moving_time_s;
  stats.total_time_s = row.total_time_s;
  stats.avg_speed_mps = row.avg_speed_mps;
  stats.max_speed_mps = row.max_speed_mps;
  stats.avg_power_w = row.avg_power_w;
  stats.max_power_w = row.max_power_w;
  stats.np_w = row.np_w;
  stats.avg_hr = row.avg_hr;
  stats.max_hr = row.max_hr;
  stats.calories = row.calories;
  stats.elevation_gain_m = row.elevation_gain_m;
  return stats;
}

ride_pages::PageRide page_ride(const db::Ride& ride) {
  ride_pages::PageRide page;
  page.id = ride.id;
  page.name = ride.name;
  page.started_at = ride.started_at;
  page.distance_m = ride.distance_m;
  page.duration_s = ride.duration_s;
  page.elevation_gain_m = ride.elevation_gain_m;
  page.avg_power_w = ride.avg_power_w;
  page.avg_speed_mps = ride.avg_speed_mps;
  page.strava_activity_id = ride.strava_activity_id;
  return page;
}

std::vector<ride_pages::HistoryRide> history_rows(db::Session& db, const RideStore& store, std::string_view user_id) {
  std::vector<ride_pages::HistoryRide> rows;
  for (const auto& record : fetch_rides_with_summaries(db, store, user_id)) {
    ride_pages::HistoryRide row;
    row.ride = page_ride(record.ride);
    if (record.summary) row.summary = stored_summary_stats(*record.summary);
    if (record.route) row.route_name = record.route->name;
    row.resume_link = resume_metadata(record).resume_link;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<SummaryPageData> summary_page_data(db::Session& db, const RideStore& store, std::string_view ride_id,
                                                 const db::User& user) {
  const auto ride = find_owned_ride(db, ride_id, user.id);
  if (!ride) return std::nullopt;
  const bool linked = db::find<db::StravaToken>(db, user.id).has_value();
  std::optional<RideSummaryStats> stored;
  if (const auto row = db::find<db::RideSummary>(db, ride->id)) stored = stored_summary_stats(*row);

  SummaryPageData data;
  data.ride = page_ride(*ride);
  data.upload_offered = linked;
  const auto samples = store.read_all(ride->id);
  data.stats = ride_pages::compute_ride_stats(data.ride, samples, user.ftp, user.weight_kg, stored);
  return data;
}

}  // namespace korvane
