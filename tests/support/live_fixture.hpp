// Riders for live-riding tests: a guest account with its own WebSocket connections.
#pragma once

#include "db/database.hpp"
#include "support/accounts.hpp"
#include "support/eventually.hpp"
#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>

namespace korvane::testing {

inline Json snapshot(const std::string& route_id, std::int64_t seq, double lat, double lng, Json extra = Json::object()) {
  Json m = {{"type", "ride_snapshot"}, {"route_id", route_id}, {"seq", seq},     {"distance_m", 10.0 * seq},
            {"lat", lat},              {"lng", lng},           {"bearing", 90.0}, {"v_mps", 8.0},
            {"power", 210.0},          {"power_smoothed", 200.0}, {"grade_pct", 1.5}, {"state", "riding"}};
  for (auto& [key, value] : extra.items()) m[key] = value;
  return m;
}

// One connection of a guest: hello, auth and (optionally) a ride.
class Rider {
 public:
  Rider(const TestServer& server, Guest guest, int receive_buffer = 0)
      : guest_(std::move(guest)), ws_(server.ws("/ws", receive_buffer)) {
    hello_ = ws_.receive();
    ws_.send({{"type", "auth"}, {"token", guest_.token}});
    auth_ok_ = ws_.receive_type("auth_ok");
  }
  explicit Rider(const TestServer& server) : Rider(server, new_guest(server)) {}

  // Joins and returns the ride id (reads ride_joined and route).
  std::string join(const std::string& route_id, Json extra = Json::object()) {
    Json m = {{"type", "join_route"}, {"route_id", route_id}};
    for (auto& [key, value] : extra.items()) m[key] = value;
    ws_.send(m);
    joined_ = ws_.receive_type("ride_joined");
    route_ = ws_.receive();
    return joined_["ride_id"].get<std::string>();
  }
  Json ride(const std::string& route_id, std::int64_t seq, double lat, double lng, Json extra = Json::object()) {
    ws_.send(snapshot(route_id, seq, lat, lng, std::move(extra)));
    return ws_.receive_type("nearby_riders");
  }

  WsClient& ws() { return ws_; }
  const Guest& guest() const { return guest_; }
  const std::string& user_id() const { return guest_.user_id; }
  const Json& hello() const { return hello_; }
  const Json& auth_ok() const { return auth_ok_; }
  const Json& joined() const { return joined_; }
  const Json& route() const { return route_; }

 private:
  Guest guest_;
  WsClient ws_;
  Json hello_, auth_ok_, joined_, route_;
};

// A ride's sample log on the server's disk, and its lines (none when it does not exist).
inline std::filesystem::path log_file(const TestServer& server, const std::string& ride_id) {
  return std::filesystem::path(server.settings().rides_storage_dir()) / (ride_id + ".jsonl");
}
inline std::vector<std::string> log_lines(const TestServer& server, const std::string& ride_id) {
  std::ifstream in(log_file(server, ride_id));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads (and, with the server stopped, changes) the server's database from the test
// thread; WAL lets it read beside a running server.
class DbReader {
 public:
  explicit DbReader(const TestServer& server) : db_(server.settings().database_url) {}
  // Runs the statements in one write transaction.
  void write(std::vector<std::pair<std::string, std::optional<std::string>>> statements) {
    auto session = db_.session();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      co_await session.begin_write();
      for (const auto& [sql, parameter] : statements) {
        if (parameter) session.execute(sql, *parameter);
        else session.execute(sql);
      }
      session.commit();
    }, [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
    io.run();
  }
  template <class T, class... Args>
  std::optional<T> scalar(std::string_view sql, const Args&... args) {
    auto session = db_.session();
    return session.scalar<T>(sql, args...);
  }

 private:
  db::Database db_;
};

}  // namespace korvane::testing
