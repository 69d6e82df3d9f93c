// Load generator for the live snapshot path. One thread, many connections: it creates R
// guest accounts (POST /auth/device), opens one /ws connection per guest, authenticates,
// joins a route, then sends ride_snapshot at a fixed rate per rider (rising seq, plausible
// values, riders moving along their routes) and times each snapshot's nearby_riders answer.
//
//   live_load --port P [--host 127.0.0.1] --riders R --rate HZ [--routes N]
//             [--layout region|world] [--spread-km KM] [--warmup S] [--duration S]
//             [--server-pid PID] [--ramp HZ,HZ,... [--p99-limit-ms MS]]
//
// Riders are dealt round-robin onto N routes ("load-route-<k>", ids that name no stored
// route: positions come from the snapshots). The riders of one route ride at the same speed
// spread evenly over --spread-km, so with a spread below the nearby radius every rider of a
// route sees all the others. Route starts lie 12 km apart: on a grid around one centre
// (region) or at towns in several countries, one of them crossing the 180th meridian (world).
//
// Latency is measured from the moment a snapshot is handed to the socket to the arrival of
// that rider's next nearby_riders answer (the server answers a connection's messages in
// order). Only snapshots sent inside the measured window count. Server CPU comes from
// /proc/<pid>/stat (utime + stime, 10 ms ticks) and, more precisely, from the run time of
// every thread in /proc/<pid>/task/*/schedstat.
//
// With --ramp the rates are run one after the other on the same connections (each with its
// own warm-up and window) until one misses its p99 limit or its offered rate; the summary
// names the highest rate that held.
//
// Output: progress on standard error; a table-like summary and, as the last line of
// standard output, one JSON object with the figures.
//
// Soak mode (--soak S): for S seconds every rider joins, rides at --rate, and then either
// drops its connection without a close (most often; it comes back after a short pause and
// resumes its ride, or after --long-pause-s, past the reconnect grace, and starts a new
// one), ends its ride with a durable end_ride, or leaves the route, and starts over. The
// server's resident memory is sampled every 10 s. --acked-out FILE receives one line per
// ride: the ride id and every seq whose snapshot the server acknowledged (answered with
// nearby_riders, or the final snapshot of a durable end): bench/live_soak checks them
// against the logs after the server has stopped.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
// Completion token that hands back the error code (and any result) as a tuple instead of throwing,
// so timer waits and the long-running read and write loops can check failures in place rather than
// unwinding the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------
// Options

struct Options {
  std::string host = "127.0.0.1";
  // Kept as text because it goes unchanged to the resolver and into the WebSocket Host string.
  std::string port;
  int riders = 100;
  double rate_hz = 1.0;
  std::vector<double> ramp;  // empty: one window at rate_hz
  int routes = 1;
  std::string layout = "region";
  double spread_km = 1.0;
  double warmup_s = 10.0;
  double duration_s = 30.0;
  double p99_limit_ms = 20.0;
  // Zero or less turns off server sampling: read_server_cpu then reports -1 for both figures and
  // read_rss_kb returns -1.
  int server_pid = 0;
  // Caps the number of open_riders workers; guest creation is further capped at 16 connections in
  // run.
  int setup_concurrency = 64;
  // Prefixes each printed stage line and is copied into the JSON summary; empty prints no prefix.
  std::string label;
  double soak_s = 0.0;            // > 0: soak mode
  double long_pause_s = 75.0;     // a drop that outlasts the reconnect grace
  // Empty means SoakRun::report writes no acknowledgement file.
  std::string acked_out;
};

// Prints the problem and the synopsis to standard error and exits with status 2, which keeps
// argument errors apart from the status 1 that main returns for a failed run.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "live_load: " << problem << "\n"
            << "usage: live_load --port P [--host H] --riders R --rate HZ [--routes N] [--layout region|world]\n"
            << "                 [--spread-km KM] [--warmup S] [--duration S] [--server-pid PID]\n"
            << "                 [--ramp HZ,HZ,...] [--p99-limit-ms MS] [--label TEXT]\n"
            << "       live_load --port P --soak S [--riders R] [--rate HZ] [--routes N] [--warmup S]\n"
            << "                 [--long-pause-s S] [--acked-out FILE] [--server-pid PID]\n";
  std::exit(2);
}

// Accepts the text only when stod consumes all of it and the result is finite, so "12abc", "nan",
// "inf" and "" are all rejected; stod's exceptions for empty or out-of-range text land in the same
// usage path.
double number_arg(const std::string& name, const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size() && std::isfinite(value)) return value;
  } catch (const std::exception&) {
  }
  usage(name + " needs a number, got '" + text + "'");
}

// Every option takes exactly one value, so arguments are consumed in pairs; a repeated option
// overwrites the earlier value, except --ramp, which appends.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // Checked before ++i, so a trailing option name with no value stops the program instead of
    // reading past argv.
    if (i + 1 >= argc) usage(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--host") o.host = value;
    else if (name == "--port") o.port = value;
    else if (name == "--riders") o.riders = static_cast<int>(number_arg(name, value));
    else if (name == "--rate") o.rate_hz = number_arg(name, value);
    else if (name == "--routes") o.routes = static_cast<int>(number_arg(name, value));
    else if (name == "--layout") o.layout = value;
    else if (name == "--spread-km") o.spread_km = number_arg(name, value);
    else if (name == "--warmup") o.warmup_s = number_arg(name, value);
    else if (name == "--duration") o.duration_s = number_arg(name, value);
    else if (name == "--p99-limit-ms") o.p99_limit_ms = number_arg(name, value);
    else if (name == "--server-pid") o.server_pid = static_cast<int>(number_arg(name, value));
    else if (name == "--setup-concurrency") o.setup_concurrency = static_cast<int>(number_arg(name, value));
    else if (name == "--label") o.label = value;
    else if (name == "--soak") o.soak_s = number_arg(name, value);
    else if (name == "--long-pause-s") o.long_pause_s = number_arg(name, value);
    else if (name == "--acked-out") o.acked_out = value;
    else if (name == "--ramp") {
      // Splits on commas: "1,2,5" yields the rates 1, 2 and 5; an empty item, as in "1,,5", fails
      // number_arg and stops the program.
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) o.ramp.push_back(number_arg(name, item));
    } else {
      usage("unknown option " + name);
    }
  }
  if (o.port.empty()) usage("--port is required");
  // Requiring routes <= riders means the round-robin in run gives every route at least one rider.
  if (o.riders < 1 || o.routes < 1 || o.routes > o.riders) usage("need 1 <= routes <= riders");
  // A warm-up of zero is allowed; rate_hz is checked even when --ramp later replaces it.
  if (o.rate_hz <= 0.0 || o.duration_s <= 0.0 || o.warmup_s < 0.0) usage("rate and duration must be positive");
  for (double rate : o.ramp) {
    if (rate <= 0.0) usage("ramp rates must be positive");
  }
  if (o.layout != "region" && o.layout != "world") usage("--layout is region or world");
  return o;
}

// ---------------------------------------------------------------------------------------
// Geometry of the simulated rides

constexpr double kMetresPerDegree = 6371000.0 * 3.14159265358979323846 / 180.0;
// One speed for every rider, so the gaps between riders of a route set at the start never change.
constexpr double kSpeedMps = 8.0;
constexpr double kRouteSpacingM = 12000.0;

// A fixed start point for the world layout, with the direction its routes travel.
struct Place {
  const char* name;
  double lat;
  double lng;
  double bearing;  // direction of travel, degrees
};

