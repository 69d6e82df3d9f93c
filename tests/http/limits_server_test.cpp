// The HTTP server's limits over the wire: each route's body limit (413 before the body is
// read), the cap on open connections (503), and the access log's redaction of tokens.
#include "http/server.hpp"

#include "common/log.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/wire_clients.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <type_traits>

namespace korvane::testing {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

http::Handler body_size() {
  return [](Request& request) -> asio::awaitable<Response> {
    co_return Response::text(std::to_string(request.body.size()));
  };
}

// An HttpServer over a router of the test's own, on a thread of its own.
class LocalServer {
 public:
  LocalServer(const http::Router& router, http::ServerLimits limits = {})
      : server_(io_, router, nullptr, "/ws", limits) {
    port_ = server_.listen("127.0.0.1", 0);
    server_.start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServer() {
    asio::post(io_, [this] {
      server_.stop_accepting();
      server_.close_connections();
    });
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Open connections and failed accepts, read on the server's own thread.
  std::size_t open_connections() {
    return on_loop([this] { return server_.open_connections(); });
  }
  std::uint64_t failed_accepts() {
    return on_loop([this] { return server_.failed_accepts(); });
  }

 private:
  template <class Read>
  std::invoke_result_t<Read&> on_loop(Read read) {
    std::promise<std::invoke_result_t<Read&>> value;
    asio::post(io_, [&] { value.set_value(read()); });
    return value.get_future().get();
  }

  asio::io_context io_;
  http::HttpServer server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string post_head(const std::string& target, std::size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

TEST(ServerLimits, EachRouteReadsBodiesUpToItsOwnLimit) {
  http::Router router;
  router.post("/small", body_size());
  router.post("/large", body_size(), {.body_limit = 4u << 20});
  LocalServer server(router);
  struct Case {
    std::string target;
    std::size_t size;
    int status;
  };
  const std::vector<Case> cases = {
      {"/small", http::kDefaultBodyLimit, 200},
      {"/small", http::kDefaultBodyLimit + 1, 413},
      {"/large", 3u << 20, 200},
      {"/large", (4u << 20) + 1, 413},
      {"/nowhere", http::kDefaultBodyLimit + 1, 413},  // unknown paths read no more than the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.size));
    const auto answer = raw_exchange(server.port(), post_head(c.target, c.size) + std::string(c.size, ' '));
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
    if (c.status == 200) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::to_string(c.size))) << answer;
    } else {
      EXPECT_TRUE(answer.ends_with(R"({"detail":"Request body too large"})")) << answer;
    }
  }
}

TEST(ServerLimits, ADeclaredLengthAboveTheLimitIsRefusedBeforeTheBodyIsSent) {
  http::Router router;
  router.post("/small", body_size());
  LocalServer server(router);
  // Only the header and a few bytes are sent: the answer must not wait for the 64 MiB.
  const auto start = std::chrono::steady_clock::now();
  const auto answer = raw_exchange(server.port(), post_head("/small", 64u << 20) + "{\"a\":", std::chrono::seconds(4));
  EXPECT_EQ(status_of(answer), 413) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ServerLimits, AChunkedBodyIsCutAtTheLimit) {
  http::Router router;
  router.post("/small", body_size());
  LocalServer server(router);
  std::string request = "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 17; ++i) request += "10000\r\n" + chunk + "\r\n";  // 17 x 64 KiB > 1 MiB
  request += "0\r\n\r\n";
  EXPECT_EQ(status_of(raw_exchange(server.port(), request)), 413);
}

TEST(ServerLimits, ConnectionsBeyondTheCapAreAnswered503) {
  http::Router router;
  router.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return Response::text("hi"); });
  LocalServer server(router, http::ServerLimits{.max_connections = 2});
  // Two idle keep-alive connections fill the cap.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(io);
    held.back().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  }
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 2; }));
  const auto refused = raw_exchange(server.port(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(refused), 503) << refused;
  EXPECT_NE(refused.find("Retry-After: 5"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with(R"({"detail":"Server is at its connection limit"})")) << refused;
  // A WebSocket upgrade is refused the same way.
  const auto upgrade = raw_exchange(server.port(),
                                    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(status_of(upgrade), 503) << upgrade;
  held.clear();
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 0; }));
  const auto served = http_request(server.port(), "GET", "/hello");
  EXPECT_EQ(served.status, 200);
}

// With no descriptor left, accept fails for as long as the pending connection waits: the
// loop pauses between attempts and logs the episode once, then serves the connection when
// descriptors are free again.
TEST(ServerLimits, AnAcceptFailureBacksOffAndIsLoggedOncePerEpisode) {
  http::Router router;
  router.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return Response::text("hi"); });
  LocalServer server(router);
  const LogCapture captured;
  // What the failure path does once before the descriptors run out: UBSan checks a type it
  // has not seen yet through a pipe, which it could not open then. A served request first
  // makes the server's loop run each of its tasks once (on a busy machine its thread may
  // not have started polling yet).
  ASSERT_EQ(http_request(server.port(), "GET", "/hello").status, 200);
  // ... and that connection is over before the descriptors run out (its last steps would
  // otherwise meet new types in the window).
  // (A connection leaves the count in the same step of the loop that closes it.)
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 0; }));
  log::write(log::Level::Error, "test", boost::system::error_code(EMFILE, boost::system::system_category()).message());
  captured.clear();
  asio::io_context io;  // its own descriptors first
  asio::ip::tcp::socket client(io);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open_now;
  }
  rlimit low = saved;
  low.rlim_cur = open_now + 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ::close(filler.back());  // one descriptor for the client's socket; none for the server's accept
  filler.pop_back();
  client.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  // Several attempts fail (pausing 10, 20, 40 ms between them) ...
  ASSERT_TRUE(eventually([&] { return server.failed_accepts() >= 4; }));
  EXPECT_EQ(captured.count("accept failed"), 1u);
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  asio::write(client, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string answer;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(captured.count("accept failed"), 1u);
  EXPECT_TRUE(captured.contains("accept recovered after"));
}

TEST(ServerLimits, TheAccessLogHidesTokensCodesAndStates) {
  http::Router router;
  router.get("/page", [](Request&) -> asio::awaitable<Response> { co_return Response::text("ok"); });
  LocalServer server(router);
  std::vector<std::string> lines;
  {
    const LogCapture captured(log::Level::Info);
    http_request(server.port(), "GET", "/page?ride=1&token=secret.jwt.value&x=2&to%6Ben=other-secret");
    http_request(server.port(), "GET", "/page?code=secret-code&state=secret.state&scope=read&st%61te=secret-2&codes=1");
    lines = captured.lines();
  }
  std::set<std::string> found;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    for (const std::string logged : {"GET /page?ride=1&token=***&x=2&to%6Ben=*** HTTP/1.1\" 200",
                                     "GET /page?code=***&state=***&scope=read&st%61te=***&codes=1 HTTP/1.1\" 200"}) {
      if (line.find(logged) != std::string::npos) found.insert(logged);
    }
  }
  EXPECT_EQ(found.size(), 2u);
}

}  // namespace
}  // namespace korvane::testing
