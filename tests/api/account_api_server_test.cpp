// The /api/account endpoints over the wire: the profile (absent versus null members, the
// ranges, the live rider's new name), the guard that keeps HTTP work of an account being
// merged or deleted from committing, and the deletion of an account.
#include "support/test_server.hpp"

#include "api/account_guard.hpp"
#include "common/json_read.hpp"
#include "support/live_fixture.hpp"
#include "storage/feedback_files.hpp"
#include "storage/ride_store.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using db::testing::RawConnection;

// Fixture with one running server. Its helpers go through the HTTP API with a bearer token, and
// `stored` reads the users row straight from the database to show what a request really committed.
class AccountTest : public ::testing::Test {
 protected:
  HttpResult patch(const std::string& token, const std::string& body) {
    return server_.request("PATCH", "/api/account/profile", body, TestServer::bearer(token));
  }
  HttpResult profile(const std::string& token) { return server_.get("/api/account/profile", TestServer::bearer(token)); }
  // Bypasses the API so the check sees the stored columns, with NULL coming back as the text NULL.
  // at(0) throws when no row has the id, so a missing user fails the test instead of comparing an
  // empty row.
  std::vector<std::string> stored(const std::string& user_id) {
    return RawConnection(server_.database_path())
        .rows("SELECT nickname, weight_kg, ftp FROM users WHERE id = '" + user_id + "'")
        .at(0);
  }

  TestServer server_;
};

TEST_F(AccountTest, ProfileReadsTheCallerAndNeedsAnAccount) {
  const auto guest = new_guest(server_);
  const auto r = profile(guest.token);
  EXPECT_EQ(r.status, 200);
  // A new guest has no nickname and no FTP, a weight of 75.0 and the display name Guest Rider, all
  // nested under user.
  EXPECT_EQ(r.body, R"({"user":{"id":")" + guest.user_id +
                        R"(","name":"Guest Rider","nickname":null,"avatar_url":null,"weight_kg":75.0,"ftp":null}})");
  // With no header, and with a token that does not verify, the profile is refused with 401. The
  // PATCH shows that writing is refused in the same way.
  EXPECT_EQ(server_.get("/api/account/profile").status, 401);
  EXPECT_EQ(patch("garbage", "{}").status, 401);
}

TEST_F(AccountTest, PatchTableOfCases) {
  const auto guest = new_guest(server_);
  struct Case {
    std::string body;
    int status;
    std::string detail;  // for 422 with a text detail; empty otherwise
    std::vector<std::string> after;  // nickname, weight_kg, ftp
  };
  // The cases run in order on one guest, so each `after` is the state left by all earlier rows. An
  // absent nickname clears it: the second row turns Ada into NULL. A weight that is absent or null
  // keeps its value. An absent FTP keeps its value, while a null FTP clears it. A 422 changes
  // nothing, even when other members of the same body were valid: the bad<name> row leaves 300.0
  // and NULL. The bounds 20, 300 and 3000 are accepted, and one step outside is refused.
  const Case cases[] = {
      {R"({"nickname":"Ada","weight_kg":70,"ftp":200})", 200, "", {"Ada", "70.0", "200"}},
      {R"({"weight_kg":80})", 200, "", {"NULL", "80.0", "200"}},
      {R"({"nickname":"Ada","weight_kg":20})", 200, "", {"Ada", "20.0", "200"}},
      {R"({"nickname":"Ada","weight_kg":300})", 200, "", {"Ada", "300.0", "200"}},
      {R"({"nickname":"Bo","weight_kg":19.9})", 422, "Weight must be between 20 and 300 kg", {"Ada", "300.0", "200"}},
      {R"({"nickname":"Bo","weight_kg":300.1})", 422, "Weight must be between 20 and 300 kg", {"Ada", "300.0", "200"}},
      {R"({"nickname":"Bo","weight_kg":NaN})", 422, "Weight must be between 20 and 300 kg", {"Ada", "300.0", "200"}},
      {R"({"nickname":"Ada","weight_kg":null})", 200, "", {"Ada", "300.0", "200"}},
      {R"({"nickname":"Ada","ftp":0})", 422, "FTP must be between 1 and 3000 W", {"Ada", "300.0", "200"}},
      {R"({"nickname":"Ada","ftp":3001})", 422, "FTP must be between 1 and 3000 W", {"Ada", "300.0", "200"}},
      {R"({"nickname":"Ada","ftp":3000})", 200, "", {"Ada", "300.0", "3000"}},
      {R"({"nickname":"Ada"})", 200, "", {"Ada", "300.0", "3000"}},
      {R"({"nickname":"Ada","ftp":null})", 200, "", {"Ada", "300.0", "NULL"}},
      {R"({"nickname":"bad<name>","weight_kg":90,"ftp":250})", 422, "", {"Ada", "300.0", "NULL"}},
      {R"({"nickname":"Ada","weight_kg":"heavy"})", 422, "", {"Ada", "300.0", "NULL"}},
      {R"({"nickname":"Ada","ftp":2.5})", 422, "", {"Ada", "300.0", "NULL"}},
      {R"({"nickname":7})", 422, "", {"Ada", "300.0", "NULL"}},
      {R"({})", 200, "", {"NULL", "300.0", "NULL"}},
  };
  // SCOPED_TRACE tags every failure with the body of the case, because the rows share one guest
  // and a failure early on would make later rows misleading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = patch(guest.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body, R"({"detail":")" + c.detail + R"("})");
    }
    // A successful patch answers with exactly the body that a later GET of the profile returns.
    if (c.status == 200) {
      EXPECT_EQ(r.body, profile(guest.token).body) << "the answer is the stored profile";
    }
    // Checked on every row, including refused ones, to show that a 422 left the stored row
    // unchanged.
    EXPECT_EQ(stored(guest.user_id), c.after);
  }
}

