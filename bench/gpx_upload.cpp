// GPX import over HTTP, end to end, against a running server: the largest accepted upload
// (largest_gpx.hpp: just under 15 MiB, 50 000 track points) as Base64 in the JSON body of
// POST /api/routes/import-gpx. bench/gpx_import_http starts a Release server and runs this.
//
//   gpx_upload --port P [--host 127.0.0.1] [--runs N]
//
// Signs in a guest (POST /auth/device), then posts the upload N times (default 7), each on a
// fresh connection, the first as a new route and the rest with force_reload (each parses,
// processes, stores and answers the whole route again). A run is timed from the connect to
// the last byte of the answer (the route payload with its 50 000 processed points); the
// answer is checked afterwards. Prints one line per run, then the minimum and the median.
#include "common/crypto.hpp"
#include "largest_gpx.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  int runs = 7;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + std::string(name));
    const std::string value = argv[++i];
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      options.port = value;
    } else if (name == "--runs") {
      options.runs = std::max(1, std::atoi(value.c_str()));
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  if (options.port.empty()) throw std::invalid_argument("usage: gpx_upload --port P [--host H] [--runs N]");
  return options;
}

class Client {
 public:
  explicit Client(const Options& options)
      : options_(options), endpoints_(tcp::resolver(io_).resolve(options.host, options.port)) {}

  bhttp::response<bhttp::string_body> post(const std::string& target, std::string body, const std::string& token) {
    beast::tcp_stream stream(io_);
    stream.connect(endpoints_);
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, target, 11};
    request.set(bhttp::field::host, options_.host);
    if (!token.empty()) request.set(bhttp::field::authorization, "Bearer " + token);
    if (!body.empty()) request.set(bhttp::field::content_type, "application/json");
    request.body() = std::move(body);
    request.prepare_payload();
    bhttp::write(stream, request);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    bhttp::read(stream, buffer, parser);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return parser.release();
  }

 private:
  const Options& options_;
  asio::io_context io_;
  tcp::resolver::results_type endpoints_;
};

int run(const Options& options) {
  const std::string document = korvane::bench::largest_document();
  const std::string base64 = korvane::crypto::base64_encode(document);
  Client client(options);

  const auto session = client.post("/auth/device", "", "");
  if (session.result() != bhttp::status::ok) throw std::runtime_error("POST /auth/device: " + session.body());
  const std::string token = nlohmann::json::parse(session.body()).at("token").get<std::string>();

  std::printf("document %zu bytes, %zu points; content_base64 %zu characters\n", document.size(),
              korvane::MAX_GPX_POINTS, base64.size());
  std::vector<double> times_ms;
  for (int i = 0; i < options.runs; ++i) {
    const bool reload = i > 0;
    std::string body = std::string(R"({"file_name":"largest.gpx","force_reload":)") + (reload ? "true" : "false") +
                       R"(,"content_base64":")" + base64 + "\"}";
    const std::size_t body_size = body.size();
    const auto start = std::chrono::steady_clock::now();
    const auto answer = client.post("/api/routes/import-gpx", std::move(body), token);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (answer.result() != bhttp::status::ok) {
      throw std::runtime_error("import-gpx answered " + std::to_string(answer.result_int()) + ": " +
                               answer.body().substr(0, 300));
    }
    const auto payload = nlohmann::json::parse(answer.body());
    if (payload.at("points").size() != korvane::MAX_GPX_POINTS) throw std::runtime_error("wrong point count");
    times_ms.push_back(ms);
    std::printf("run %d (%s): %.1f ms (request body %zu bytes, answer %zu bytes)\n", i + 1,
                reload ? "force_reload" : "new route", ms, body_size, answer.body().size());
  }
  std::vector<double> sorted = times_ms;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  std::printf("import-gpx end to end over %zu runs: min %.1f ms, median %.1f ms, max %.1f ms\n", n, sorted.front(),
              median, sorted.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "gpx_upload: " << e.what() << std::endl;
    return 1;
  }
}
