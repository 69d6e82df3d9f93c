/*
 * Runs the ride uploader end to end against a fake Strava server. Each fixture test stores a user,
 * a route and a ride with its sample log, and scripts the fake's answers to upload creation and
 * status polls. It then runs upload_ride and checks the requests sent, the stored ride row, the
 * in-progress guard and the log lines. The flow under test is token check or renewal, one
 * multipart creation request, then status polls spaced by the poll interval until ready, an error
 * or the poll limit. Stand-alone tests cover the rider-facing failure text and the status quoting.
 */
#include "rides/strava_upload.hpp"

#include "common/log.hpp"
#include "http/client.hpp"
#include "rides/tcx_export.hpp"
#include "support/log_capture.hpp"
#include "support/strava_test_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <fstream>
#include <mutex>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::RecordedRequest;

constexpr const char* kUploadsPath = "/api/v3/uploads";
// The id 555 matches the id the fake returns on creation, so the uploader polls this path.
constexpr const char* kStatusPath = "/api/v3/uploads/555";
// The upload's description part must equal this text exactly.
const std::string kDescription =
    "Rode with Korvane, a free multi-user smart trainer app that lets you ride any route on the planet. "
    "https://product.example";

// Error stays null, so only the status text decides the outcome.
Json status(std::string text) { return Json{{"id", 555}, {"status", std::move(text)}, {"error", nullptr}}; }
// Takes Json, so the tests can pass a number, text, null or a value beyond 2^53 as the activity
// id.
Json ready(Json activity_id) {
  return Json{{"id", 555}, {"status", "Your activity is ready."}, {"error", nullptr}, {"activity_id", activity_id}};
}
const Json kWaiting = status("Waiting for your file to be received.");
const Json kProcessing = status("processing");

// Samples are one second and 8 m apart, so they cover 2 s and 16 m. These are the duration and
// distance add_ride stores. The first sample has a zero distance delta.
std::vector<RideSample> three_samples() {
  std::vector<RideSample> samples;
  for (int i = 0; i < 3; ++i) {
    RideSample sample;
    sample.t_ms = 1000 * i;
    sample.wall_ts = "2024-05-01T14:05:0" + std::to_string(3 + i) + ".250000+00:00";
    sample.lat = 45.0 + 0.0001 * i;
    sample.lng = 6.0;
    sample.elevation_m = 100.0 + i;
    sample.distance_m = 8.0 * i;
    sample.speed_mps = 8.0;
    sample.power_smoothed = 200.0 + i;
    sample.hr = 140.0;
    sample.distance_delta_m = i == 0 ? 0.0 : 8.0;
    samples.push_back(sample);
  }
  return samples;
}

class StravaUploadTest : public ::testing::Test {
 protected:
  StravaUploadTest() {
    rides_.ensure_dir();
    // A 1 ms interval keeps the forty-poll timeout test fast.
    uploader_.set_poll_interval(1ms);
    // Every ride's creation returns upload id 555 unless a test overrides this answer.
    fake_.on_api("POST", "/uploads", Json{{"id", 555}, {"status", "Your activity is still being processed."}});
  }

  // A finished ride of `user` on `route_id` (with its log unless `samples` is empty).
  db::Ride add_ride(const std::string& user, const std::string& route_id, std::string name = "Morning spin",
                    const std::vector<RideSample>& samples = three_samples()) {
    db::Ride ride{.user_id = user, .route_id = route_id, .name = std::move(name), .status = "ended"};
    // 14:05:03 matches the wall time of the first sample, so ride and log agree.
    ride.started_at = UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 14h + 5min + 3s;
    ride.duration_s = 2.0;
    ride.distance_m = 16.0;
    auto session = env_.session();
    // The write transaction must be started by running begin_write before inserting.
    env_.run(session.begin_write());
    db::insert(session, ride);
    session.commit();
    // The log is written after the row is committed. Its file name is the ride id.
    rides_.append(ride.id, samples);
    return ride;
  }

  std::string add_route(std::string name) {
    db::Route route{.name = std::move(name), .source = "gpx", .source_id = "sha-1"};
    auto session = env_.session();
    env_.run(session.begin_write());
    db::insert(session, route);
    session.commit();
    return route.id;
  }

