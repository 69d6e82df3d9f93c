// Strava ride upload: carries one finished ride to Strava as a TCX document and records the
// activity id Strava made of it.
//  - Three short units of work, none held across a network wait: (1) the ride (by id and
//    owner) and its route are read; (2) the user's access token is made valid, a refresh
//    committed on its own; (3) after Strava reported the activity, the ride row gets
//    `strava_activity_id` and `uploaded_at`. A ride deleted meanwhile is not recreated;
//    the upload still counts.
//  - Between (2) and (3) the upload is created and polled: the first status request comes
//    one poll interval (3 s) after the creation, then one per interval, at most 40 of them
//    (120 s of waits; the time of the requests themselves does not count).
//  - Every refusal is an UploadError with its fixed text. When Strava answers a request
//    of the upload (the token refresh included) with an error status, or cannot be
//    reached, the failure becomes an UploadFailedError whose text names the cause in the
//    rider's words ("Strava answered 500: <Strava's message>", "Strava could not be
//    reached: <reason>"), saying so when the activity may already exist on Strava (the
//    upload was created, or its creation timed out). Anything else passes through.
//    Either way the ride row stays as it was.
//  - One upload per ride at a time: a second upload of a ride whose upload is still running
//    in this process is refused with UploadInProgressError before it reaches Strava, so two
//    clicks can never create two activities. The guard is released however the first ends.
//  - The TCX document is built on a worker thread from the log read in passes (never the
//    whole list of samples), and is bounded: a document past kMaxTcxBytes is refused with
//    UploadError "Ride is too large to upload to Strava".
// Runs on the event loop; yields at every database access, Strava request and poll wait.
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"
#include "http/client.hpp"
#include "storage/ride_store.hpp"
#include "strava/strava_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

// A refusal of the upload, carrying one of the documented texts ("Ride not found", ...).
class UploadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strava failed the upload: it answered an error status or could not be reached. The text
// names the cause for the rider.
class UploadFailedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another upload of the same ride is still running.
class UploadInProgressError : public std::runtime_error {
 public:
  UploadInProgressError() : std::runtime_error("An upload of this ride to Strava is already in progress") {}
};

// Where in the upload Strava failed, for the text of an UploadFailedError.
enum class UploadStage {
  Renewal,     // renewing the access token
  Creation,    // creating the upload
  Processing,  // polling the created upload
};
// The UploadFailedError text for an answer outside 2xx or a request that got no answer.
// Strava's message is its JSON `message` member, else the body when it is plain text;
// white space is collapsed, control characters dropped, and it is cut to 200 characters.
std::string upload_failure_text(const http::HttpClientError& error, UploadStage stage);

struct StravaUploadSettings {
  std::string web_base = "https://www.strava.com";  // in front of /activities/<id>
  std::string product_url = "https://korvane.cloud";  // ends the activity description
};

struct UploadResult {
  std::string strava_activity_id;
  std::string strava_url;

  Json to_json() const;  // strava_activity_id, strava_url
};

class StravaUploader {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{3000};
  static constexpr int kMaxPolls = 40;  // 120 s of waits
  static constexpr std::string_view kActivityNamePrefix = "[Korvane] ";
  static constexpr std::string_view kDescription =
      "Rode with Korvane, a free multi-user smart trainer app that lets you ride any route on the planet.";

  // The largest TCX document an upload sends (and holds in memory): a 1 Hz ride of about
  // three days, a 10 Hz ride of about seven hours.
  static constexpr std::size_t kMaxTcxBytes = 128 * 1024 * 1024;

  // `log_readers` builds the documents, off the event loop.
  StravaUploader(const StravaService& strava, const RideStore& rides, StravaUploadSettings settings,
                 boost::asio::thread_pool& log_readers);

  // `upload_ride`: the ride `ride_id` of `user_id` to Strava (steps above). Throws
  // UploadError, UploadInProgressError, or whatever the Strava client lets through.
  boost::asio::awaitable<UploadResult> upload_ride(db::Database& database, std::string ride_id,
                                                   std::string user_id);

  // Asks Strava for the upload's status until it has become an activity, and answers the
  // activity id (text). UploadError for an error reported by Strava, a ready upload without
  // activity id, any unknown status, and after kMaxPolls polls.
  boost::asio::awaitable<std::string> poll_upload(std::string access_token, std::string upload_id) const;

  bool in_progress(const std::string& ride_id) const { return in_flight_.contains(ride_id); }

  // The wait before each status request: kPollInterval, shortened by tests. The number of
  // polls stays kMaxPolls.
  std::chrono::milliseconds poll_interval() const { return poll_interval_; }
  void set_poll_interval(std::chrono::milliseconds interval) { poll_interval_ = interval; }

 private:
  class InFlight;

  // The UploadFailedError for a failed Strava request, logged.
  static UploadFailedError failed(const std::string& ride_id, const http::HttpClientError& error, UploadStage stage);

  const StravaService& strava_;
  const RideStore& rides_;
  StravaUploadSettings settings_;
  boost::asio::thread_pool& log_readers_;
  std::chrono::milliseconds poll_interval_ = kPollInterval;
  std::set<std::string, std::less<>> in_flight_;  // ride ids with an upload running
};

// A status text in the quoted form of the "Unexpected Strava upload status" refusal: in
// single quotes, or double quotes when it holds a single quote and no double quote; the
// backslash, the quote in use and characters that do not print are escaped (\n, \t, \r,
// \xhh, \uhhhh, \Uhhhhhhhh).
std::string quote_status(std::string_view text);

}  // namespace korvane