// A rename must reach other riders on the route at once: the nearby list uses the current name,
// not the name the rider joined with.
TEST_F(AccountTest, ARiderOnARouteIsShownWithTheNewName) {
  Rider a(server_);
  Rider b(server_);
  a.join("route-1");
  b.join("route-1");
  // a sends a position before the rename, so b's ride afterwards must list a, and by the new name.
  a.ride("route-1", 1, 45.0, 7.0);
  EXPECT_EQ(patch(a.guest().token, R"({"nickname":"Speedy Ada"})").status, 200);
  const auto nearby = b.ride("route-1", 1, 45.0, 7.0);
  ASSERT_EQ(nearby["riders"].size(), 1u);
  EXPECT_EQ(nearby["riders"][0]["name"], "Speedy Ada");
}

// While the account is fenced off, feedback is refused with 409 and leaves no file and no
// analytics row. Lifting the fence makes the same request succeed.
TEST_F(AccountTest, FeedbackOfAFencedOffAccountWritesNoFile) {
  const auto guest = new_guest(server_);
  const Json feedback = {{"message", "Great ride"}, {"app_version", "1.0"}, {"machine_id", "m-1"}};
  // revoke_user runs on the server's own loop and puts up the fence that the 409 message below
  // reports.
  server_.on_loop([&](Services& app) -> boost::asio::awaitable<void> {
    co_await app.ride_engine.revoke_user(guest.user_id);
  });
  const auto busy = server_.post("/api/feedback", feedback, TestServer::bearer(guest.token));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"detail":"Account is being merged or deleted"})");
  // Neither a feedback file nor an analytics event exists, so the fence is checked before either
  // write.
  EXPECT_TRUE(feedback_files::find_user_feedback_files(server_.settings().storage_dir, guest.user_id).empty());
  EXPECT_EQ(RawConnection(server_.database_path()).value("SELECT COUNT(*) FROM analytics_events"), "0");
  // Rows may still be written while the fence is up: the deletion or merge that follows
  // reads them inside its own transaction.
  EXPECT_EQ(patch(guest.token, R"({"nickname":"Ada"})").status, 200);

  // The path taken after a failed deletion lifts the fence again, which shows that the 409 came
  // from the fence alone.
  server_.on_loop([&](Services& app) -> boost::asio::awaitable<void> {
    co_await app.ride_engine.restore_user_after_failed_deletion(guest.user_id, {});
  });
  EXPECT_EQ(server_.post("/api/feedback", feedback, TestServer::bearer(guest.token)).status, 200);
  EXPECT_EQ(feedback_files::find_user_feedback_files(server_.settings().storage_dir, guest.user_id).size(), 1u);
}

