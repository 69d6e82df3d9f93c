// The ride history and summary pages over the wire: who may see them, what they link to,
// and hostile stored texts reaching the page only as text.
#include "support/live_fixture.hpp"
#include "support/seed_records.hpp"
#include "support/test_server.hpp"

#include "db/records.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

// Records are written with designated initializers; the members left out keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvane::testing {
namespace {

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::string kHostileRide = "<script>alert('ride')</script> & \"co\"";
const std::string kHostileRoute = "<b onmouseover='x'>Col</b>";
const std::string kHostileNickname = "</script><script>alert(\"nick\")</script>";
const std::string kHostileActivity = "1\"><img src=x onerror=alert(1)>";

class PagesApi : public ::testing::Test {
 protected:
  PagesApi() : owner_(new_guest(server_)), other_(new_guest(server_)) {
    DbReader(server_).write({{"UPDATE users SET nickname = ? WHERE id = '" + owner_.user_id + "'", kHostileNickname}});
    db::Route route{.name = kHostileRoute, .total_distance_m = 5000.0, .total_elevation_m = 10.0};
    seed(server_, route);
    ride_ = db::Ride{.user_id = owner_.user_id, .route_id = route.id, .name = kHostileRide, .status = "ended",
                     .started_at = UtcTime(std::chrono::seconds(1714572300))};
    uploaded_ = db::Ride{.user_id = owner_.user_id, .route_id = route.id, .name = "Uploaded", .status = "ended",
                         .started_at = UtcTime(std::chrono::seconds(1714400000)),
                         .strava_activity_id = kHostileActivity};
    seed(server_, ride_, uploaded_);
    db::RideSummary summary{.ride_id = ride_.id, .distance_ridden_m = 1000.0, .total_time_s = 300.0,
                            .avg_power_w = 150.0, .end_reason = "user_button"};
    seed(server_, summary);
    const auto log = std::filesystem::path(server_.settings().rides_storage_dir()) / (ride_.id + ".jsonl");
    std::filesystem::create_directories(log.parent_path());
    std::ofstream out(log);
    for (int t = 0; t < 120; ++t) {
      out << R"({"t_ms": )" << t * 1000
          << R"(, "wall_ts": "2024-05-01T14:05:00+00:00", "lat": 45.0, "lng": 6.0, "elevation_m": 100.0, "distance_m": )"
          << 10.0 * t
          << R"(, "speed_mps": 8.0, "grade_pct": 1.0, "power_raw": 200.0, "power_smoothed": 200.0, "cadence": 90.0, "hr": 140.0, "distance_delta_m": 10.0, "elevation_gain_delta_m": 0.0, "seq": )"
          << t << R"(, "operation_id": null, "distance_ridden_m": null, "elevation_gain_m": null})" << "\n";
    }
  }

  std::string history_target() const { return "/api/rides/history?token=" + owner_.token; }
  std::string summary_target(const db::Ride& ride, const std::string& query = "") const {
    return "/api/rides/" + ride.id + "/summary?token=" + owner_.token + query;
  }