// Towns in several countries; Taveuni's routes head east across the 180th meridian.
constexpr Place kWorld[] = {
    {"Zurich", 47.3769, 8.5417, 90.0},      {"Girona", 41.9794, 2.8214, 45.0},
    {"Leuven", 50.8798, 4.7005, 90.0},      {"Annecy", 45.8992, 6.1294, 135.0},
    {"Bergamo", 45.6983, 9.6773, 0.0},      {"Ljubljana", 46.0569, 14.5058, 90.0},
    {"Copenhagen", 55.6761, 12.5683, 270.0}, {"Tromso", 69.6492, 18.9553, 90.0},
    {"Boulder", 40.0150, -105.2705, 90.0},  {"Taveuni", -16.8500, 179.9700, 90.0},
    {"Kyoto", 35.0116, 135.7681, 180.0},    {"Cape Town", -33.9249, 18.4241, 90.0},
};

// Start point and heading of one simulated route; riders move along a straight line from here, and
// Rider::route points into the vector holding these.
struct RouteLine {
  std::string id;
  double lat = 0.0;
  double lng = 0.0;
  double bearing = 0.0;
};

// Brings a longitude back into [-180, 180]: 179.97 plus 0.05 gives 180.02, which becomes -179.98.
double wrap_lng(double lng) {
  while (lng > 180.0) lng -= 360.0;
  while (lng < -180.0) lng += 360.0;
  return lng;
}

// Builds one start point per route: the world layout cycles through the towns, the region layout
// lays a grid around one centre, and both convert metre offsets to degrees the same way.
std::vector<RouteLine> make_routes(const Options& o) {
  std::vector<RouteLine> routes;
  // Grid width for the region layout: 10 routes give ceil(sqrt(10)) = 4 columns, so 3 rows.
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(o.routes))));
  for (int k = 0; k < o.routes; ++k) {
    RouteLine r;
    r.id = "load-route-" + std::to_string(k + 1);
    double north = 0.0, east = 0.0;
    double lat0 = 0.0, lng0 = 0.0;
    if (o.layout == "world") {
      // Routes cycle through the twelve towns, so route index 13 is Girona again (13 % 12 = 1),
      // one row out.
      const auto& place = kWorld[static_cast<std::size_t>(k) % std::size(kWorld)];
      lat0 = place.lat;
      lng0 = place.lng;
      r.bearing = place.bearing;
      // Routes of the same town are stacked 12 km apart across the direction of travel.
      const double across = kRouteSpacingM * static_cast<double>(static_cast<std::size_t>(k) / std::size(kWorld));
      // Bearing plus 90 degrees points to the right of travel; with bearings measured clockwise
      // from north, cos gives the north part and sin the east part.
      const double b = (place.bearing + 90.0) * 3.14159265358979323846 / 180.0;
      north = across * std::cos(b);
      east = across * std::sin(b);
    } else {
      // Region layout: every route heads east; rows are 12 km apart northward and columns three
      // times that, 36 km, apart eastward. With side 3, route index 5 is row 1, column 2: 12 km
      // north, 72 km east.
      lat0 = 46.5197;  // Lausanne
      lng0 = 6.6323;
      r.bearing = 90.0;
      north = kRouteSpacingM * (k / side);
      east = kRouteSpacingM * (k % side) * 3.0;
    }
    // Metres become degrees: latitude by the fixed factor, longitude divided also by cos(lat0). At
    // Lausanne cos(46.52°) ≈ 0.688, so 36 km east is about 0.47°.
    r.lat = lat0 + north / kMetresPerDegree;
    r.lng = wrap_lng(lng0 + east / (kMetresPerDegree * std::cos(lat0 * 3.14159265358979323846 / 180.0)));
    routes.push_back(std::move(r));
  }
  return routes;
}

// ---------------------------------------------------------------------------------------
// Riders and measurement

struct Pending {
  // Taken just before the snapshot is written to the socket.
  Clock::time_point sent;
  int stage;  // index of the measured window the snapshot was sent in, or -1
};

// One guest with its WebSocket; send_snapshots pushes to pending and read_answers pops from it,
// with no locks because every coroutine runs on the one thread that runs the io_context.
struct Rider {
  int index = 0;
  // Points into routes_, which is filled in the constructor and never resized afterwards.
  const RouteLine* route = nullptr;
  double offset_m = 0.0;  // position along the route when sending starts
  std::string token;
  // Held by pointer and riders_ is sized once in run before any coroutine takes a reference, so
  // the stream's address stays fixed while reads and writes are outstanding.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  // Used first by expect during setup and then only by read_answers, which is spawned after the
  // last expect, so the two never read at the same time.
  beast::flat_buffer buffer;
  // Snapshots waiting for their answer, oldest first; each nearby_riders answer is matched to the
  // front entry.
  std::deque<Pending> pending;
  // Incremented before each snapshot is built, so the first seq sent is 1.
  std::int64_t seq = 0;
  // Kept in the rider so the bytes outlive the asynchronous write that sends them.
  std::string message;  // the snapshot being written
  // Set by either the reader or the writer on a socket error; it stops the send loop and excuses
  // the rider from the drain wait.
  bool failed = false;
};

// Figures of one measured window, one entry per ramp rate that was run.
struct StageResult {
  double rate_hz = 0.0;
  std::int64_t sent = 0;
  std::int64_t answered = 0;
  // Time from send to answer for each measured snapshot that was answered, in nanoseconds; sorted
  // only in report.
  std::vector<std::int64_t> latencies_ns;
  // Sum over all measured answers of the riders each answer listed; divided by answered for the
  // mean.
  std::int64_t neighbours = 0;
  // -1 until the first measured answer arrives.
  std::int64_t neighbours_min = -1;
  std::int64_t neighbours_max = 0;
  double server_cpu_s = -1.0;       // schedstat
  double server_cpu_stat_s = -1.0;  // utime + stime
  double tool_cpu_s = 0.0;
  // Actual wall time of the window, used as the divisor for the achieved rate.
  double window_s = 0.0;
};

// Cumulative server CPU from the two /proc sources; -1 marks a source that could not be read.
struct Cpu {
  double schedstat_s = -1.0;
  double stat_s = -1.0;
};

// Reads two cumulative CPU totals for the process; the caller subtracts readings taken before and
// after a window.
Cpu read_server_cpu(int pid) {
  Cpu cpu;
  if (pid <= 0) return cpu;
  const std::string base = "/proc/" + std::to_string(pid);
  if (std::ifstream stat(base + "/stat"); stat) {
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in /proc/<pid>/stat can itself contain spaces and parentheses, so parsing
    // starts after the last ')'.
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
      // Skipping ") " makes the first token read the state, field 3.
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      double utime = 0.0, stime = 0.0;
      // After "pid (comm) ": state is field 3; utime and stime are fields 14 and 15.
      for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stod(field);
        if (n == 15) stime = std::stod(field);
      }
      // Clock ticks per second come from sysconf rather than an assumed constant.
      cpu.stat_s = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  std::error_code ec;
  double total_ns = 0.0;
  bool any = false;
  // The error-code overload yields an empty loop when the process or its task directory is gone,
  // which leaves schedstat_s at -1.
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0.0;
    // The first field of schedstat is the thread's time on the CPU in nanoseconds; the sum covers
    // only the threads present at the moment of the read.
    if (schedstat >> run_ns) {
      total_ns += run_ns;
      any = true;
    }
  }
  if (any) cpu.schedstat_s = total_ns / 1e9;
  return cpu;
}