// A session guarded for an account checks at commit that the account still exists. If the user row
// was deleted in between, the commit throws a 401 and leaves no open write transaction.
TEST_F(AccountTest, AGuardedCommitForAnAccountThatWentAwayIsRolledBack) {
  const auto guest = new_guest(server_);
  server_.on_loop([&](Services& app) -> boost::asio::awaitable<void> {
    auto work = app.session();
    // Ties this session to the account before any write, so that both the file-write check and the
    // commit test the account.
    guard_account_work(app, work, guest.user_id);
    co_await work.begin_write();
    work.execute("INSERT INTO client_sessions (session_id, user_id, machine_id, app_version) VALUES (?, ?, 'm', '1')",
                 "cs-1", guest.user_id);
    // While the user still exists the check before file writes passes. The first insert is then
    // rolled back so that it leaves no row.
    EXPECT_NO_THROW(work.check_before_file_write());
    work.rollback();

    // The account is deleted while the request waits (here: before it begins writing).
    auto deletion = app.session();
    // A separate session deletes the user and commits between the two write transactions of
    // `work`, as a deletion finishing while a request waits would do.
    co_await deletion.begin_write();
    deletion.execute("DELETE FROM users WHERE id = ?", guest.user_id);
    deletion.commit();

    co_await work.begin_write();
    work.execute("INSERT INTO client_sessions (session_id, user_id, machine_id, app_version) VALUES (?, ?, 'm', '1')",
                 "cs-2", guest.user_id);
    try {
      work.commit();
      ADD_FAILURE() << "committed for a user that is gone";
    } catch (const http::HttpError& error) {
      EXPECT_EQ(error.status(), 401);
      EXPECT_EQ(error.detail(), "Authentication required");
    }
    // After the refused commit the session is no longer inside a write transaction, so it cannot
    // be committed later by mistake.
    EXPECT_FALSE(work.in_write_transaction());
  });
  // Neither cs-1, which was rolled back, nor cs-2, whose commit was refused, reached the table.
  EXPECT_EQ(RawConnection(server_.database_path()).value("SELECT COUNT(*) FROM client_sessions"), "0");
}