  std::optional<db::Ride> stored_ride(const std::string& id) {
    auto session = env_.session();
    return db::find<db::Ride>(session, id);
  }

  // Strava's answers to the status requests, in turn; the last one repeats.
  void script_statuses(std::vector<Json> answers) {
    // The counter is shared and atomic because the handler is copied into the fake and may run on
    // its thread.
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    fake_.on_api("GET", "/uploads/555", [answers = std::move(answers), calls](const RecordedRequest&) {
      // Clamping makes the last answer repeat. With two answers, polls 0, 1, 2 and 3 pick answers
      // 0, 1, 1 and 1.
      const std::size_t index = std::min(calls->fetch_add(1), answers.size() - 1);
      return FakeAnswer::json(answers[index]);
    });
  }

  UploadResult upload(const db::Ride& ride, const std::string& user) {
    // env_.run drives the coroutine to completion and rethrows what it throws.
    return env_.run(uploader_.upload_ride(env_.database, ride.id, user));
  }

  // The refusal's text; a failure when the upload succeeded or failed otherwise.
  std::string refusal(const db::Ride& ride, const std::string& user) {
    // Only UploadError is caught, so any other exception fails the test on its own.
    try {
      upload(ride, user);
      ADD_FAILURE() << "the upload succeeded";
    } catch (const UploadError& error) {
      return error.what();
    }
    // An empty string makes the caller's comparison fail as well.
    return {};
  }

  testing::StravaTestEnv env_;
  testing::FakeStrava& fake_ = env_.fake;
  // Ride logs live under the test's temporary directory.
  RideStore rides_{(env_.dir.path() / "cloud_data").string(), "rides"};
  // One thread reads ride logs for the uploader.
  boost::asio::thread_pool log_readers_{1};
  // Declared last, so it is built after the service, the store and the pool it refers to. The
  // first URL prefixes the activity link and the second ends the description.
  StravaUploader uploader_{env_.strava, rides_, {"https://strava.example", "https://product.example"}, log_readers_};
};

TEST_F(StravaUploadTest, UploadsTheRideAndRecordsTheActivity) {
  const testing::LogCapture captured(log::Level::Debug);
  const std::string user = env_.add_user(31);
  const db::Ride ride = add_ride(user, add_route("Col du Galibier"));
  // Status requests come one poll interval apart, the first one after the creation.
  uploader_.set_poll_interval(30ms);
  // The fake's handlers run on another thread, so the list of request times is guarded.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;
  // The creation time is recorded too, so the gap before the first poll is also checked.
  fake_.on_api("POST", "/uploads", [&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
    return FakeAnswer::json(Json{{"id", 555}});
  });
  auto calls = std::make_shared<std::atomic<int>>(0);
  fake_.on_api("GET", "/uploads/555", [&, calls](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
    const std::vector<Json> answers = {kWaiting, kProcessing, ready(987)};
    // at() throws on a fourth poll, so extra polling cannot pass unnoticed.
    return FakeAnswer::json(answers.at(calls->fetch_add(1)));
  });

  const UploadResult result = upload(ride, user);
  EXPECT_EQ(result.strava_activity_id, "987");
  EXPECT_EQ(result.strava_url, "https://strava.example/activities/987");
  EXPECT_EQ(json_text::http(result.to_json()),
            R"({"strava_activity_id":"987","strava_url":"https://strava.example/activities/987"})");

  const auto uploads = fake_.requests("POST", kUploadsPath);
  ASSERT_EQ(uploads.size(), 1u);
  const RecordedRequest& request = uploads[0];
  // The user's stored token is used as is, with no renewal.
  EXPECT_EQ(request.header("Authorization"), "Bearer access-old");
  // Six text fields in a fixed order come first, then the file part.
  ASSERT_EQ(request.parts.size(), 7u);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"data_type", "tcx"},          {"name", "[Korvane] Col du Galibier"}, {"description", kDescription},
      {"sport_type", "VirtualRide"}, {"trainer", "0"},                      {"external_id", ride.id}};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(request.parts[i].name, fields[i].first);
    EXPECT_EQ(request.parts[i].content, fields[i].second);
  }
  const auto& file = request.parts[6];
  EXPECT_EQ(file.name, "file");
  EXPECT_EQ(file.file_name, ride.id);
  EXPECT_EQ(file.content_type, "application/xml");
  const auto samples = three_samples();
  // The file is the TCX built from the ride's totals and the same samples read back from its log.
  EXPECT_EQ(file.content, build_tcx(TcxRide{ride.started_at, 2.0, 16.0}, samples));

  const auto polls = fake_.requests("GET", kStatusPath);
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& poll : polls) EXPECT_EQ(poll.header("Authorization"), "Bearer access-old");
  ASSERT_EQ(times.size(), 4u);
  // Each gap, from creation to the first poll and between polls, is at least one interval.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 30ms) << i;

  const auto stored = stored_ride(ride.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->strava_activity_id, "987");
  ASSERT_TRUE(stored->uploaded_at.has_value());
  // uploaded_at is set to the time of the upload, within a minute.
  EXPECT_LE(std::chrono::abs(iso_time::now() - *stored->uploaded_at), 1min);
  EXPECT_FALSE(uploader_.in_progress(ride.id));

  // The first log line reports the file's byte size.
  const std::string document_size = std::to_string(file.content.size());
  const std::vector<std::string> expected = {
      "[INFO] [cloud-backend] cloud.services.strava_upload: Built TCX for ride " + ride.id + ": " + document_size +
          " bytes, 3 samples",
      "cloud.services.strava_upload: Strava upload created \u2014 upload_id=555",
      "[DEBUG] [cloud-backend] cloud.services.strava_upload: Strava upload status: "
      "Waiting for your file to be received. (elapsed 0s)",
      "cloud.services.strava_upload: Strava upload status: processing (elapsed 0s)",
      "[INFO] [cloud-backend] cloud.services.strava_upload: Strava upload complete \u2014 activity_id=987"};
  // The elapsed value reads 0s because all polls happen within the first second.
  for (const auto& text : expected) EXPECT_TRUE(captured.contains(text)) << text;
}