// User plus system CPU of this process, so each window can report what the load generator itself
// spent.
double own_cpu_s() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts non-overlapping matches: searching resumes after each match, so an answer listing three
// riders gives 3 for {"id":.
std::int64_t count_occurrences(std::string_view text, std::string_view needle) {
  std::int64_t count = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

// Reads until a message of `type` arrives; other messages (rider_joined of others) pass.
asio::awaitable<Json> expect(websocket::stream<beast::tcp_stream>& ws, beast::flat_buffer& buffer,
                             std::string_view type) {
  while (true) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
    auto message = Json::parse(beast::buffers_to_string(buffer.data()));
    const auto got = message.value("type", std::string());
    if (got == type) co_return message;
    // A refusal ends the wait with an exception, which fails the coroutine that called expect.
    if (got == "auth_failed" || got == "error") {
      throw std::runtime_error("expected " + std::string(type) + ", got " + message.dump());
    }
  }
}

// Runs the measured benchmark: it creates the guests, opens and joins every connection, starts one
// sender per rider and one reader per connection, then steps through the ramp rates; the per-rider
// coroutines read the shared period_s_, measuring_stage_ and sending_ that run changes between
// stages.
class LoadRun {
 public:
  LoadRun(asio::io_context& io, Options options) : io_(io), o_(std::move(options)), routes_(make_routes(o_)) {
    // After construction the ramp always has at least one rate, so a single-rate run is a ramp of
    // one stage.
    if (o_.ramp.empty()) o_.ramp.push_back(o_.rate_hz);
  }

  asio::awaitable<void> run();
  int exit_status() const { return status_; }

 private:
  asio::awaitable<tcp::resolver::results_type> resolve();
  asio::awaitable<void> create_guests(int first, int step);
  asio::awaitable<void> open_riders(int first, int step);
  asio::awaitable<void> read_answers(Rider& rider);
  asio::awaitable<void> send_snapshots(Rider& rider, Clock::time_point first_send);
  asio::awaitable<void> wait_until(Clock::time_point when);
  void build_snapshot(Rider& rider, Clock::time_point now);
  void note_error(const std::string& what);
  void report();

  asio::io_context& io_;
  Options o_;
  std::vector<RouteLine> routes_;
  std::vector<Rider> riders_;
  tcp::resolver::results_type endpoints_;

  // Time zero for rider positions, set to the moment sending starts.
  Clock::time_point motion_start_;
  // Seconds between snapshots at the current stage's rate; senders read it each time they
  // schedule, so changing it switches every rider's rate.
  double period_s_ = 1.0;
  // Index of the window now being measured, or -1 in warm-ups, between stages and during the
  // drain; each snapshot is tagged with the value current when it was sent.
  int measuring_stage_ = -1;
  // True while riders should keep sending; cleared once before the drain.
  bool sending_ = false;
  std::vector<StageResult> stages_;
  std::int64_t errors_ = 0;
  std::int64_t late_sends_ = 0;  // sends more than one period behind their schedule
  int status_ = 0;
};

// Every error is counted, but only the first ten are printed.
void LoadRun::note_error(const std::string& what) {
  if (errors_++ < 10) std::cerr << "live_load: " << what << "\n";
}

// The tuple token keeps a cancelled or failed wait from throwing; the result is ignored.
asio::awaitable<void> LoadRun::wait_until(Clock::time_point when) {
  asio::steady_timer timer(io_, when);
  co_await timer.async_wait(kTuple);
}

asio::awaitable<tcp::resolver::results_type> LoadRun::resolve() {
  tcp::resolver resolver(io_);
  co_return co_await resolver.async_resolve(o_.host, o_.port, asio::use_awaitable);
}

// One keep-alive HTTP connection creating the guests first, first + step, ...
asio::awaitable<void> LoadRun::create_guests(int first, int step) {
  // Worker 2 of 16 creates guests 2, 18, 34 and so on; the workers together cover every index
  // exactly once.
  beast::tcp_stream stream(io_);
  co_await stream.async_connect(endpoints_, asio::use_awaitable);
  beast::flat_buffer buffer;
  for (int i = first; i < o_.riders; i += step) {
    bhttp::request<bhttp::empty_body> request{bhttp::verb::post, "/auth/device", 11};
    request.set(bhttp::field::host, o_.host);
    // The POST carries no body, so the length is stated as zero explicitly.
    request.set(bhttp::field::content_length, "0");
    request.keep_alive(true);
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    bhttp::response<bhttp::string_body> response;
    co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
    // Any status other than 200 fails this worker and, through run, the whole run.
    if (response.result() != bhttp::status::ok) {
      throw std::runtime_error("POST /auth/device answered " + std::to_string(response.result_int()));
    }
    // Each worker writes only its own indices of riders_, so workers never touch the same slot.
    riders_[static_cast<std::size_t>(i)].token = Json::parse(response.body()).at("token").get<std::string>();
  }
  beast::error_code ec;
  // Shutdown errors are ignored; the tokens are already stored.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}


// For each of its riders, in turn: connect, WebSocket handshake, wait for hello, send auth, wait
// for auth_ok, send join_route, then wait for ride_joined and route; only after that is the
// rider's reader started.
asio::awaitable<void> LoadRun::open_riders(int first, int step) {
  for (int i = first; i < o_.riders; i += step) {
    auto& rider = riders_[static_cast<std::size_t>(i)];
    rider.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io_);
    auto& ws = *rider.ws;
    co_await beast::get_lowest_layer(ws).async_connect(endpoints_, asio::use_awaitable);
    // Disabling Nagle sends each small snapshot frame at once, so latency is not padded by the
    // socket holding small writes back.
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    // Beast's suggested client timeouts apply to this stream.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.secure_prng(false);  // the mask needs no cryptographic strength here
    co_await ws.async_handshake(o_.host + ":" + o_.port, "/ws", asio::use_awaitable);
    co_await expect(ws, rider.buffer, "hello");
    // All later frames go out as text, which the JSON messages are.
    ws.text(true);
    const std::string auth = Json{{"type", "auth"}, {"token", rider.token}}.dump();
    co_await ws.async_write(asio::buffer(auth), asio::use_awaitable);
    co_await expect(ws, rider.buffer, "auth_ok");
    const std::string join = Json{{"type", "join_route"}, {"route_id", rider.route->id}}.dump();
    co_await ws.async_write(asio::buffer(join), asio::use_awaitable);
    co_await expect(ws, rider.buffer, "ride_joined");
    co_await expect(ws, rider.buffer, "route");
    // Detached, so read_answers must deal with its own errors, which it does through the tuple
    // result.
    asio::co_spawn(io_, read_answers(rider), asio::detached);
  }
}

