#include "app/app.hpp"

#include "api/account_api.hpp"
#include "api/auth_api.hpp"
#include "api/classic_api.hpp"
#include "api/client_api.hpp"
#include "api/health_api.hpp"
#include "api/metrics_api.hpp"
#include "api/openapi_api.hpp"
#include "api/overlay_api.hpp"
#include "api/pages_api.hpp"
#include "api/riders_api.hpp"
#include "api/routes_api.hpp"
#include "api/rides_api.hpp"
#include "api/static_api.hpp"
#include "api/strava_api.hpp"
#include "api/strava_auth_api.hpp"
#include "app/logging_setup.hpp"
#include "app/systemd_notify.hpp"
#include "client/feedback_index.hpp"
#include "common/log.hpp"
#include "db/schema.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>

namespace korvane {
namespace {

namespace asio = boost::asio;
const log::Logger kLog("cloud.main");

}  // namespace

http::Router build_router(Services& services) {
  http::Router router;
  register_health_routes(router, services);
  register_metrics_routes(router, services);
  register_static_routes(router, services);
  register_auth_routes(router, services);
  register_strava_auth_routes(router, services);
  register_client_routes(router, services);
  register_account_routes(router, services);
  register_riders_routes(router, services);
  register_overlay_routes(router, services);
  register_strava_routes(router, services);
  register_classic_routes(router, services);
  register_route_routes(router, services);
  register_rides_routes(router, services);
  register_pages_routes(router, services);
  register_openapi_route(router);  // last: it describes the whole table
  return router;
}

namespace {

// Connections and the ride logs kept open share the descriptor limit with a reserve.
http::ServerLimits server_limits(Services& services) {
  const auto budget = http::fit_descriptor_budget(
      static_cast<std::size_t>(std::max<std::int64_t>(1, services.settings.max_connections)), kDefaultMaxOpenRideLogs);
  services.ride_store.set_max_open_logs(budget.open_logs);
  http::ServerLimits limits;
  limits.max_connections = std::max<std::size_t>(1, budget.connections);
  return limits;
}

}  // namespace

App::App(Settings settings, asio::io_context& io, ServiceOptions options)
    : io_(io),
      services_(std::move(settings), io.get_executor(), std::move(options)),
      router_(build_router(services_)),
      server_(io_, router_,
              [this](std::shared_ptr<http::WebSocket> websocket) {
                return services_.ws_handler.handle(std::move(websocket));
              },
              "/ws", server_limits(services_)) {
  add_server_metrics(services_.metrics, services_, server_.metrics());
}

App::~App() = default;

asio::awaitable<void> App::startup() {
  const auto& settings = services_.settings;
  // Written whatever the log level, like the signing-key warning below: who may push HTML
  // to every client is a deployment decision the operator must see.
  if (settings.overlays_open_to_all()) {
    log::write_always(log::Level::Warning, kLog.name(),
                      "overlay_publisher_ids is *: overlays are open to any signed-in caller");
  } else if (settings.overlay_publisher_ids.empty()) {
    log::write_always(log::Level::Info, kLog.name(),
                      "overlay_publisher_ids is empty: overlays are closed (nobody may publish them)");
  }
  if (settings.uses_development_jwt_secret()) {
    // Written whatever the log level (ERROR by default): anyone who reads the source can
    // sign session tokens for every account of such a server.
    log::write_always(log::Level::Warning, kLog.name(),
               "jwt_secret is the built-in development key: anyone can forge session tokens; set JWT_SECRET "
               "to a long random value");
  }
  co_await db::init_db(services_.database);
  {
    // Feedback files written before the index existed (or left by a crash between a file
    // and its row) get their rows now, so deletions and merges find them.
    auto session = services_.session();
    const auto indexed = co_await feedback_index::index_unlisted_files(session, settings.storage_dir);
    if (indexed > 0) kLog.info("feedback index: added %d files", indexed);
  }

  services_.ride_engine.start();
  // Beside serving: summarising old logs must not keep the server from answering.
  asio::co_spawn(
      services_.executor,
      [engine = &services_.ride_engine]() -> asio::awaitable<void> {
        try {
          co_await engine->backfill_ride_summaries();
        } catch (...) {
          kLog.exception("ride_summary backfill failed");
        }
      },
      asio::detached);
}

std::uint16_t App::listen() {
  return server_.listen(services_.settings.host, static_cast<std::uint16_t>(services_.settings.port));
}

void App::start_serving() { server_.start(); }

asio::awaitable<void> App::shutdown() {
  server_.stop_accepting();
  services_.ws_handler.stop();
  try {
    co_await services_.ride_engine.stop();
  } catch (...) {
    server_.close_connections();
    throw;
  }
  server_.close_connections();
}

namespace {

// A start-up or serving failure, logged and written to standard error.
void report_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    kLog.log_with(log::Level::Critical, error, "server failed: %s", e.what());
    std::cerr << "cloud_server: " << e.what() << std::endl;
  }
}

}  // namespace

ServerRunner::ServerRunner(Settings settings, ServiceOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

ServerRunner::~ServerRunner() = default;

int ServerRunner::run(std::function<void(std::uint16_t)> on_listening) {
  int status = 0;
  {
    std::optional<App> built;
    try {
      built.emplace(settings_, io_, options_);
    } catch (...) {
      report_failure(std::current_exception());
      return 1;
    }
    App& app = *built;
    app_ = &app;
    asio::signal_set signals(io_, SIGINT, SIGTERM);
    wake_ = [&signals] { signals.cancel(); };
    auto serve = [&]() -> asio::awaitable<void> {
      std::exception_ptr failure;
      try {
        co_await app.startup();
        const auto port = app.listen();
        app.start_serving();
        const systemd_notify::ServingNotice serving_notice(io_);
        if (on_listening) on_listening(port);
        if (!stop_requested_) {
          boost::system::error_code ec;
          co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      // The shut-down runs also after a failed start-up, and the loop below then runs until
      // every task has ended: no task of the application may outlive it (a coroutine frame
      // destroyed later would reach objects that are gone).
      try {
        co_await app.shutdown();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
      signals.clear();
      if (failure) std::rethrow_exception(failure);
    };
    asio::co_spawn(io_, serve(), [&](std::exception_ptr error) {
      if (error) {
        report_failure(error);
        status = 1;
      }
    });
    io_.run();
    wake_ = nullptr;
    app_ = nullptr;
  }
  return status;
}

void ServerRunner::spawn(std::function<asio::awaitable<void>(Services&)> task,
                         std::function<void(std::exception_ptr)> done) {
  asio::post(io_, [this, task = std::move(task), done = std::move(done)]() mutable {
    if (app_ == nullptr) {
      done(std::make_exception_ptr(std::runtime_error("server is not running")));
      return;
    }
    // The task object must outlive the coroutine it starts: a lambda's captures live in the
    // lambda, not in the coroutine frame.
    auto owner = [](std::function<asio::awaitable<void>(Services&)> t, Services& services) -> asio::awaitable<void> {
      co_await t(services);
    };
    asio::co_spawn(io_, owner(std::move(task), app_->services()), std::move(done));
  });
}

void ServerRunner::stop() {
  stop_requested_ = true;
  asio::post(io_, [this] {
    if (wake_) wake_();
  });
}

int run_cloud_server() {
  try {
    const auto& settings = get_settings();
    configure_logging("cloud-backend");
    ServerRunner runner(settings);
    return runner.run();
  } catch (const std::exception& e) {
    std::cerr << "cloud_server: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace korvane