TEST_F(StravaUploadTest, ActivityNameFallsBackToTheRideName) {
  // All cases end at the first poll with a ready answer.
  script_statuses({ready(1)});
  struct Case {
    std::optional<std::string> route_name;  // none: the route row is gone
    std::string ride_name;
    std::string expected;
  };
  // A non-empty name of an existing route is used first. A missing route or an empty name falls
  // back to the ride name. With both missing, the name is "[Korvane] Ride".
  const std::vector<Case> cases = {{"Lake loop", "Morning spin", "[Korvane] Lake loop"},
                                   {std::nullopt, "Morning spin", "[Korvane] Morning spin"},
                                   {"", "Morning spin", "[Korvane] Morning spin"},
                                   {std::nullopt, "", "[Korvane] Ride"}};
  const std::string user = env_.add_user(31);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Clearing requests leaves exactly one creation request for each case.
    fake_.clear_requests();
    // "route-gone" is never inserted, which stands for a deleted route row.
    const std::string route_id = c.route_name ? add_route(*c.route_name) : "route-gone";
    upload(add_ride(user, route_id, c.ride_name), user);
    const auto uploads = fake_.requests("POST", kUploadsPath);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].parts.at(1).name, "name");
    EXPECT_EQ(uploads[0].parts.at(1).content, c.expected);
  }
}