// Deleting A removes A's user row, ride log, route with its summary file, sync metadata and
// feedback. B's copies of each, and B's ride on A's route, are kept. A's socket is closed, and B
// is told that A left.
TEST_F(AccountTest, DeletingAnAccountTakesItsRidesFeedbackStravaFilesAndRoutes) {
  const auto& settings = server_.settings();
  const fs::path strava_dir = settings.strava_storage_dir();
  // Creates the parent directories and a small JSON file, and returns the path so that its
  // existence can be checked after the deletion.
  const auto make_file = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{}";
    return path;
  };
  Rider a(server_);
  Rider b(server_);
  const auto a_route_file = make_file(strava_dir / "routes" / "summary" / "1-a.json");
  const auto b_route_file = make_file(strava_dir / "routes" / "summary" / "1-b.json");
  const auto a_meta = make_file(strava_dir / "sync_meta" / (a.user_id() + "_activities.json"));
  const auto b_meta = make_file(strava_dir / "sync_meta" / (b.user_id() + "_activities.json"));
  // Gives each user a strava_route route whose summary_file_path is one of the files above, so
  // only A's route and file should go with A.
  DbReader(server_).write(
      {{"INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m, created_by, "
        "summary_file_path) VALUES ('r-a', 'A', 'strava_route', '1', 0, 0, '" + a.user_id() + "', '" +
            a_route_file.string() + "'), ('r-b', 'B', 'strava_route', '1', 0, 0, '" + b.user_id() + "', '" +
            b_route_file.string() + "')",
        std::nullopt}});
  const Json feedback = {{"message", "Great ride"}, {"app_version", "1.0"}, {"machine_id", "m-1"}};
  ASSERT_EQ(server_.post("/api/feedback", feedback, TestServer::bearer(a.guest().token)).status, 200);
  ASSERT_EQ(server_.post("/api/feedback", feedback, TestServer::bearer(b.guest().token)).status, 200);

  // A rides its own route, B rides it too.
  const auto ride_a = a.join("r-a");
  // B joins A's own route, so the deletion has to keep B's ride even though the route it rode is
  // removed.
  const auto ride_b = b.join("r-a");
  a.ride("r-a", 1, 45.0, 7.0);
  // The one rider B sees nearby is A, which the rider_left check after the deletion relies on.
  ASSERT_EQ(b.ride("r-a", 1, 45.0, 7.0)["riders"].size(), 1u);
  const RideStore rides(settings.storage_dir, settings.rides_storage_subdir);
  ASSERT_TRUE(fs::exists(rides.log_path(ride_a)));

  const auto r = server_.request("DELETE", "/api/account", "", TestServer::bearer(a.guest().token));
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");

  // B's socket receives a rider_left message that carries A's ride id both as id and as ride_id,
  // together with A's user id.
  const auto left = b.ws().receive_type("rider_left");
  EXPECT_EQ(json_text::ws(left), R"({"type":"rider_left","id":")" + ride_a + R"(","rider_id":")" + a.user_id() +
                                     R"(","ride_id":")" + ride_a + R"("})");
  EXPECT_TRUE(b.ride("r-a", 2, 45.0, 7.0)["riders"].empty()) << "A vanished from the route";
  // Waiting on A's socket for a type that is never sent throws, so no message reached A after the
  // deletion.
  EXPECT_THROW(a.ws().receive_type("never"), std::exception);
  EXPECT_TRUE(a.ws().closed()) << "A's connection is closed";

  RawConnection raw(server_.database_path());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM users WHERE id = '" + a.user_id() + "'"), "0");
  // B's ride survives with route_id still r-a, although route r-a itself is gone.
  EXPECT_EQ(raw.rows("SELECT id, route_id FROM rides"), (std::vector<std::vector<std::string>>{{ride_b, "r-a"}}));
  EXPECT_EQ(raw.rows("SELECT id FROM routes"), (std::vector<std::vector<std::string>>{{"r-b"}}));
  for (const auto& gone : {rides.log_path(ride_a), a_route_file, a_meta}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const auto& kept : {rides.log_path(ride_b), b_route_file, b_meta}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(feedback_files::find_user_feedback_files(settings.storage_dir, a.user_id()).empty());
  EXPECT_EQ(feedback_files::find_user_feedback_files(settings.storage_dir, b.user_id()).size(), 1u);

  // The old token no longer signs anyone in.
  EXPECT_EQ(server_.get("/auth/me", TestServer::bearer(a.guest().token)).status, 401);
  // A second deletion with the same token fails authentication and is not reported as a missing
  // account. Without any header it is 401 as well.
  EXPECT_EQ(server_.request("DELETE", "/api/account", "", TestServer::bearer(a.guest().token)).status, 401);
  EXPECT_EQ(server_.request("DELETE", "/api/account").status, 401);
}

// A deletion request for an account that is already fenced off is refused with 409, and the user
// row stays.
TEST_F(AccountTest, ADeletionWhileTheAccountIsFencedOffIsRefused) {
  const auto guest = new_guest(server_);
  server_.on_loop([&](Services& app) -> boost::asio::awaitable<void> {
    co_await app.ride_engine.revoke_user(guest.user_id);
  });
  const auto busy = server_.request("DELETE", "/api/account", "", TestServer::bearer(guest.token));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"detail":"Account deletion already in progress"})");
  // The only user still exists, so the refused request deleted nothing.
  EXPECT_EQ(RawConnection(server_.database_path()).value("SELECT COUNT(*) FROM users"), "1");
}

}  // namespace
}  // namespace korvane::testing