// Reads this rider's frames until the socket fails. Only frames that begin exactly with the
// nearby_riders prefix count as answers, and each pops the oldest pending snapshot; error and
// auth_failed frames are logged, everything else is ignored.
asio::awaitable<void> LoadRun::read_answers(Rider& rider) {
  static constexpr std::string_view kNearby = R"({"type":"nearby_riders",)";
  auto& ws = *rider.ws;
  while (true) {
    rider.buffer.clear();
    auto [ec, n] = co_await ws.async_read(rider.buffer, kTuple);
    if (ec) {
      // A read error is logged only while sending or with snapshots outstanding; a close with
      // nothing pending after sending stopped stays silent.
      if (sending_ || !rider.pending.empty()) note_error("rider " + std::to_string(rider.index) + ": " + ec.message());
      rider.failed = true;
      break;
    }
    const auto data = rider.buffer.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (text.starts_with(kNearby)) {
      const auto now = Clock::now();
      // An answer with nothing outstanding counts as an error and is skipped, leaving the queue as
      // it was.
      if (rider.pending.empty()) {
        note_error("rider " + std::to_string(rider.index) + ": nearby_riders without a snapshot");
        continue;
      }
      const Pending sent = rider.pending.front();
      rider.pending.pop_front();
      // Answers to warm-up or post-window snapshots still pop the queue, keeping later answers
      // matched to the right snapshot, but are not measured.
      if (sent.stage < 0) continue;
      auto& stage = stages_[static_cast<std::size_t>(sent.stage)];
      ++stage.answered;
      // Latency spans from just before the write was started to the moment this frame was read.
      stage.latencies_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent.sent).count());
      // Every listed rider's object starts with its "id" member.
      const auto listed = count_occurrences(text, R"({"id":)");
      stage.neighbours += listed;
      // The first measured answer sets the minimum; later ones can only lower it.
      stage.neighbours_min = stage.neighbours_min < 0 ? listed : std::min(stage.neighbours_min, listed);
      stage.neighbours_max = std::max(stage.neighbours_max, listed);
    } else if (text.find(R"("type":"error")") != std::string_view::npos ||
               text.find(R"("type":"auth_failed")") != std::string_view::npos) {
      note_error("rider " + std::to_string(rider.index) + ": " + std::string(text.substr(0, 200)));
    }
  }
}

// Builds the next snapshot text into rider.message. Position along the route is offset_m plus 8
// m/s times the time since motion_start_: a rider at offset 500 m, 10 s in, is 580 m along, which
// on an eastward route changes only the longitude, by 580 / (111195 × cos lat) degrees.
void LoadRun::build_snapshot(Rider& rider, Clock::time_point now) {
  const double t = std::chrono::duration<double>(now - motion_start_).count();
  // Time is clamped at zero so no rider is placed behind its starting offset.
  const double along = rider.offset_m + kSpeedMps * std::max(0.0, t);
  const auto& route = *rider.route;
  const double b = route.bearing * 3.14159265358979323846 / 180.0;
  const double lat = route.lat + along * std::cos(b) / kMetresPerDegree;
  const double lng =
      wrap_lng(route.lng + along * std::sin(b) / (kMetresPerDegree * std::cos(route.lat * 3.14159265358979323846 / 180.0)));
  // Base power 170 to 229 W by rider index; the sent power adds seq % 7 so it varies from one
  // snapshot to the next.
  const double power = 170.0 + (rider.index % 60);
  ++rider.seq;
  // The text is formatted on the stack and then copied into rider.message, which must outlive the
  // write.
  char buffer[768];
  // distance_delta_m is the distance covered in one period, 8 m at 1 Hz or 0.8 m at 10 Hz;
  // elevation rises 4 m per km; client_ts comes from steady_clock, so it counts from that clock's
  // epoch, not from calendar time.
  const int length = std::snprintf(
      buffer, sizeof buffer,
      R"({"type":"ride_snapshot","route_id":"%s","seq":%lld,"client_ts":%lld,"distance_m":%.2f,)"
      R"("lat":%.7f,"lng":%.7f,"bearing":%.1f,"elevation_m":%.1f,"v_mps":%.2f,"power":%.0f,)"
      R"("power_smoothed":%.1f,"cadence":%d,"hr":%d,"grade_pct":%.2f,"state":"riding",)"
      R"("distance_delta_m":%.2f,"elevation_gain_delta_m":%.3f,"distance_ridden_m":%.2f,"elevation_gain_m":%.2f})",
      route.id.c_str(), static_cast<long long>(rider.seq),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()),
      along, lat, lng, route.bearing, 420.0 + 0.004 * along, kSpeedMps, power + (rider.seq % 7), power,
      85 + rider.index % 10, 130 + rider.index % 30, 0.4, kSpeedMps * period_s_, 0.004 * kSpeedMps * period_s_,
      kSpeedMps * std::max(0.0, t), 0.004 * kSpeedMps * std::max(0.0, t));
  // max(0, length) keeps a negative snprintf result from becoming a huge size.
  rider.message.assign(buffer, static_cast<std::size_t>(std::max(0, length)));
}

// Open loop: each rider keeps its own schedule (phase spread over the period); a rider
// that falls more than a period behind skips ahead, which the achieved rate then shows.
asio::awaitable<void> LoadRun::send_snapshots(Rider& rider, Clock::time_point first_send) {
  // One timer reused for the whole loop, rearmed with each scheduled time.
  asio::steady_timer timer(io_);
  auto next = first_send;
  auto& ws = *rider.ws;
  // Ends when sending stops or either coroutine of this rider marks it failed.
  while (sending_ && !rider.failed) {
    timer.expires_at(next);
    co_await timer.async_wait(kTuple);
    // Checked again after the wait, since either flag may have changed while the timer ran.
    if (!sending_ || rider.failed) break;
    const auto now = Clock::now();
    // Recomputed on each pass, so a new stage's rate takes effect at this rider's next send.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period_s_));
    // With a 100 ms period and the timer firing 150 ms after its scheduled time, the send counts
    // as late and the schedule restarts from now instead of firing the missed sends in a burst.
    if (now - next > period) {
      ++late_sends_;
      next = now;
    }
    build_snapshot(rider, now);
    // Queued before the write starts, so an answer can never arrive before its pending entry
    // exists.
    rider.pending.push_back({now, measuring_stage_});
    if (measuring_stage_ >= 0) ++stages_[static_cast<std::size_t>(measuring_stage_)].sent;
    // Writes of one rider never overlap: the next snapshot waits for this write to finish, so a
    // slow socket pushes this rider behind schedule.
    auto [ec, n] = co_await ws.async_write(asio::buffer(rider.message), kTuple);
    if (ec) {
      note_error("rider " + std::to_string(rider.index) + " send: " + ec.message());
      rider.failed = true;
      break;
    }
    // The next time is counted from the schedule, not from now, so small wake-up delays do not add
    // up.
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period_s_));
  }
}