TEST_F(StravaUploadTest, RefusalsBeforeStravaLeaveTheRideAsItWas) {
  script_statuses({ready(1)});
  const std::string owner = env_.add_user(31);
  const std::string other = env_.add_user(32);
  // This user has no Strava token, as the expected refusal for its ride shows.
  const std::string unlinked = env_.add_user(std::nullopt, 1h, "a", "r", false);

  const db::Ride owned = add_ride(owner, "route-1");
  db::Ride uploaded = add_ride(owner, "route-1");
  {
    auto session = env_.session();
    env_.run(session.begin_write());
    // An id beyond 2^53 is stored, so the refusal text must repeat it digit for digit.
    session.execute("UPDATE rides SET strava_activity_id = '9007199254740993' WHERE id = ?", uploaded.id);
    session.commit();
  }
  const db::Ride without_log = add_ride(owner, "route-1", "Morning spin", {});
  const db::Ride empty_log = add_ride(owner, "route-1", "Morning spin", {});
  // Opening the log creates an empty file.
  rides_.open(empty_log.id);
  const db::Ride torn_log = add_ride(owner, "route-1", "Morning spin", {});
  {
    // The log holds only a cut-off first line, which cannot be read.
    std::ofstream out(rides_.log_path(torn_log.id), std::ios::binary);
    out << "{\"t_ms\": 1, \"wall_ts\": \"2024";
  }
  const db::Ride of_unlinked = add_ride(unlinked, "route-1");

  struct Case {
    std::string what;
    std::string ride_id;
    std::string user;
    std::string expected;
  };
  const std::string no_samples = "No recorded samples found for this ride \u2014 cannot upload";
  const std::vector<Case> cases = {
      {"missing ride", "no-such-ride", owner, "Ride not found"},
      {"ride of another user", owned.id, other, "Ride not found"},
      {"already uploaded", uploaded.id, owner, "Already uploaded: strava_activity_id=9007199254740993"},
      {"no log", without_log.id, owner, no_samples},
      {"empty log", empty_log.id, owner, no_samples},
      {"log without a readable line", torn_log.id, owner, no_samples},
      {"no Strava token", of_unlinked.id, unlinked, "Strava is not connected for this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each refusal must leave the ride row as it was, or still absent.
    const auto before = stored_ride(c.ride_id);
    // Only the id of the ride passed in is used.
    db::Ride ride;
    ride.id = c.ride_id;
    // A ride of another user gets the same "Ride not found" as one that does not exist.
    EXPECT_EQ(refusal(ride, c.user), c.expected);
    EXPECT_EQ(stored_ride(c.ride_id).has_value(), before.has_value());
    if (before) {
      EXPECT_EQ(stored_ride(c.ride_id)->strava_activity_id, before->strava_activity_id);
      EXPECT_FALSE(stored_ride(c.ride_id)->uploaded_at.has_value());
    }
    EXPECT_FALSE(uploader_.in_progress(c.ride_id));
  }
  // No case reached Strava, not even for a token renewal.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(StravaUploadTest, StatusOutcomes) {
  struct Case {
    std::string what;
    std::vector<Json> answers;
    std::string expected;  // the activity id, or the refusal
    bool refused;
    std::size_t polls;
  };
  Json empty_error = kProcessing;
  // An empty error text does not count as an error.
  empty_error["error"] = "";
  Json strava_error = status("There was an error processing your activity.");
  strava_error["error"] = "duplicate of activity 42";
  // No status member at all, which quotes as an empty status.
  Json no_status = Json{{"id", 555}, {"error", nullptr}};
  // Activity id 0 counts as missing. Text ids are accepted. Only the exact ready sentence
  // succeeds. A status quotes in double quotes when it holds a single quote and no double quote.
  // Otherwise it uses single quotes, with the single quotes, backslashes and line breaks inside
  // escaped.
  const std::vector<Case> cases = {
      {"waiting, processing, ready", {kWaiting, kProcessing, ready(987)}, "987", false, 3},
      {"an empty error does not stop polling", {empty_error, ready(5)}, "5", false, 2},
      {"activity id beyond 2^53", {ready(9007199254740993ull)}, "9007199254740993", false, 1},
      {"activity id as text", {ready("77")}, "77", false, 1},
      {"error", {kWaiting, strava_error}, "Strava upload error: duplicate of activity 42", true, 2},
      {"ready without activity id", {ready(nullptr)}, "Upload succeeded but no activity_id returned", true, 1},
      {"ready with activity id 0", {ready(0)}, "Upload succeeded but no activity_id returned", true, 1},
      {"ready without the member",
       {Json{{"status", "Your activity is ready."}}},
       "Upload succeeded but no activity_id returned",
       true,
       1},
      {"unknown status",
       {kProcessing, status("The created activity has been deleted.")},
       "Unexpected Strava upload status: 'The created activity has been deleted.'",
       true,
       2},
      {"status with a single quote", {status("It's gone")}, "Unexpected Strava upload status: \"It's gone\"", true, 1},
      {"status with both quotes, a backslash and a line break",
       {status("say \"hi\" it's\\ok\n")},
       "Unexpected Strava upload status: 'say \"hi\" it\\'s\\\\ok\\n'",
       true,
       1},
      {"missing status", {no_status}, "Unexpected Strava upload status: ''", true, 1},
      {"ready in other words", {status("your activity is ready.")},
       "Unexpected Strava upload status: 'your activity is ready.'", true, 1},
  };
  const std::string user = env_.add_user(31);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.clear_requests();
    // Each case installs a new status handler with its own counter.
    script_statuses(c.answers);
    const db::Ride ride = add_ride(user, "route-1");
    if (c.refused) {
      EXPECT_EQ(refusal(ride, user), c.expected);
      EXPECT_FALSE(stored_ride(ride.id)->strava_activity_id.has_value());
      EXPECT_FALSE(stored_ride(ride.id)->uploaded_at.has_value());
    } else {
      EXPECT_EQ(upload(ride, user).strava_activity_id, c.expected);
      EXPECT_EQ(stored_ride(ride.id)->strava_activity_id, c.expected);
    }
    // The poll count shows that polling stops at the first final answer.
    EXPECT_EQ(fake_.requests("GET", kStatusPath).size(), c.polls);
    EXPECT_FALSE(uploader_.in_progress(ride.id));
  }
}

