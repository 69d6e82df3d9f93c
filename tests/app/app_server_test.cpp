/*
 * Starts the HTTP server in process through TestServer, one per test, and checks its behaviour
 * over real sockets. It covers the health check, JSON bodies for 404 and 405, start-up creating
 * its storage directories, and static files confined to the classic folder. It also covers
 * keep-alive, refusal of oversized and malformed requests, data surviving a stop and start,
 * start-up failing on a database that cannot be opened, connection tasks ending after a failed
 * shutdown, and the warning for the development signing key. Requests go through TestServer's
 * helpers or through raw_exchange when exact bytes matter.
 */
#include "support/test_server.hpp"

#include "common/log.hpp"
#include "support/live_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace korvane::testing {
namespace {

TEST(Server, HealthAnswersWithOrWithoutBearer) {
  TestServer server;
  // An empty header list and an invalid bearer token must get the same 200 answer, so health never
  // looks at authentication.
  for (const auto& headers : {HeaderList{}, TestServer::bearer("garbage")}) {
    const auto r = server.get("/health", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

TEST(Server, UnknownPathAndWrongMethodAnswerJsonDetails) {
  TestServer server;
  auto r = server.get("/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  r = server.request("POST", "/health", "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
}

// The three subdirectories must exist right after start-up. Only files under storage/classic are
// served. Every escape attempt (a literal .., percent-encoded dots, encoded slashes, an encoded
// absolute path) must get 404 like a missing file, so secret.txt one level up stays out of reach.
TEST(Server, StartUpCreatesDirectoriesAndServesClassicStatics) {
  TestServer server;
  const std::filesystem::path storage = server.settings().storage_dir;
  EXPECT_TRUE(std::filesystem::is_directory(storage / "strava"));
  EXPECT_TRUE(std::filesystem::is_directory(storage / "classic"));
  EXPECT_TRUE(std::filesystem::is_directory(storage / "rides"));
  std::filesystem::create_directories(storage / "classic" / "thumbs");
  std::ofstream(storage / "classic" / "thumbs" / "r1.svg") << "<svg/>";
  std::ofstream(storage / "secret.txt") << "secret";

  auto r = server.get("/static/classic/thumbs/r1.svg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<svg/>");
  EXPECT_EQ(r.header("content-type"), "image/svg+xml");
  for (std::string target : {"/static/classic/../secret.txt", "/static/classic/%2e%2e/secret.txt",
                             "/static/classic/thumbs%2F..%2F..%2Fsecret.txt", "/static/classic/%2Fetc%2Fpasswd",
                             "/static/classic/missing.svg"}) {
    EXPECT_EQ(server.get(target).status, 404) << target;
  }
}

TEST(Server, KeepsConnectionsAliveAndRefusesOversizedOrBrokenRequests) {
  TestServer server;
  // Both requests travel on one connection. The second one asks to close, which ends the exchange
  // after two responses.
  const auto two = raw_exchange(server.port(),
                                "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t count = 0;
  // Each search restarts one past the last match, so overlapping finds are impossible and count is
  // the number of 200 status lines.
  for (auto pos = two.find("HTTP/1.1 200"); pos != std::string::npos; pos = two.find("HTTP/1.1 200", pos + 1)) ++count;
  EXPECT_EQ(count, 2u) << two;

  // A single 64 KiB header must be answered with 431 at the very start of the reply.
  const auto huge = raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " +
                                                    std::string(64 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.rfind("HTTP/1.1 431", 0), 0u) << huge.substr(0, 80);

  const auto broken = raw_exchange(server.port(), "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(broken.rfind("HTTP/1.1 400", 0), 0u) << broken.substr(0, 80);
}

TEST(Server, StopsAndStartsAgainOnTheSameData) {
  TestServer server;
  // POST /auth/device creates an account and returns its token. After the same TestServer stops
  // and starts again, that token must still resolve to the same user.
  const auto opened = server.request("POST", "/auth/device");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const auto token = opened.json()["token"].get<std::string>();
  const auto user_id = opened.json()["user"]["id"].get<std::string>();
  server.stop();
  server.start();
  EXPECT_EQ(server.get("/health").status, 200);
  // The account and its token outlive the restart: same database, same signing key.
  const auto me = server.get("/auth/me", TestServer::bearer(token));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["user"]["id"], user_id);
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

TEST(Server, StartUpCreatesTheDatabaseAndStopsWhenItCannotBeOpened) {
  {
    TestServer server;
    EXPECT_TRUE(std::filesystem::exists(server.database_path()));
  }
  // A PostgreSQL URL and an SQLite file inside a directory that cannot exist must both make the
  // constructor throw runtime_error.
  for (std::string url : {"postgresql://localhost/x", "sqlite:////proc/no-such-dir/x.db"}) {
    EXPECT_THROW(TestServer([&](Settings& s) { s.database_url = url; }), std::runtime_error) << url;
  }
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

// A shut-down that fails (here: a ride's summary cannot be written) still lets every
// connection's task end before the application goes away.
TEST(Server, AFailedShutDownStillEndsEveryConnectionTask) {
  // Rider a joins route-1 and a second WebSocket connection stays open. Dropping ride_summary
  // makes saving the active ride fail during stop, and the log must still show each connection's
  // close.
  TestServer server;
  Rider a(server);
  a.join("route-1");
  auto watcher = server.ws();
  const auto watcher_id = watcher.receive()["user_id"].get<std::string>();
  DbReader(server).write({{"DROP TABLE ride_summary", std::nullopt}});
  // The capture starts just before stop, so it records what the shutdown logs at Info and above.
  const LogCapture captured(log::Level::Info);
  server.stop();
  EXPECT_TRUE(captured.contains("server failed")) << "the failure is reported";
  EXPECT_TRUE(captured.contains("ws closed during receive: connection_id=" + watcher_id));
  EXPECT_TRUE(captured.contains("ws closed during receive: connection_id=" + a.hello()["user_id"].get<std::string>()));
}

TEST(Server, StartingWithTheDevelopmentSigningKeyWarns) {
  const LogCapture captured;
  { TestServer server([](Settings& s) { s.jwt_secret = Settings::kDevelopmentJwtSecret; }); }
  { TestServer server; }
  // The second server runs with default settings, so a count of one shows that only the first
  // server logged the warning.
  EXPECT_EQ(captured.count("[WARNING] [cloud-backend] cloud.main: jwt_secret is the built-in"), 1u)
      << "at the default level, and only for the development key";
}

}  // namespace
}  // namespace korvane::testing
