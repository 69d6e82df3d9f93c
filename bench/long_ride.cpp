// A ride with a very long log, finalized against a running server while other riders ride
// (bench/finalize_long_ride runs it beside bench/live_load at level (c)).
//
//   long_ride --port P --rides-dir DIR [--hours H] [--hz HZ]
//
// Signs in a guest, joins a route and, while the connection stays open, writes H hours of
// samples at HZ (default 24 h at 10 Hz: 864 000 lines, about 330 MB) straight into the
// ride's log in DIR (the server holds no descriptor of a log it has not appended to), in the
// server's own line form. Then prints "ready" and waits for a line on standard input; then
// sends a durable end_ride with a final snapshot and waits for ride_ended. Prints one JSON
// line: the samples written, the log's bytes and the finalization's time from the request
// to ride_ended.
#include "storage/ride_store.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string port;
  std::filesystem::path rides_dir;
  double hours = 24.0;
  double hz = 10.0;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + name);
    const std::string value = argv[++i];
    if (name == "--port") o.port = value;
    else if (name == "--rides-dir") o.rides_dir = value;
    else if (name == "--hours") o.hours = std::atof(value.c_str());
    else if (name == "--hz") o.hz = std::atof(value.c_str());
    else throw std::invalid_argument("unknown option " + name);
  }
  if (o.port.empty() || o.rides_dir.empty()) {
    throw std::invalid_argument("usage: long_ride --port P --rides-dir DIR [--hours H] [--hz HZ]");
  }
  return o;
}

nlohmann::json receive(websocket::stream<tcp::socket>& ws, const std::string& type) {
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    if (message.value("type", "") == type) return message;
  }
}

nlohmann::json snapshot(std::int64_t seq) {
  return {{"type", "ride_snapshot"}, {"route_id", "long-route"}, {"seq", seq},        {"distance_m", 1000.0},
          {"lat", 10.0},             {"lng", 10.0},              {"bearing", 90.0},   {"v_mps", 8.0},
          {"power", 220.0},          {"power_smoothed", 215.0},  {"grade_pct", 0.5},  {"state", "riding"}};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    const auto began = Clock::now();
    asio::io_context io;
    const auto endpoints = tcp::resolver(io).resolve("127.0.0.1", options.port);

    // A guest.
    std::string token;
    {
      beast::tcp_stream stream(io);
      stream.connect(endpoints);
      bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/auth/device", 11};
      request.set(bhttp::field::host, "127.0.0.1");
      request.prepare_payload();
      bhttp::write(stream, request);
      beast::flat_buffer buffer;
      bhttp::response<bhttp::string_body> response;
      bhttp::read(stream, buffer, response);
      token = nlohmann::json::parse(response.body()).at("token").get<std::string>();
    }

    websocket::stream<tcp::socket> ws(io);
    asio::connect(ws.next_layer(), endpoints);
    ws.handshake("127.0.0.1", "/ws");
    ws.text(true);
    receive(ws, "hello");
    ws.write(asio::buffer(nlohmann::json{{"type", "auth"}, {"token", token}}.dump()));
    receive(ws, "auth_ok");
    ws.write(asio::buffer(nlohmann::json{{"type", "join_route"}, {"route_id", "long-route"}}.dump()));
    const std::string ride_id = receive(ws, "ride_joined").at("ride_id").get<std::string>();

    // The log, written in the server's line form.
    const auto samples = static_cast<std::int64_t>(options.hours * 3600.0 * options.hz);
    const auto step_ms = static_cast<std::int64_t>(1000.0 / options.hz);
    std::FILE* log = std::fopen((options.rides_dir / (ride_id + ".jsonl")).c_str(), "a");
    if (log == nullptr) throw std::runtime_error("cannot open the ride's log");
    std::string text;
    korvane::RideSample s;
    s.wall_ts = "2026-01-02T03:04:05.123456+00:00";
    s.lat = 10.0;
    s.lng = 10.0;
    s.elevation_m = 120.0;
    s.grade_pct = 0.5;
    s.cadence = 90.0;
    s.hr = 140.0;
    s.distance_delta_m = 0.8;
    s.elevation_gain_delta_m = 0.01;
    std::uint64_t bytes = 0;
    for (std::int64_t i = 0; i < samples; ++i) {
      s.t_ms = i * step_ms;
      s.distance_m = 0.8 * static_cast<double>(i);
      s.speed_mps = 8.0 + static_cast<double>(i % 7) * 0.1;
      s.power_raw = 200.0 + static_cast<double>(i % 50);
      s.power_smoothed = 200.0 + static_cast<double>(i % 40);
      s.seq = i;
      s.distance_ridden_m = 0.8 * static_cast<double>(i);
      s.elevation_gain_m = 0.01 * static_cast<double>(i);
      text.clear();
      korvane::append_ride_sample_line(text, s);
      bytes += text.size();
      std::fwrite(text.data(), 1, text.size(), log);
    }
    std::fclose(log);
    std::cout << "ready " << samples << " samples, " << bytes << " bytes, written in "
              << std::chrono::duration<double>(Clock::now() - began).count() << " s" << std::endl;
    std::string go;
    std::getline(std::cin, go);
    nlohmann::json end = {{"type", "end_ride"},
                          {"ride_id", ride_id},
                          {"operation_id", "long-ride-end"},
                          {"final_snapshot", snapshot(samples + 1)}};
    const auto sent = Clock::now();
    ws.write(asio::buffer(end.dump()));
    receive(ws, "ride_ended");
    const double finalize_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    ws.close(websocket::close_code::normal);
    std::cout << nlohmann::json{{"ride_id", ride_id}, {"samples", samples}, {"log_bytes", bytes},
                                {"finalize_ms", finalize_ms}}
                     .dump()
              << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "long_ride: " << e.what() << "\n";
    return 1;
  }
}
