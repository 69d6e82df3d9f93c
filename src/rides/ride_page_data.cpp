/*
 * Fills the records that the two ride pages render for one rider. history_rows turns each ride
 * fetched with its summary and route into a table row carrying a resume link. The summary page is
 * built in two steps: summary_page_rows does all the database reads, and summary_page_stats
 * computes the figures from those rows and the ride's sample log without touching the database.
 * summary_page_data runs both steps in order on the calling thread.
 */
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
    // A ride without a stored summary row leaves the row's summary empty, not zeroed.
    if (record.summary) row.summary = stored_summary_stats(*record.summary);
    if (record.route) row.route_name = record.route->name;
    row.resume_link = resume_metadata(record).resume_link;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<SummaryPageRows> summary_page_rows(db::Session& db, std::string_view ride_id, const db::User& user) {
  const auto ride = find_owned_ride(db, ride_id, user.id);
  // Only a ride that find_owned_ride returns for this user's id is shown; otherwise the page gets
  // none and nothing else is read.
  if (!ride) return std::nullopt;
  SummaryPageRows rows;
  rows.ride = page_ride(*ride);
  if (const auto row = db::find<db::RideSummary>(db, ride->id)) rows.stored = stored_summary_stats(*row);
  rows.ftp = user.ftp;
  rows.weight_kg = user.weight_kg;
  // Only whether a Strava token row exists is used here; the token itself is never read.
  rows.upload_offered = db::find<db::StravaToken>(db, user.id).has_value();
  return rows;
}

SummaryPageData summary_page_stats(const SummaryPageRows& rows, const RideStore& store) {
  SummaryPageData data;
  data.ride = rows.ride;
  data.upload_offered = rows.upload_offered;
  // The streamed log is combined with the stored summary, when present; FTP and weight may be
  // empty.
  data.stats = ride_pages::compute_ride_stats_streamed(data.ride, log_samples(store, rows.ride.id), rows.ftp,
                                                       rows.weight_kg, rows.stored);
  return data;
}

std::optional<SummaryPageData> summary_page_data(db::Session& db, const RideStore& store, std::string_view ride_id,
                                                 const db::User& user) {
  const auto rows = summary_page_rows(db, ride_id, user);
  if (!rows) return std::nullopt;
  return summary_page_stats(*rows, store);
}

}  // namespace korvane