// Drives the whole benchmark: resolve, create guests, open riders, start the senders, run each
// stage's warm-up and window, drain, report, close.
asio::awaitable<void> LoadRun::run() {
  endpoints_ = co_await resolve();
  riders_.resize(static_cast<std::size_t>(o_.riders));
  std::vector<int> per_route(static_cast<std::size_t>(o_.routes), 0);
  // Riders per route for the round-robin: 10 riders on 3 routes give 4, 3 and 3.
  for (int i = 0; i < o_.riders; ++i) per_route[static_cast<std::size_t>(i % o_.routes)]++;
  for (int i = 0; i < o_.riders; ++i) {
    auto& rider = riders_[static_cast<std::size_t>(i)];
    rider.index = i;
    rider.route = &routes_[static_cast<std::size_t>(i % o_.routes)];
    const int count = per_route[static_cast<std::size_t>(i % o_.routes)];
    // Slot is the rider's place within its route. Rider 7 with 3 routes rides route index 1, slot
    // 2 of 3; with --spread-km 1 its offset is 1000 × 2 / 2 = 1000 m. A route with one rider puts
    // it at 0.
    const int slot = i / o_.routes;
    rider.offset_m = count > 1 ? o_.spread_km * 1000.0 * slot / (count - 1) : 0.0;
  }

  const auto setup_start = Clock::now();
  // Between 1 and the number of riders, so no worker is started with nothing to do.
  const int workers = std::max(1, std::min(o_.setup_concurrency, o_.riders));
  std::cerr << "live_load: creating " << o_.riders << " guests\n";
  {
    const int http_workers = std::min(workers, 16);
    int done = 0;
    std::exception_ptr failure;
    for (int w = 0; w < http_workers; ++w) {
      // The handler captures locals by reference; run stays in this block until every worker has
      // reported, so the references outlive the handlers. Only the first failure is kept.
      asio::co_spawn(io_, create_guests(w, http_workers), [&](std::exception_ptr e) {
        if (e && !failure) failure = e;
        ++done;
      });
    }
    while (done < http_workers) co_await wait_until(Clock::now() + std::chrono::milliseconds(20));
    // Any failed worker aborts the run; the exception leaves run and reaches the handler in main.
    if (failure) std::rethrow_exception(failure);
  }
  std::cerr << "live_load: opening " << o_.riders << " connections\n";
  {
    int done = 0;
    std::exception_ptr failure;
    for (int w = 0; w < workers; ++w) {
      asio::co_spawn(io_, open_riders(w, workers), [&](std::exception_ptr e) {
        if (e && !failure) failure = e;
        ++done;
      });
    }
    while (done < workers) co_await wait_until(Clock::now() + std::chrono::milliseconds(20));
    // The same rule for connection setup: one rider that cannot connect, authenticate or join
    // stops the run.
    if (failure) std::rethrow_exception(failure);
  }
  const double setup_s = std::chrono::duration<double>(Clock::now() - setup_start).count();
  std::cerr << "live_load: setup took " << setup_s << " s\n";

  // Sending starts after a short pause, riders' phases spread evenly over one period.
  period_s_ = 1.0 / o_.ramp.front();
  const auto start = Clock::now() + std::chrono::milliseconds(200);
  motion_start_ = start;
  sending_ = true;
  for (auto& rider : riders_) {
    // Rider i starts i / R of a period after start: 100 riders at 1 Hz start 10 ms apart.
    const double phase = period_s_ * rider.index / o_.riders;
    asio::co_spawn(io_, send_snapshots(rider, start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(phase))),
                   asio::detached);
  }

  // Absolute schedule time: each stage adds its warm-up, then its window, so the stages follow
  // each other without drift from the waits.
  auto at = start;
  const auto seconds = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  for (std::size_t s = 0; s < o_.ramp.size(); ++s) {
    // Setting the period here switches every sender to the new rate at its next send; the warm-up
    // that follows lets the new rate settle before measuring.
    period_s_ = 1.0 / o_.ramp[s];
    stages_.push_back(StageResult{});
    stages_.back().rate_hz = o_.ramp[s];
    at += seconds(o_.warmup_s);
    co_await wait_until(at);
    // Server and tool CPU are read just before the window opens and again just after it closes,
    // and the differences belong to the window.
    const auto cpu_before = read_server_cpu(o_.server_pid);
    const double tool_before = own_cpu_s();
    const auto window_start = Clock::now();
    // From here each snapshot sent is tagged with this stage.
    measuring_stage_ = static_cast<int>(s);
    std::cerr << "live_load: measuring " << o_.ramp[s] << " Hz per rider for " << o_.duration_s << " s\n";
    at += seconds(o_.duration_s);
    co_await wait_until(at);
    // Snapshots sent from now on are untagged, but answers to the window's snapshots still count
    // when they arrive later.
    measuring_stage_ = -1;
    auto& stage = stages_.back();
    stage.window_s = std::chrono::duration<double>(Clock::now() - window_start).count();
    const auto cpu_after = read_server_cpu(o_.server_pid);
    stage.tool_cpu_s = own_cpu_s() - tool_before;
    if (cpu_before.schedstat_s >= 0 && cpu_after.schedstat_s >= 0) {
      stage.server_cpu_s = cpu_after.schedstat_s - cpu_before.schedstat_s;
    }
    if (cpu_before.stat_s >= 0 && cpu_after.stat_s >= 0) stage.server_cpu_stat_s = cpu_after.stat_s - cpu_before.stat_s;
    // Only a ramp of several rates is judged here; a single rate is judged only in report.
    if (o_.ramp.size() > 1) {
      // Judge the stage once its late answers had a moment to arrive.
      co_await wait_until(Clock::now() + std::chrono::milliseconds(500));
      auto sorted = stage.latencies_ns;
      std::sort(sorted.begin(), sorted.end());
      // Nearest-rank p99: 1000 samples give index ceil(990) - 1 = 989; no samples gives an
      // enormous value, so the stage fails.
      const double p99 = sorted.empty() ? 1e300 : sorted[static_cast<std::size_t>(std::ceil(0.99 * sorted.size())) - 1] / 1e6;
      const double offered = o_.ramp[s] * o_.riders;
      // The achieved rate counts answers, not sends, over the measured window.
      const double achieved = stage.answered / stage.window_s;
      // A stage holds only with p99 under the limit and at least 97% of the offered rate: 100
      // riders at 10 Hz offer 1000/s and need at least 970 answers/s.
      if (p99 >= o_.p99_limit_ms || achieved < 0.97 * offered) {
        std::cerr << "live_load: " << o_.ramp[s] << " Hz did not hold (p99 " << p99 << " ms, " << achieved << "/s of "
                  << offered << "/s)\n";
        // The remaining rates are not run.
        break;
      }
      // The next stage's warm-up is counted from now, after the half-second judging pause.
      at = Clock::now();
    }
  }
  sending_ = false;
  // Let the answers to the last snapshots arrive.
  const auto drain_end = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < drain_end) {
    bool waiting = false;
    for (const auto& rider : riders_) waiting = waiting || (!rider.failed && !rider.pending.empty());
    if (!waiting) break;
    co_await wait_until(Clock::now() + std::chrono::milliseconds(20));
  }
  // The report comes before the sockets are closed, so the readers' figures are final.
  report();
  for (auto& rider : riders_) {
    beast::error_code ec;
    // The raw socket is closed without a close frame and its error ignored; each reader then ends
    // on a read error.
    beast::get_lowest_layer(*rider.ws).socket().close(ec);
  }
}

// Nearest-rank percentile of sorted nanosecond values, in milliseconds: p = 0.5 on 4 samples takes
// rank 2, the second smallest; p = 1.0 gives the maximum; max(rank, 1) maps p = 0 to the first
// value. Empty input gives 0.
double percentile_ms(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::max<std::size_t>(rank, 1) - 1]) / 1e6;
}

