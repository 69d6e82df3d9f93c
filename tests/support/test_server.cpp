/*
 * Runs the real application on its own thread and lets the test thread wait on it. start() builds
 * a Running (the ServerRunner and the thread that drives it) and blocks on a promise until the
 * runner reports the port it bound, or rethrows a start-up failure. on_loop() hands a coroutine to
 * the runner and blocks on a second promise until it has finished. advance_clock() goes through
 * on_loop(), so the manual clock moves on the server's loop. stop() joins the thread before
 * Running is destroyed, and the destructor calls it.
 */
#include "support/test_server.hpp"

#include "app/app.hpp"

#include <cstdlib>
#include <future>
#include <stdexcept>

namespace korvane::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so after the call `pattern` holds the name of
  // the directory it created.
  auto pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a directory that is already gone,
  // or only partly removable, is skipped silently.
  std::filesystem::remove_all(path_, ec);
}

struct TestServer::Running {
  Running(Settings settings, ServiceOptions options) : runner(std::move(settings), std::move(options)) {}
  ServerRunner runner;
  std::thread thread;
};

TestServer::TestServer(std::function<void(Settings&)> configure, TestServerOptions options)
    : clock_(options.manual_clock ? live::LiveClock::manual() : nullptr) {
  settings_.backend_dir = find_backend_dir();
  settings_.host = "127.0.0.1";
  // Port 0 lets the system choose a free port; the real port comes back through the callback in
  // start().
  settings_.port = 0;
  settings_.storage_dir = (dir_.path() / "cloud_data").string();
  settings_.database_url = "sqlite:///" + (dir_.path() / "cloud.db").string();
  settings_.jwt_secret = "test-secret-for-korvane-tests-0123456789";
  // Tests create guests and send snapshots far faster than any client: these two limits
  // are off unless a test sets them (their own tests do).
  settings_.device_rate_per_minute = 0;
  settings_.snapshot_rate_per_s = 0.0;
  // configure runs after every default, so it can override any of them, including the two limits
  // above.
  if (configure) configure(settings_);
  start();
}

TestServer::~TestServer() { stop(); }

void TestServer::start() {
  // A second start() on a running server does nothing. After stop(), a new runner opens the same
  // directory and database file, so stored rows survive a restart.
  if (running_) return;
  running_ = std::make_unique<Running>(settings_, ServiceOptions{.live_clock = clock_});
  std::promise<std::uint16_t> bound;
  auto bound_future = bound.get_future();
  // The thread uses `bound` only until it sets a value or an exception, and start() does not
  // return before bound_future.get() has received one of them.
  running_->thread = std::thread([this, &bound] {
    bool reported = false;
    const int status = running_->runner.run([&](std::uint16_t port) {
      reported = true;
      bound.set_value(port);
    });
    // Without this, a runner that returns before binding would leave get() below waiting forever;
    // the message carries run()'s status.
    if (!reported) bound.set_exception(std::make_exception_ptr(std::runtime_error(
        "test server failed to start (status " + std::to_string(status) + ")")));
  });
  try {
    port_ = bound_future.get();
  } catch (...) {
    // run() has already returned when the exception arrives, so the join ends promptly; resetting
    // running_ lets a later start() try again.
    running_->thread.join();
    running_.reset();
    throw;
  }
}

void TestServer::stop() {
  if (!running_) return;
  running_->runner.stop();
  running_->thread.join();
  running_.reset();
}

void TestServer::on_loop(std::function<boost::asio::awaitable<void>(Services&)> task) {
  if (!running_) throw std::runtime_error("test server is not running");
  std::promise<void> finished;
  auto result = finished.get_future();
  // `finished` lives on this frame; result.get() blocks until the completion handler has set it,
  // so the handler never outlives it.
  running_->runner.spawn(std::move(task), [&finished](std::exception_ptr error) {
    if (error) finished.set_exception(error);
    else finished.set_value();
  });
  result.get();
}

void TestServer::advance_clock(double seconds) {
  if (!clock_) throw std::logic_error("the test server runs on the steady clock");
  on_loop([this, seconds](Services&) -> boost::asio::awaitable<void> {
    // Runs on the loop thread, the same thread as the live service's waits. on_loop returns once
    // the clock has moved, but whatever those waits then do may still follow later.
    clock_->advance(seconds);
    co_return;
  });
}

HttpResult TestServer::get(const std::string& target, const HeaderList& headers) const {
  return http_request(port_, "GET", target, "", headers);
}

HttpResult TestServer::post(const std::string& target, const Json& body, const HeaderList& headers) const {
  return http_request(port_, "POST", target, json_text::http(body), headers);
}

HttpResult TestServer::request(const std::string& method, const std::string& target, const std::string& body,
                               const HeaderList& headers) const {
  return http_request(port_, method, target, body, headers);
}

}  // namespace korvane::testing
