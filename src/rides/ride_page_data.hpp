// What the two ride pages show, read for one signed-in rider: the rows of the history
// table (the ride query and resume decision of the ride endpoints) and the summary page's
// ride and statistics (its whole sample log, the rider's FTP and weight, the stored
// summary row, and whether the rider has a Strava link to upload with). The rendering is
// ride_pages'; this module only reads and fills its records.
#pragma once

#include "db/database.hpp"
#include "db/records.hpp"
#include "rides/ride_pages.hpp"
#include "rides/ride_queries.hpp"
#include "storage/ride_store.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane {

// The twelve figures of a stored `ride_summary` row.
RideSummaryStats stored_summary_stats(const db::RideSummary& row);

// The `rides` values the pages read.
ride_pages::PageRide page_ride(const db::Ride& ride);

// The history table's rows, newest first, one log tail per ride.
std::vector<ride_pages::HistoryRide> history_rows(db::Session& db, const RideStore& store, std::string_view user_id);

struct SummaryPageData {
  ride_pages::PageRide ride;
  ride_pages::SummaryPageStats stats;
  bool upload_offered = false;  // the rider has a Strava token row
};

// What the summary page reads from the database; none when the user has no ride with that id.
struct SummaryPageRows {
  ride_pages::PageRide ride;
  std::optional<RideSummaryStats> stored;
  std::optional<std::int64_t> ftp;
  std::optional<double> weight_kg;
  bool upload_offered = false;
};
std::optional<SummaryPageRows> summary_page_rows(db::Session& db, std::string_view ride_id, const db::User& user);

// The page's figures from the rows and the ride's log, read block by block (never held
// whole). Touches no database: it may run off the event loop.
SummaryPageData summary_page_stats(const SummaryPageRows& rows, const RideStore& store);

// Both, in the calling thread.
std::optional<SummaryPageData> summary_page_data(db::Session& db, const RideStore& store, std::string_view ride_id,
                                                 const db::User& user);

}  // namespace korvane