// Rounds to the given decimals: round_to(3.14159, 3) gives 3.142.
double round_to(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

// Prints one line per stage to standard output, then the JSON summary as the last line, and sets
// the exit status.
void LoadRun::report() {
  std::int64_t unanswered = 0;
  for (const auto& rider : riders_) {
    // Measured snapshots still unanswered after the drain, across all stages.
    for (const auto& p : rider.pending) unanswered += p.stage >= 0 ? 1 : 0;
  }
  Json stages = Json::array();
  std::optional<double> highest;
  for (auto& stage : stages_) {
    // Sorted in place because the percentiles need order.
    std::sort(stage.latencies_ns.begin(), stage.latencies_ns.end());
    const double offered = stage.rate_hz * o_.riders;
    const double achieved = stage.window_s > 0 ? stage.answered / stage.window_s : 0.0;
    const double p99 = percentile_ms(stage.latencies_ns, 0.99);
    // The schedstat figure is preferred; the coarser utime + stime figure is used only when
    // schedstat was unavailable.
    const double cpu = stage.server_cpu_s >= 0 ? stage.server_cpu_s : stage.server_cpu_stat_s;
    Json j = {
        {"rate_hz", stage.rate_hz},
        {"offered_per_s", round_to(offered, 1)},
        {"achieved_per_s", round_to(achieved, 1)},
        {"sent", stage.sent},
        {"answered", stage.answered},
        {"unanswered", stage.sent - stage.answered},
        {"p50_ms", round_to(percentile_ms(stage.latencies_ns, 0.50), 3)},
        {"p90_ms", round_to(percentile_ms(stage.latencies_ns, 0.90), 3)},
        {"p99_ms", round_to(p99, 3)},
        {"max_ms", round_to(percentile_ms(stage.latencies_ns, 1.0), 3)},
        {"neighbours_mean", stage.answered > 0 ? round_to(static_cast<double>(stage.neighbours) / stage.answered, 1) : 0.0},
        {"neighbours_min", std::max<std::int64_t>(stage.neighbours_min, 0)},
        {"neighbours_max", stage.neighbours_max},
        {"window_s", round_to(stage.window_s, 2)},
        {"tool_cpu_s", round_to(stage.tool_cpu_s, 3)},
    };
    if (cpu >= 0) {
      j["server_cpu_s"] = round_to(cpu, 4);
      j["server_cpu_stat_s"] = round_to(stage.server_cpu_stat_s, 2);
      // Server CPU per answered snapshot: 0.5 s of CPU over 10000 answers gives 50 µs.
      j["server_cpu_us_per_snapshot"] = stage.answered > 0 ? round_to(cpu * 1e6 / stage.answered, 1) : 0.0;
    }
    // Same 97% and p99 rule as the check in run, here with the nearest-rank percentile.
    const bool held = p99 < o_.p99_limit_ms && achieved >= 0.97 * offered;
    // Holds the rate of the last stage that held, in the order the ramp listed the rates.
    if (held) highest = stage.rate_hz;
    std::cout << (o_.label.empty() ? "" : o_.label + ": ") << o_.riders << " riders x " << stage.rate_hz
              << " Hz: offered " << j["offered_per_s"] << "/s, achieved " << j["achieved_per_s"] << "/s; latency ms p50 "
              << j["p50_ms"] << " p90 " << j["p90_ms"] << " p99 " << j["p99_ms"] << " max " << j["max_ms"]
              << "; neighbours " << j["neighbours_mean"] << " [" << j["neighbours_min"] << ".." << j["neighbours_max"]
              << "]";
    if (cpu >= 0) {
      std::cout << "; server CPU " << j["server_cpu_s"] << " s = " << j["server_cpu_us_per_snapshot"]
                << " us/snapshot";
    }
    std::cout << "; tool CPU " << j["tool_cpu_s"] << " s\n";
    stages.push_back(std::move(j));
  }
  // A single-rate run puts the stage's own fields at the top of the summary; a ramp nests the
  // stages and adds the limit and the highest rate that held. The rate_hz key tells the two apart.
  Json summary = stages_.size() == 1 && o_.ramp.size() == 1 ? stages.front() : Json::object();
  if (!summary.contains("rate_hz")) {
    summary["stages"] = stages;
    summary["p99_limit_ms"] = o_.p99_limit_ms;
    // JSON null when no stage held.
    summary["highest_sustained_rate_hz"] = highest ? Json(*highest) : Json();
    summary["highest_sustained_per_s"] = highest ? Json(*highest * o_.riders) : Json();
  }
  summary["label"] = o_.label;
  summary["riders"] = o_.riders;
  summary["routes"] = o_.routes;
  summary["layout"] = o_.layout;
  // Errors include the snapshots left unanswered.
  summary["errors"] = errors_ + unanswered;
  summary["unanswered"] = unanswered;
  summary["late_sends"] = late_sends_;
  // endl flushes, so the JSON line is complete on standard output even if the process ends right
  // after.
  std::cout << summary.dump() << std::endl;
  // A ramp runs until the server gives way, so errors in its last stage are expected.
  if (o_.ramp.size() > 1 ? !highest : errors_ + unanswered > 0) status_ = 1;
}


// ---------------------------------------------------------------------------------------
// Soak

long read_rss_kb(int pid) {
  if (pid <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs the soak: each rider's ride coroutine repeats sessions on fresh connections, a reader per
// connection records acknowledged seqs in acked_ under the connection's ride id, sample_rss
// records server memory every 10 s, and report writes the acknowledgement file and the summary.
class SoakRun {
 public:
  SoakRun(asio::io_context& io, Options options) : io_(io), o_(std::move(options)), routes_(make_routes(o_)) {}
  asio::awaitable<void> run();
  int exit_status() const { return status_; }

 private:
  // Shared by ride and read_answers through shared_ptr, so it lives until whichever of the two
  // finishes last.
  struct Connection {
    explicit Connection(asio::io_context& io) : ws(io) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<std::int64_t> pending;  // seqs sent and not yet answered
    std::string ride_id;
    // True while the reader runs; ride waits for it to turn false before opening the next
    // connection.
    bool reading = false;
    bool ended = false;  // ride_ended arrived
  };
  // State that outlives a connection: the token, the ride to resume, the seq and the position.
  struct SoakRider {
    int index = 0;
    const RouteLine* route = nullptr;
    std::string token;
    std::string ride_id;  // the ride to resume, empty for none
    // Never reset, so seqs keep rising across sessions and rides of the same rider.
    std::int64_t seq = 0;
    // Reset to zero only when the server starts a new ride; a resumed ride continues from here.
    double along_m = 0.0;
  };

  asio::awaitable<void> ride(SoakRider& rider);
  asio::awaitable<void> read_answers(std::shared_ptr<Connection> connection);
  asio::awaitable<void> sample_rss();
  asio::awaitable<void> pause(double seconds);
  std::string snapshot(SoakRider& rider);
  void note_error(const std::string& what);
  void report();

  asio::io_context& io_;
  Options o_;
  std::vector<RouteLine> routes_;
  std::vector<SoakRider> riders_;
  tcp::resolver::results_type endpoints_;
  // end_ bounds every pause and session; warm_ is used only in report to split the memory samples.
  Clock::time_point start_, warm_, end_;
  bool running_ = true;
  // An ordered map, so the acknowledgement file lists rides sorted by id.
  std::map<std::string, std::vector<std::int64_t>> acked_;
  std::vector<std::pair<double, long>> rss_;  // seconds since start, kB
  std::int64_t sessions_ = 0, resumed_ = 0, new_rides_ = 0, dropped_ = 0, ended_ = 0, left_ = 0, sent_ = 0,
               answered_ = 0, errors_ = 0;
  int status_ = 0;
};

// Counts every error but prints only the first 20.
void SoakRun::note_error(const std::string& what) {
  if (errors_++ < 20) std::cerr << "live_load: " << what << "\n";
}

// Sleeps, but not past the end of the soak.
asio::awaitable<void> SoakRun::pause(double seconds) {
  const auto now = Clock::now();
  auto until = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Clamped only while the soak is still running: with 3 s left, a 15 s pause ends at end_; after
  // end_, pauses run their full length.
  if (now < end_ && until > end_) until = end_;
  asio::steady_timer timer(io_, until);
  co_await timer.async_wait(kTuple);
}

// Advances the rider by one period's distance, 8 / rate metres (4 m at 2 Hz). Riders travel east
// in lanes 20 m apart northward, index % 50 picking the lane.
std::string SoakRun::snapshot(SoakRider& rider) {
  rider.along_m += kSpeedMps / o_.rate_hz;
  ++rider.seq;
  const auto& route = *rider.route;
  const double lat = route.lat + (rider.index % 50) * 20.0 / kMetresPerDegree;
  const double lng = route.lng + rider.along_m / (kMetresPerDegree * std::cos(route.lat * 3.14159265358979323846 / 180.0));
  Json m = {{"type", "ride_snapshot"}, {"route_id", route.id}, {"seq", rider.seq}, {"distance_m", rider.along_m},
            {"lat", lat}, {"lng", lng}, {"bearing", 90.0}, {"v_mps", kSpeedMps}, {"power", 200.0},
            {"power_smoothed", 195.0}, {"cadence", 88}, {"hr", 140}, {"grade_pct", 0.5}, {"state", "riding"},
            {"distance_delta_m", kSpeedMps / o_.rate_hz}};
  return m.dump();
}

// Reads until the connection fails, which also happens when ride closes the socket; matches each
// nearby_riders to the oldest pending seq and records it under the connection's ride id.
asio::awaitable<void> SoakRun::read_answers(std::shared_ptr<Connection> c) {
  static constexpr std::string_view kNearby = R"({"type":"nearby_riders",)";
  while (true) {
    c->buffer.clear();
    auto [ec, n] = co_await c->ws.async_read(c->buffer, kTuple);
    if (ec) break;
    const auto data = c->buffer.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (text.starts_with(kNearby)) {
      if (c->pending.empty()) {
        note_error("nearby_riders without a snapshot");
        continue;
      }
      // operator[] creates the ride's entry on its first acknowledged seq.
      acked_[c->ride_id].push_back(c->pending.front());
      c->pending.pop_front();
      ++answered_;
    } else if (text.find(R"("type":"ride_ended")") != std::string_view::npos) {
      // ride_ended sets only the flag, which ride polls after sending end_ride.
      c->ended = true;
    } else if (text.find(R"("type":"error")") != std::string_view::npos ||
               text.find(R"("type":"auth_failed")") != std::string_view::npos) {
      note_error(std::string(text.substr(0, 200)));
    }
  }
  c->reading = false;
}

// One rider's life: sessions of riding, each ended by a drop, a durable end or a leave.
asio::awaitable<void> SoakRun::ride(SoakRider& rider) {
  // Seeded from the rider index, so each rider draws the same random sequence every run: rider 0
  // uses 17, rider 1 uses 7936.
  std::mt19937 random(static_cast<unsigned>(rider.index * 7919 + 17));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // First connections are spread over 0 to 5 s.
  co_await pause(unit(random) * 5.0);  // spread the first connections
  while (running_ && Clock::now() < end_) {
    auto c = std::make_shared<Connection>(io_);
    bool failed = false;
    try {
      co_await beast::get_lowest_layer(c->ws).async_connect(endpoints_, asio::use_awaitable);
      c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      c->ws.secure_prng(false);
      co_await c->ws.async_handshake(o_.host + ":" + o_.port, "/ws", asio::use_awaitable);
      co_await expect(c->ws, c->buffer, "hello");
      c->ws.text(true);
      const std::string auth = Json{{"type", "auth"}, {"token", rider.token}}.dump();
      co_await c->ws.async_write(asio::buffer(auth), asio::use_awaitable);
      co_await expect(c->ws, c->buffer, "auth_ok");
      Json join = {{"type", "join_route"}, {"route_id", rider.route->id}};
      // A non-empty ride_id asks the server to resume that ride; it is empty on the first session
      // and after an end or a leave.
      if (!rider.ride_id.empty()) join["ride_id"] = rider.ride_id;
      const std::string join_text = join.dump();
      co_await c->ws.async_write(asio::buffer(join_text), asio::use_awaitable);
      const auto joined = co_await expect(c->ws, c->buffer, "ride_joined");
      co_await expect(c->ws, c->buffer, "route");
      const auto ride_id = joined.at("ride_id").get<std::string>();
      ++sessions_;
      // The server's resumed flag decides the counter; a new ride restarts the position at the
      // route start while seq keeps rising.
      if (joined.value("resumed", false)) {
        ++resumed_;
      } else {
        ++new_rides_;
        rider.along_m = 0.0;
      }
      rider.ride_id = ride_id;
      c->ride_id = ride_id;
      // Set before the reader is spawned, so the loops below see it as running from the start.
      c->reading = true;
      asio::co_spawn(io_, read_answers(c), asio::detached);

      // Each session rides 20 to 100 s, cut short at end_.
      const double riding_s = 20.0 + unit(random) * 80.0;
      const auto session_end = std::min(end_, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                  std::chrono::duration<double>(riding_s)));
      const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o_.rate_hz));
      auto next = Clock::now();
      // Also stops once the reader has ended, for example when the server closed the connection.
      while (Clock::now() < session_end && c->reading) {
        const std::string text = snapshot(rider);
        // The seq is queued before the write, so its answer always finds it.
        c->pending.push_back(rider.seq);
        ++sent_;
        // A failed write throws into the catch below, which ends the session.
        co_await c->ws.async_write(asio::buffer(text), asio::use_awaitable);
        // Advanced from the schedule, not from now, so the session keeps its rate despite small
        // delays.
        next += period;
        asio::steady_timer timer(io_, next);
        co_await timer.async_wait(kTuple);
      }
      // When the soak is over the connection is closed cleanly and the rider stops; its ride is
      // not ended.
      if (!running_ || Clock::now() >= end_) {
        // The end of the soak: a clean close; the ride stays live until the server stops.
        co_await c->ws.async_close(websocket::close_code::normal, kTuple);
        break;
      }
      // One draw picks the outcome: below 0.15 a durable end (15%), below 0.25 a leave (10%),
      // otherwise a drop (75%).
      const double outcome = unit(random);
      if (outcome < 0.15) {
        // A durable end: the final snapshot is logged once the answer arrives.
        const std::string final_text = snapshot(rider);
        // The operation id is built from the seq of the final snapshot, which snapshot() has just
        // advanced.
        Json end = {{"type", "end_ride"}, {"ride_id", ride_id}, {"operation_id", "soak-" + std::to_string(rider.seq)},
                    {"reason", "user_button"}, {"final_snapshot", Json::parse(final_text)}};
        const std::string end_text = end.dump();
        co_await c->ws.async_write(asio::buffer(end_text), asio::use_awaitable);
        // Waits up to 500 × 20 ms = 10 s for ride_ended, and stops early if the reader ends.
        for (int i = 0; i < 500 && !c->ended && c->reading; ++i) co_await pause(0.02);
        if (c->ended) {
          // The final snapshot's seq counts as acknowledged only when ride_ended arrived.
          acked_[ride_id].push_back(rider.seq);
          ++ended_;
        } else {
          note_error("no ride_ended for " + ride_id);
        }
        // Cleared so the next session starts a new ride.
        rider.ride_id.clear();
        co_await c->ws.async_close(websocket::close_code::normal, kTuple);
        co_await pause(1.0 + unit(random) * 4.0);
      } else if (outcome < 0.25) {
        const std::string leave = Json{{"type", "leave_route"}}.dump();
        co_await c->ws.async_write(asio::buffer(leave), asio::use_awaitable);
        // Waits half a second after leave_route before closing.
        co_await pause(0.5);
        ++left_;
        rider.ride_id.clear();
        co_await c->ws.async_close(websocket::close_code::normal, kTuple);
        co_await pause(1.0 + unit(random) * 4.0);
      } else {
        // A drop: the transport goes away without a close frame.
        ++dropped_;
        // The socket is closed without a close frame, and ride_id is kept, so the next session
        // asks to resume.
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).socket().close(ec);
        // 15% of drops pause for --long-pause-s (75 s by default); the rest pause 1 to 15 s.
        const bool long_pause = unit(random) < 0.15;
        co_await pause(long_pause ? o_.long_pause_s : 1.0 + unit(random) * 14.0);
      }
    } catch (const std::exception& e) {
      // Any failure in setup or sending closes the socket and keeps ride_id, so the next attempt
      // tries to resume after a one-second pause.
      note_error("rider " + std::to_string(rider.index) + ": " + e.what());
      beast::error_code ec;
      beast::get_lowest_layer(c->ws).socket().close(ec);
      failed = true;
    }
    if (failed) co_await pause(1.0);
    while (c->reading) co_await pause(0.05);
  }
}