TEST_F(StravaUploadTest, TimesOutAfterFortyPolls) {
  script_statuses({kProcessing});
  const std::string user = env_.add_user(31);
  const db::Ride ride = add_ride(user, "route-1");
  // The message states 120.0s while the polls here are 1 ms apart, so the figure does not follow
  // the measured time.
  EXPECT_EQ(refusal(ride, user), "Timed out waiting for Strava upload after 120.0s");
  // Polling stops after 40 status requests, and the upload is created only once.
  EXPECT_EQ(fake_.requests("GET", kStatusPath).size(), 40u);
  EXPECT_EQ(fake_.requests("POST", kUploadsPath).size(), 1u);
  EXPECT_FALSE(stored_ride(ride.id)->strava_activity_id.has_value());
  EXPECT_FALSE(uploader_.in_progress(ride.id));
}

TEST_F(StravaUploadTest, TokenIsRefreshedAndCommittedBeforeTheUpload) {
  // The renewal answer gives a new access and refresh token.
  fake_.on_oauth("POST", "/token",
                 Json{{"access_token", "access-new"}, {"refresh_token", "refresh-new"}, {"expires_at", 1900000000}});
  script_statuses({ready(3)});
  // The renewal this user's token causes shows in the single POST to the token endpoint.
  const std::string user = env_.add_user(31, 60s);
  upload(add_ride(user, "route-1"), user);
  EXPECT_EQ(fake_.requests("POST", "/oauth/token").size(), 1u);
  // Creation and polls both use the renewed token.
  EXPECT_EQ(fake_.requests("POST", kUploadsPath).at(0).header("Authorization"), "Bearer access-new");
  EXPECT_EQ(fake_.requests("GET", kStatusPath).at(0).header("Authorization"), "Bearer access-new");
  auto session = env_.session();
  // The renewed token is stored even though the ride itself was only uploaded afterwards.
  EXPECT_EQ(db::find<db::StravaToken>(session, user)->access_token, "access-new");
}