  TestServer server_;
  Guest owner_;
  Guest other_;
  db::Ride ride_, uploaded_;
};

TEST_F(PagesApi, BothPagesNeedAValidTokenAndAnswer401AsJson) {
  for (const auto& path : {std::string("/api/rides/history"), "/api/rides/" + ride_.id + "/summary"}) {
    for (const auto& [target, headers] : std::vector<std::pair<std::string, HeaderList>>{
             {path, {}},
             {path + "?token=", {}},
             {path + "?token=not-a-token", {}},
             {path, TestServer::bearer("not-a-token")},
             {path, {{"Authorization", "bearer " + owner_.token}}},
             // A non-empty query token is the one checked, even beside a valid bearer.
             {path + "?token=not-a-token", TestServer::bearer(owner_.token)}}) {
      const auto r = server_.get(target, headers);
      EXPECT_EQ(r.status, 401) << target;
      EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
      EXPECT_EQ(r.body, R"({"detail":"Authentication required"})") << target;
    }
  }
  // After a logout the token no longer opens the pages.
  ASSERT_EQ(server_.request("POST", "/auth/logout", "", TestServer::bearer(owner_.token)).status, 200);
  EXPECT_EQ(server_.get(history_target()).status, 401);
}

TEST_F(PagesApi, HistoryIsNeverTakenForARideId) {
  db::Ride named{.id = "history", .user_id = owner_.user_id, .route_id = "r", .status = "ended"};
  seed(server_, named);
  const auto page = server_.get("/api/rides/history", TestServer::bearer(owner_.token));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<h1>Ride History</h1>"), std::string::npos);
  // The ride endpoints still reach that ride by its id elsewhere.
  EXPECT_EQ(server_.get("/api/rides/history/samples", TestServer::bearer(owner_.token)).status, 200);
}

TEST_F(PagesApi, HistoryLinksCarryTheQueryTokenAndNeverLeakItAsReferrer) {
  const auto page = server_.get(history_target() + "&units=imperial");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(count(page.body, "<tr><td class=\"time-cell\">"), 2u);
  EXPECT_NE(page.body.find("/api/rides/" + ride_.id + "/summary?units=imperial&amp;token=" + owner_.token),
            std::string::npos);
  EXPECT_NE(page.body.find(" mi</td>"), std::string::npos);
  EXPECT_NE(page.body.find("korvane://routes/open?route_id="), std::string::npos) << "the first ride resumes";

  // Signed in by the bearer header only: the links carry no token.
  const auto bearer = server_.get("/api/rides/history?units=Imperial", TestServer::bearer(owner_.token));
  ASSERT_EQ(bearer.status, 200);
  EXPECT_EQ(bearer.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(bearer.body.find("token="), std::string::npos);
  EXPECT_NE(bearer.body.find("/api/rides/" + ride_.id + "/summary?units=metric\""), std::string::npos);
  EXPECT_EQ(bearer.body.find(" mi</td>"), std::string::npos) << "Imperial with a capital I is metric";

  const auto empty = server_.get("/api/rides/history?token=" + other_.token);
  EXPECT_NE(empty.body.find("No rides found for this rider."), std::string::npos);
}

TEST_F(PagesApi, SummaryPageOfOwnRidesOnly) {
  const auto page = server_.get(summary_target(ride_));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  EXPECT_NE(page.body.find("<h2>Power Zones</h2>"), std::string::npos);
  EXPECT_NE(page.body.find("<h2>Heart Rate Zones</h2>"), std::string::npos);
  EXPECT_NE(page.body.find("Sign in with Strava to upload this ride."), std::string::npos) << "no Strava link";
  EXPECT_NE(page.body.find("FTP used to determine power zones: 157 W"), std::string::npos)
      << "no FTP of the rider: 1.05 x the stored 150 W";

  for (const auto& [target, headers] : std::vector<std::pair<std::string, HeaderList>>{
           {"/api/rides/" + ride_.id + "/summary?token=" + other_.token, {}},
           {"/api/rides/" + ride_.id + "/summary", TestServer::bearer(other_.token)},
           {"/api/rides/no-such-ride/summary?token=" + owner_.token, {}}}) {
    const auto r = server_.get(target, headers);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, R"({"detail":"Ride not found"})") << target;
  }
}

TEST_F(PagesApi, BothPagesSendTheSecurityHeadersAndOnlyTheUploadScriptRunsByItsNonce) {
  db::StravaToken link{.user_id = owner_.user_id, .access_token = "a", .refresh_token = "r",
                       .expires_at = UtcTime(std::chrono::seconds(4102444800))};
  seed(server_, link);
  const std::regex kPolicy(
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; "
      "script-src 'nonce-([A-Za-z0-9_-]{22})'; connect-src 'self'; img-src 'self' data:");
  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    for (const auto& target : {history_target(), summary_target(ride_)}) {
      const auto page = server_.get(target);
      ASSERT_EQ(page.status, 200) << target;
      EXPECT_EQ(page.header("Cache-Control"), "no-store") << target;
      EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff") << target;
      EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer") << target;
      const std::string policy = page.header("Content-Security-Policy").value_or("");
      std::smatch nonce;
      ASSERT_TRUE(std::regex_match(policy, nonce, kPolicy)) << policy;
      nonces.insert(nonce[1]);
      if (target == summary_target(ride_)) {
        EXPECT_EQ(count(page.body, "<script"), 1u);
        EXPECT_NE(page.body.find("<script nonce=\"" + nonce[1].str() + "\">"), std::string::npos)
            << "the upload script carries this answer's nonce";
      } else {
        EXPECT_EQ(count(page.body, "<script"), 0u);
      }
    }
  }
  EXPECT_EQ(nonces.size(), 4u) << "a new nonce for every answer";
}

TEST_F(PagesApi, TheUploadButtonComesWithAStravaLinkAndCarriesThePageToken) {
  db::StravaToken link{.user_id = owner_.user_id, .access_token = "a", .refresh_token = "r",
                       .expires_at = UtcTime(std::chrono::seconds(4102444800))};
  seed(server_, link);
  const auto page = server_.get(summary_target(ride_));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"strava-btn\""), std::string::npos);
  EXPECT_NE(page.body.find("\"" + owner_.token + "\""), std::string::npos) << "the token as a script literal";
  EXPECT_NE(page.body.find("/api/rides/" + ride_.id + "/upload-to-strava"), std::string::npos);

  const auto bearer = server_.get("/api/rides/" + ride_.id + "/summary", TestServer::bearer(owner_.token));
  ASSERT_EQ(bearer.status, 200);
  EXPECT_EQ(bearer.body.find(owner_.token), std::string::npos) << "no token in a page opened by the header";
}

TEST_F(PagesApi, HostileStoredTextsReachThePagesOnlyAsText) {
  const auto history = server_.get(history_target());
  const auto summary = server_.get(summary_target(ride_));
  const auto uploaded = server_.get(summary_target(uploaded_));
  for (const auto* page : {&history, &summary, &uploaded}) {
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(page->body.find("alert('"), std::string::npos);
    EXPECT_EQ(page->body.find("alert(\""), std::string::npos);
    EXPECT_EQ(page->body.find("<b onmouseover"), std::string::npos);
    EXPECT_EQ(page->body.find("<img"), std::string::npos);
    EXPECT_LE(count(page->body, "</script"), 1u) << "at most the page's own upload script ends";
  }
  EXPECT_NE(history.body.find("&lt;b onmouseover=&#x27;x&#x27;&gt;Col&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(summary.body.find("<title>&lt;script&gt;alert(&#x27;ride&#x27;)&lt;/script&gt; &amp; &quot;co&quot;</title>"),
            std::string::npos);
  EXPECT_NE(uploaded.body.find("/activities/1&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(uploaded.body.find("View on Strava"), std::string::npos);
}

}  // namespace
}  // namespace korvane::testing