// Samples until running_ turns false, which run sets only after every rider has finished; run adds
// a last sample itself.
asio::awaitable<void> SoakRun::sample_rss() {
  while (running_) {
    rss_.emplace_back(std::chrono::duration<double>(Clock::now() - start_).count(), read_rss_kb(o_.server_pid));
    co_await pause(10.0);
  }
}

// Resolves the server, creates the guests one after another on one keep-alive connection, then
// starts the memory sampler and one ride per rider and waits for all of them before reporting.
asio::awaitable<void> SoakRun::run() {
  tcp::resolver resolver(io_);
  endpoints_ = co_await resolver.async_resolve(o_.host, o_.port, asio::use_awaitable);
  riders_.resize(static_cast<std::size_t>(o_.riders));
  std::cerr << "live_load: soak: creating " << o_.riders << " guests\n";
  {
    beast::tcp_stream stream(io_);
    co_await stream.async_connect(endpoints_, asio::use_awaitable);
    beast::flat_buffer buffer;
    for (int i = 0; i < o_.riders; ++i) {
      auto& rider = riders_[static_cast<std::size_t>(i)];
      // Index and route are assigned here, round-robin over the routes as in the measured mode.
      rider.index = i;
      rider.route = &routes_[static_cast<std::size_t>(i % o_.routes)];
      bhttp::request<bhttp::empty_body> request{bhttp::verb::post, "/auth/device", 11};
      request.set(bhttp::field::host, o_.host);
      request.set(bhttp::field::content_length, "0");
      request.keep_alive(true);
      co_await bhttp::async_write(stream, request, asio::use_awaitable);
      bhttp::response<bhttp::string_body> response;
      co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
      // The status is not checked here; a response without a token makes at() throw, which fails
      // the soak in main.
      rider.token = Json::parse(response.body()).at("token").get<std::string>();
    }
  }
  start_ = Clock::now();
  // Measured from after guest creation, so the warm-up and the soak length both start when the
  // riders do.
  warm_ = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.warmup_s));
  end_ = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.soak_s));
  std::cerr << "live_load: soak: " << o_.riders << " riders for " << o_.soak_s << " s\n";
  asio::co_spawn(io_, sample_rss(), asio::detached);
  int done = 0;
  for (auto& rider : riders_) {
    // A rider whose coroutine ends with an exception counts as an error; either way it counts as
    // done.
    asio::co_spawn(io_, ride(rider), [&](std::exception_ptr e) {
      if (e) note_error("a rider stopped");
      ++done;
    });
  }
  while (done < o_.riders) co_await pause(0.2);
  running_ = false;
  rss_.emplace_back(std::chrono::duration<double>(Clock::now() - start_).count(), read_rss_kb(o_.server_pid));
  report();
}