TEST_F(StravaUploadTest, StravaFailuresNameTheirCauseAndChangeNothing) {
  const std::string user = env_.add_user(31);
  const db::Ride ride = add_ride(user, "route-1");
  // Only UploadFailedError is caught, so a failure of another type fails the test.
  const auto failure = [&](const db::Ride& which, const std::string& owner, StravaUploader& uploader) {
    try {
      env_.run(uploader.upload_ride(env_.database, which.id, owner));
      ADD_FAILURE() << "the upload succeeded";
    } catch (const UploadFailedError& error) {
      return std::string(error.what());
    }
    return std::string();
  };

  fake_.on_api("POST", "/uploads", Json{{"message", "Rate Limit Exceeded"}}, 429);
  EXPECT_EQ(failure(ride, user, uploader_), "Strava answered 429: Rate Limit Exceeded");
  // A refused creation ends the upload before any poll.
  EXPECT_TRUE(fake_.requests("GET", kStatusPath).empty());

  fake_.on_api("POST", "/uploads", Json{{"id", 555}});
  fake_.on_api("GET", "/uploads/555", Json{{"message", "Server Error"}}, 500);
  // A failed poll warns that the activity may already exist, since creation had succeeded.
  EXPECT_EQ(failure(ride, user, uploader_),
            "Strava answered 500 while processing the upload: Server Error; the activity may already exist on Strava");

  fake_.on_oauth("POST", "/token", Json{{"message", "Bad Request"}}, 400);
  const std::string expiring = env_.add_user(32, 60s);
  const db::Ride other = add_ride(expiring, "route-1");
  // A refused renewal names the renewal stage.
  EXPECT_EQ(failure(other, expiring, uploader_), "Strava answered 400 when renewing access: Bad Request");

  // Nobody listens at Strava's address.
  std::uint16_t closed_port = 0;
  {
    // Binding port 0 gets a free port, and closing the acceptor leaves nothing listening there, so
    // connecting is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  StravaSettings away = env_.settings();
  away.api_base = "http://127.0.0.1:" + std::to_string(closed_port) + "/api/v3";
  // A separate service points its API at the closed port but shares the fixture's store and pool.
  const StravaService unreachable_strava(away, env_.files);
  StravaUploader unreachable(unreachable_strava, rides_, {"https://strava.example", "https://product.example"},
                             log_readers_);
  EXPECT_EQ(failure(ride, user, unreachable), "Strava could not be reached: connect failed: Connection refused");

  // None of these failures stored an activity or left the guard held.
  for (const auto& id : {ride.id, other.id}) {
    EXPECT_FALSE(stored_ride(id)->strava_activity_id.has_value());
    EXPECT_FALSE(stored_ride(id)->uploaded_at.has_value());
    EXPECT_FALSE(uploader_.in_progress(id));
  }
}

TEST(StravaUploadFailureText, NamesTheCauseInTheRidersWords) {
  using http::HttpClientError;
  using http::HttpStatusError;
  // Builds a status error whose text carries the method and URL, which the rider text leaves out.
  const auto answered = [](int status, std::string body) {
    return HttpStatusError("POST https://strava.example/api/v3/uploads: answered with status " + std::to_string(status),
                           status, std::move(body), {});
  };
  // 300 characters, cut to 200 and an ellipsis in the expected text.
  const std::string long_message(300, 'x');
  const struct {
    std::string name;
    std::function<std::string()> text;
    std::string expected;
  } cases[] = {
      {"JSON message", [&] { return upload_failure_text(answered(500, R"({"message":"Internal Error","errors":[]})"),
                                                        UploadStage::Creation); },
       "Strava answered 500: Internal Error"},
      {"no message", [&] { return upload_failure_text(answered(400, R"({"errors":[{"code":"invalid"}]})"),
                                                      UploadStage::Creation); },
       "Strava answered 400"},
      {"markup page", [&] { return upload_failure_text(answered(503, "<html><body>down</body></html>"),
                                                       UploadStage::Creation); },
       "Strava answered 503"},
      {"plain text on one line", [&] { return upload_failure_text(answered(502, " Bad gateway\n\n  upstream\tfailed\x07 "),
                                                                  UploadStage::Creation); },
       "Strava answered 502: Bad gateway upstream failed"},
      {"shortened", [&] { return upload_failure_text(answered(400, json_text::http(Json{{"message", long_message}})),
                                                     UploadStage::Creation); },
       "Strava answered 400: " + long_message.substr(0, 200) + "\u2026"},
      {"refused renewal", [&] { return upload_failure_text(answered(401, R"({"message":"Authorization Error"})"),
                                                           UploadStage::Renewal); },
       "Strava answered 401 when renewing access: Authorization Error"},
      {"failed poll", [&] { return upload_failure_text(answered(500, R"({"message":"Server Error"})"),
                                                       UploadStage::Processing); },
       "Strava answered 500 while processing the upload: Server Error; the activity may already exist on Strava"},
      {"unreachable", [&] { return upload_failure_text(
                                HttpClientError("POST http://127.0.0.1:9/api/v3/uploads: connect failed: Connection refused"),
                                UploadStage::Creation); },
       "Strava could not be reached: connect failed: Connection refused"},
      {"creation timed out", [&] { return upload_failure_text(
                                       HttpClientError("POST https://strava.example/api/v3/uploads: read failed: timed out", true),
                                       UploadStage::Creation); },
       "Strava could not be reached: no answer in time; the activity may already exist on Strava"},
      {"renewal timed out", [&] { return upload_failure_text(
                                      HttpClientError("POST https://strava.example/oauth/token: read failed: timed out", true),
                                      UploadStage::Renewal); },
       "Strava could not be reached: no answer in time"},
      {"poll unreachable", [&] { return upload_failure_text(
                                     HttpClientError("GET http://127.0.0.1:9/api/v3/uploads/555: connect failed: Connection refused"),
                                     UploadStage::Processing); },
       "Strava could not be reached while processing the upload: connect failed: Connection refused; the activity may "
       "already exist on Strava"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text(), c.expected) << c.name;
}

TEST_F(StravaUploadTest, RideDeletedWhileStravaProcessesIsNotRecreated) {
  const std::string user = env_.add_user(31);
  const db::Ride ride = add_ride(user, "route-1");
  const auto database_path = env_.db_file.path();
  // The poll deletes the ride through a separate connection before answering ready.
  fake_.on_api("GET", "/uploads/555", [&](const RecordedRequest&) {
    db::testing::RawConnection raw(database_path);
    raw.exec("DELETE FROM rides WHERE id = '" + ride.id + "'");
    return FakeAnswer::json(ready(44));
  });
  // The upload still reports the activity, but its recording must not bring the deleted row back.
  EXPECT_EQ(upload(ride, user).strava_activity_id, "44");
  EXPECT_FALSE(stored_ride(ride.id).has_value());
}

TEST_F(StravaUploadTest, SecondUploadOfARunningRideIsRefusedAndCreatesNothing) {
  script_statuses({kWaiting, kProcessing, ready(987)});
  const std::string user = env_.add_user(31);
  const db::Ride ride = add_ride(user, "route-1");

  // Both uploads run on one io_context. The second starts while the first holds the guard for the
  // ride.
  boost::asio::io_context io;
  // use_future lets the results be read after io.run returns.
  auto first = boost::asio::co_spawn(io, uploader_.upload_ride(env_.database, ride.id, user), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, uploader_.upload_ride(env_.database, ride.id, user), boost::asio::use_future);
  io.run();
  EXPECT_EQ(first.get().strava_activity_id, "987");
  // The second is refused with UploadInProgressError and sends no creation request.
  EXPECT_THROW(second.get(), UploadInProgressError);
  EXPECT_EQ(fake_.requests("POST", kUploadsPath).size(), 1u);
  EXPECT_FALSE(uploader_.in_progress(ride.id));

  // Once the first has ended, the ride is simply uploaded.
  EXPECT_EQ(refusal(ride, user), "Already uploaded: strava_activity_id=987");
}

TEST_F(StravaUploadTest, GuardIsReleasedWhenTheUploadFails) {
  const std::string user = env_.add_user(31);
  const db::Ride ride = add_ride(user, "route-1");
  // A final unknown status fails the upload.
  script_statuses({status("gone")});
  EXPECT_EQ(refusal(ride, user), "Unexpected Strava upload status: 'gone'");
  // The guard is released after the failure and no activity id is stored, so a retry uploads
  // normally.
  EXPECT_FALSE(uploader_.in_progress(ride.id));
  script_statuses({ready(8)});
  EXPECT_EQ(upload(ride, user).strava_activity_id, "8");
}

TEST(StravaUploadQuote, QuotesLikeTheStatusRefusal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"plain text", "'plain text'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tline\nreturn\r", "'tab\\tline\\nreturn\\r'"},
      {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\xB4", "'caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\xB4'"},  // printable kept
      {"\xC2\x85|\xC2\xA0|\xE2\x80\xA8|\xE2\x80\x8B", "'\\x85|\\xa0|\\u2028|\\u200b'"},
      {"\xEE\x80\x80|\xF3\xA0\x80\x81", "'\\ue000|\\U000e0001'"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quote_status(text), expected) << text;
}

}  // namespace
}  // namespace korvane