void SoakRun::report() {
  if (!o_.acked_out.empty()) {
    // One line per ride: its id followed by its acknowledged seqs, separated by spaces.
    std::ofstream out(o_.acked_out);
    for (const auto& [ride_id, seqs] : acked_) {
      out << ride_id;
      for (auto seq : seqs) out << ' ' << seq;
      out << '\n';
    }
  }
  // From the samples: the first one, the first at or after the end of warm-up, the largest from
  // then on, and the last; each stays -1 when no sample qualifies, and a sample is -1 when no pid
  // was given.
  const double warm_s = std::chrono::duration<double>(warm_ - start_).count();
  long warm_kb = -1, end_kb = -1, max_after_kb = -1, first_kb = -1;
  Json samples = Json::array();
  for (const auto& [t, kb] : rss_) {
    samples.push_back(Json::array({round_to(t, 1), kb}));
    if (first_kb < 0) first_kb = kb;
    if (t >= warm_s && warm_kb < 0) warm_kb = kb;
    if (t >= warm_s) max_after_kb = std::max(max_after_kb, kb);
    end_kb = kb;
  }
  std::int64_t acked = 0;
  for (const auto& [ride_id, seqs] : acked_) acked += static_cast<std::int64_t>(seqs.size());
  Json summary = {{"mode", "soak"},          {"riders", o_.riders},      {"duration_s", o_.soak_s},
                  {"sessions", sessions_},   {"rides_started", new_rides_}, {"resumed", resumed_},
                  {"dropped", dropped_},     {"durable_ends", ended_},   {"left", left_},
                  {"snapshots_sent", sent_}, {"snapshots_answered", answered_}, {"acked_samples", acked},
                  {"rides_with_acks", acked_.size()}, {"errors", errors_},
                  {"rss_start_kb", first_kb}, {"rss_warm_kb", warm_kb}, {"rss_end_kb", end_kb},
                  {"rss_max_after_warm_kb", max_after_kb}, {"rss_samples", samples}};
  std::cout << "soak: " << o_.riders << " riders, " << o_.soak_s << " s: " << sessions_ << " sessions, " << new_rides_
            << " rides, " << resumed_ << " resumes, " << dropped_ << " drops, " << ended_ << " durable ends, " << left_
            << " leaves; " << answered_ << " of " << sent_ << " snapshots answered; server RSS " << first_kb
            << " kB at start, " << warm_kb << " kB after warm-up, " << end_kb << " kB at the end (max "
            << max_after_kb << " kB after warm-up); " << errors_ << " errors\n";
  std::cout << summary.dump() << std::endl;
  // Any error at all makes the soak exit with status 1.
  if (errors_ > 0) status_ = 1;
}

// Raises the soft open-file limit to the hard limit, since each rider holds a socket; a failure
// leaves the limit as it was.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  raise_descriptor_limit();
  // Concurrency hint 1 and io.run on this thread only: every coroutine shares state without locks.
  asio::io_context io(1);
  // A positive --soak selects soak mode; --ramp and the measurement options are then unused.
  if (options.soak_s > 0.0) {
    SoakRun soak(io, options);
    int status = 0;
    // On failure the error is printed and the status set to 1; in every case io is stopped, which
    // abandons detached coroutines such as readers and the memory sampler.
    asio::co_spawn(io, soak.run(), [&](std::exception_ptr error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          std::cerr << "live_load: " << e.what() << "\n";
        }
        status = 1;
      }
      io.stop();
    });
    io.run();
    // A failure that escaped the run wins over the run's own exit status.
    return status != 0 ? status : soak.exit_status();
  }
  LoadRun run(io, options);
  int status = 0;
  // The same handling as in soak mode: print any error, set status 1, stop io.
  asio::co_spawn(io, run.run(), [&](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::cerr << "live_load: " << e.what() << "\n";
      }
      status = 1;
    }
    io.stop();
  });
  io.run();
  return status != 0 ? status : run.exit_status();
}
