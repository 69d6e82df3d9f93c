/*
 * Tests the asynchronous HTTP client against local servers that each run on their own thread:
 * ScriptedServer for plain HTTP and TlsServer for TLS. Each test builds a ClientRequest and drives
 * http::request to completion with run. It then checks the response, or the HttpStatusError or
 * HttpClientError that escapes run, along with what the server recorded. ScriptedServer accepts
 * one connection per scripted step, reads the request with read_request, stores it under a mutex
 * and lets the step write the answer. The test thread reads those stored requests once the client
 * call has returned. Both servers close their acceptor and join their thread on destruction, so a
 * test only ends once every server thread has finished.
 */
#include "http/client.hpp"

#include "support/https_test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace korvane::http {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using testing::make_certificate;
using testing::TestCertificate;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Each call gets a fresh io_context. io.run returns once the coroutine has finished, and
// future.get either yields its result or rethrows the exception it ended with, which is how the
// client's errors reach the try blocks in the tests.
template <class T>
T run(asio::awaitable<T> awaitable) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
  io.run();
  return future.get();
}

// Reads one request (head and Content-Length body) from a blocking stream.
template <class Stream>
std::string read_request(Stream& stream) {
  std::string data;
  boost::system::error_code ec;
  // head_size counts bytes up to and including the blank line, but data may already hold bytes
  // beyond it, the start of the body.
  const std::size_t head_size = asio::read_until(stream, asio::dynamic_buffer(data), "\r\n\r\n", ec);
  // On a failed or closed read the request is recorded as an empty string.
  if (ec) return {};
  const std::string head = data.substr(0, head_size);
  std::size_t length = 0;
  // Only this exact spelling and casing is recognised; the 16 skipped characters are
  // "Content-Length: ", and stoul stops at the following "\r". For example, with a 60-byte head, a
  // length of 5 and 62 bytes in data, 3 more bytes are read.
  if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
    length = std::stoul(head.substr(at + 16));
  }
  if (data.size() < head_size + length) {
    std::string rest(head_size + length - data.size(), '\0');
    asio::read(stream, asio::buffer(rest), ec);
    data += rest;
  }
  return data;
}

// A local server on its own thread: reads one request per accepted connection, records
// it, and hands the connection to the next scripted step.
class ScriptedServer {
 public:
  using Step = std::function<void(tcp::socket&)>;

  // Binding to port 0 lets the system pick a free port. The acceptor is listening before the
  // thread starts, so port() and url() work at once and a client connecting early waits in the
  // backlog until accept runs.
  explicit ScriptedServer(std::vector<Step> steps)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), steps_(std::move(steps)) {
    thread_ = std::thread([this] {
      for (auto& step : steps_) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // Closing the acceptor in the destructor makes a pending accept fail, which ends the
        // thread and skips any steps not reached.
        if (ec) return;
        std::string request = read_request(socket);
        {
          // The test thread may call requests() while this thread is appending, hence the lock.
          std::lock_guard lock(mutex_);
          requests_.push_back(std::move(request));
        }
        // The socket is destroyed at the end of each loop iteration, closing the connection after
        // the step returns.
        step(socket);
      }
    });
  }
  // join waits for any step still running, for example one blocked on a read until the client
  // closes its side.
  ~ScriptedServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port()) + target; }
  // Returns a copy taken under the lock, so the caller can keep it after the server thread appends
  // more.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A step that answers with these bytes.
  static Step reply(std::string raw) {
    // The bytes are captured by value, so the step keeps its own copy for as long as it exists;
    // the write is blocking.
    return [raw](tcp::socket& socket) { asio::write(socket, asio::buffer(raw)); };
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<Step> steps_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The reason phrase is always "X" and each extra header must carry its own "\r\n". For example,
// answer(200, "ok") gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok".
std::string answer(int status, std::string body, std::string extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

TEST(HttpClientTest, GetCarriesPathQueryHostAndHeaders) {
  auto server = std::make_unique<ScriptedServer>(
      std::vector{ScriptedServer::reply(answer(200, R"({"id":1})", "X-Extra: yes\r\n"))});
  ClientRequest request;
  request.url = with_query(server->url("/api/v3/athlete/activities"), {{"page", "2"}, {"per_page", "30"}});
  request.headers = {{"Authorization", "Bearer access-1"}};
  const ClientResponse response = run(http::request(request));

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"id":1})");
  // The header is sent as "X-Extra" but looked up as "x-extra", so the lookup must ignore case.
  EXPECT_EQ(response.header("x-extra"), "yes");
  EXPECT_FALSE(response.header("x-missing").has_value());
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& sent = requests[0];
  // rfind with position 0 only matches at the start, so comparing with 0 tests that the request
  // begins with this line.
  EXPECT_EQ(sent.rfind("GET /api/v3/athlete/activities?page=2&per_page=30 HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Authorization: Bearer access-1\r\n"), std::string::npos);
}

// Every non-2xx status, 3xx included, must raise HttpStatusError carrying status and body. Its
// message names the status and path but none of the secrets placed in the query, a header or the
// form.
TEST(HttpClientTest, AnswersOutsideTwoHundredsFailWithStatusAndBody) {
  struct Case {
    int status;
    std::string headers;
  };
  const std::vector<Case> cases = {
      {404, ""}, {401, ""}, {500, ""}, {302, "Location: /elsewhere\r\n"}, {300, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto server =
        std::make_unique<ScriptedServer>(std::vector{ScriptedServer::reply(answer(c.status, R"({"message":"no"})", c.headers))});
    ClientRequest request;
    request.method = "POST";
    request.url = server->url("/oauth/token?code=query-secret");
    request.headers = {{"Authorization", "Bearer header-secret"}};
    request.set_form({{"client_secret", "form-secret"}});
    try {
      run(http::request(request));
      ADD_FAILURE() << "no failure";
    } catch (const HttpStatusError& error) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.body(), R"({"message":"no"})");
      EXPECT_FALSE(error.timed_out());
      const std::string text = error.what();
      EXPECT_NE(text.find(std::to_string(c.status)), std::string::npos) << text;
      EXPECT_NE(text.find("/oauth/token"), std::string::npos) << text;
      for (const char* secret : {"query-secret", "header-secret", "form-secret"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
    EXPECT_EQ(server->requests().size(), 1u);  // a redirect is not followed unasked
  }
}

// The three steps answer the three connections in order. The 307's relative "final" resolves
// against /moved/here, giving /moved/final.
TEST(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  auto server = std::make_unique<ScriptedServer>(std::vector{
      ScriptedServer::reply(answer(302, "", "Location: /moved/here?x=1\r\n")),
      ScriptedServer::reply(answer(307, "", "Location: final\r\n")),
      ScriptedServer::reply(answer(200, "done")),
  });
  ClientRequest request;
  request.method = "POST";
  request.url = server->url("/start/page");
  request.set_form({{"a", "1"}});
  request.follow_redirects = true;
  const ClientResponse response = run(http::request(request));
  EXPECT_EQ(response.body, "done");
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].rfind("POST /start/page HTTP/1.1\r\n", 0), 0u);
  // A 302 after a POST continues as a GET without a body; a 307 keeps the method.
  EXPECT_EQ(requests[1].rfind("GET /moved/here?x=1 HTTP/1.1\r\n", 0), 0u) << requests[1];
  EXPECT_EQ(requests[1].find("a=1"), std::string::npos);
  EXPECT_EQ(requests[2].rfind("GET /moved/final HTTP/1.1\r\n", 0), 0u) << requests[2];
}

TEST(HttpClientTest, TimeOutCoversEachReadNotTheWholeAnswer) {
  // Silent server: the read times out.
  auto server = std::make_unique<ScriptedServer>(std::vector<ScriptedServer::Step>{[](tcp::socket& socket) {
    char byte;
    boost::system::error_code ec;
    // Blocks until the client closes the connection, which lets the server's destructor join
    // afterwards.
    socket.read_some(asio::buffer(&byte, 1), ec);  // until the client gives up
  }});
  ClientRequest request;
  request.url = server->url("/slow");
  request.timeout = 300ms;
  try {
    run(http::request(request));
    ADD_FAILURE() << "no failure";
  } catch (const HttpStatusError&) {
    ADD_FAILURE() << "not a status failure";
  } catch (const HttpClientError& error) {
    EXPECT_TRUE(error.timed_out()) << error.what();
  }

  // A steady trickle, each byte well within the time-out, takes longer than the time-out
  // in total and still succeeds.
  auto trickle = std::make_unique<ScriptedServer>(std::vector<ScriptedServer::Step>{[](tcp::socket& socket) {
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n")));
    // Iterating a std::string covers its six characters without a terminator, so the answer takes
    // at least 600 ms, longer than the 300 ms time-out.
    for (char c : std::string("steady")) {
      std::this_thread::sleep_for(100ms);
      asio::write(socket, asio::buffer(&c, 1));
    }
  }});
  request.url = trickle->url("/trickle");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(http::request(request)).body, "steady");
  // Succeeding after more than the whole time-out shows the time-out restarts with each read.
  EXPECT_GT(std::chrono::steady_clock::now() - started, request.timeout);
}

TEST(HttpClientTest, TheDeadlineBoundsTheWholeRequest) {
  // Each byte comes well within the per-read time-out, but the answer never ends.
  std::atomic<bool> stop{false};
  auto drip = std::make_unique<ScriptedServer>(std::vector<ScriptedServer::Step>{[&stop](tcp::socket& socket) {
    boost::system::error_code ec;
    // The declared length is never reached, and each 50 ms byte stays well inside the 2 s per-read
    // time-out, so only the 500 ms deadline can end the request.
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")), ec);
    // The loop ends either when the test sets stop or when a write fails after the client has
    // closed the connection.
    while (!stop && !ec) {
      std::this_thread::sleep_for(50ms);
      asio::write(socket, asio::buffer(std::string("x")), ec);
    }
  }});
  ClientRequest request;
  request.url = drip->url("/drip");
  request.timeout = 2s;
  request.deadline = 500ms;
  const auto started = std::chrono::steady_clock::now();
  try {
    run(http::request(request));
    ADD_FAILURE() << "no failure";
  } catch (const HttpClientError& error) {
    EXPECT_TRUE(error.timed_out()) << error.what();
  }
  // The 1500 ms bound leaves room above the 500 ms deadline while staying below the 2 s per-read
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  stop = true;
}

// The cap is inclusive: a 4096-byte body passes a cap of 4096 and fails a cap of 4095. Two steps
// are scripted because two requests are made.
TEST(HttpClientTest, AnswersAboveTheCallersCapFail) {
  const std::string body(4096, 'a');
  auto server = std::make_unique<ScriptedServer>(
      std::vector{ScriptedServer::reply(answer(200, body)), ScriptedServer::reply(answer(200, body))});
  ClientRequest request;
  request.url = server->url("/big");
  request.max_response_bytes = 4096;
  EXPECT_EQ(run(http::request(request)).body.size(), 4096u);
  request.max_response_bytes = 4095;
  try {
    run(http::request(request));
    ADD_FAILURE() << "no failure";
  } catch (const HttpStatusError&) {
    ADD_FAILURE() << "not a status failure";
  } catch (const HttpClientError& error) {
    EXPECT_NE(std::string(error.what()).find("answer larger than 4095 bytes"), std::string::npos) << error.what();
  }
}

// The first call's 307 would resend the POST body to another origin and must fail before other is
// contacted. That leaves other's single step for the second call, whose 302 leads there.
TEST(HttpClientTest, ARedirectToAnotherOriginNeverCarriesTheBodyOrCredentials) {
  auto other = std::make_unique<ScriptedServer>(std::vector{ScriptedServer::reply(answer(200, "elsewhere"))});
  auto server = std::make_unique<ScriptedServer>(std::vector{
      ScriptedServer::reply(answer(307, "", "Location: " + other->url("/token") + "\r\n")),
      ScriptedServer::reply(answer(302, "", "Location: " + other->url("/landing") + "\r\n")),
  });
  ClientRequest request;
  request.method = "POST";
  request.url = server->url("/oauth/token");
  request.headers = {{"Authorization", "Bearer secret-1"}};
  request.set_form({{"client_secret", "very-secret"}});
  request.follow_redirects = true;
  try {
    run(http::request(request));
    ADD_FAILURE() << "the body went to another origin";
  } catch (const HttpClientError& error) {
    EXPECT_NE(std::string(error.what()).find("would send the body again"), std::string::npos) << error.what();
  }
  // A 302 after a POST goes on as a GET without the body; the credentials stay behind.
  EXPECT_EQ(run(http::request(request)).body, "elsewhere");
  const auto seen = other->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("GET /landing HTTP/1.1\r\n", 0), 0u) << seen[0];
  // Neither the Authorization header nor the form body may reach the other origin, so no "secret"
  // appears.
  EXPECT_EQ(seen[0].find("secret"), std::string::npos) << seen[0];
}

TEST(HttpClientTest, ConnectionAndUrlFailuresAreClientErrors) {
  // The acceptor is closed when the block ends, leaving a port this test no longer listens on for
  // the connection-failure case.
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", std::string("ftp://host/x"),
                                std::string("no-scheme"), std::string("http://user:pw@127.0.0.1/x")}) {
    SCOPED_TRACE(url);
    ClientRequest request;
    request.url = url;
    try {
      run(http::request(request));
      ADD_FAILURE() << "no failure";
    } catch (const HttpClientError& error) {
      EXPECT_FALSE(error.timed_out());
      EXPECT_EQ(std::string(error.what()).find("pw"), std::string::npos);
    }
  }
}

TEST(HttpClientTest, FormAndMultipartBodies) {
  ClientRequest form;
  form.set_form({{"client_id", "12"}, {"code", "a b&c=d"}, {"grant_type", "authorization_code"}});
  EXPECT_EQ(form.content_type, "application/x-www-form-urlencoded");
  // Fields keep their order. A space becomes '+', '&' becomes %26 and '=' becomes %3D.
  EXPECT_EQ(form.body, "client_id=12&code=a+b%26c%3Dd&grant_type=authorization_code");

  MultipartForm multipart;
  multipart.add_field("data_type", "tcx");
  multipart.add_field("name", "Morning \"ride\"");
  multipart.add_file("file", "ride-1", "application/xml", "<xml/>");
  ClientRequest upload;
  upload.set_multipart(multipart);
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(upload.content_type.rfind(prefix, 0), 0u);
  const std::string boundary = upload.content_type.substr(prefix.size());
  // Each part starts with "--" plus the boundary, the value ends with "\r\n", and the closing
  // delimiter adds "--". Quotes inside a field value are left as they are.
  EXPECT_EQ(boundary.size(), 32u);
  const std::string expected = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"data_type\"\r\n\r\ntcx\r\n"
                               "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nMorning \"ride\"\r\n"
                               "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ride-1\"\r\n"
                               "Content-Type: application/xml\r\n\r\n<xml/>\r\n"
                               "--" + boundary + "--\r\n";
  EXPECT_EQ(upload.body, expected);

  MultipartForm quoted;
  quoted.add_file("file", "a\"b\r\n.tcx", "application/xml", "x");
  std::string type, body;
  // encode fills the content type and body through its reference arguments.
  quoted.encode(type, body);
  // In a file name the quote, CR and LF are percent-encoded, so the name cannot end the quoted
  // string or start a new header line.
  EXPECT_NE(body.find("filename=\"a%22b%0D%0A.tcx\""), std::string::npos) << body;
}

// ---------------------------------------------------------------------------------------
// TLS

// What the TLS server saw of its one connection; read after the server has stopped.
struct TlsOutcome {
  // Written by the server thread and read by the test only after the server object has been
  // destroyed; the join in the destructor orders the two.
  bool handshake_done = false;
  std::string server_name;  // the SNI the client sent, empty when none
};

// A TLS server for one connection: completes the handshake if the client goes on and
// answers `reply` (200 "secure" unless told).
class TlsServer {
 public:
  // The certificate and key are loaded into the context before the thread starts. The thread
  // serves exactly one connection and then ends.
  TlsServer(const TestCertificate& certificate, TlsOutcome& outcome, std::string reply = answer(200, "secure"))
      : context_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    context_.use_certificate_chain(asio::buffer(certificate.certificate_pem));
    context_.use_private_key(asio::buffer(certificate.key_pem), ssl::context::pem);
    thread_ = std::thread([this, &outcome, reply = std::move(reply)] {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      ssl::stream<tcp::socket> stream(std::move(socket), context_);
      stream.handshake(ssl::stream_base::server, ec);
      // SSL_get_servername gives null when the client sent no SNI. It is read before the error
      // check, so refused handshakes still report what the client sent.
      const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      outcome.server_name = name != nullptr ? name : "";
      if (ec) return;
      outcome.handshake_done = true;
      // The request is only read so the reply follows it; its content is not recorded.
      read_request(stream);
      asio::write(stream, asio::buffer(reply), ec);
      stream.shutdown(ec);
    });
  }
  ~TlsServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A failed lookup yields no entries and therefore false, which makes the test skip the cases that
// connect by host name.
bool resolves_to_loopback(const std::string& host) {
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  for (const auto& entry : resolver.resolve(host, "443", ec)) {
    if (entry.endpoint().address() == asio::ip::make_address("127.0.0.1")) return true;
  }
  return false;
}

// The system CA store does not know a self-signed certificate, so the default client
// refuses it; trusting it explicitly shows that the refusal came from verification, and
// the host-name cases show that a trusted certificate for another name is refused too.
TEST(HttpClientTlsTest, CertificatesAndHostNamesAreVerified) {
  struct Case {
    std::string name;
    std::string alt_names;
    bool trust;
    std::string host;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"untrusted self-signed certificate", "IP:127.0.0.1,DNS:localhost", false, "127.0.0.1", false},
      {"untrusted, by host name", "IP:127.0.0.1,DNS:localhost", false, "localhost", false},
      {"trusted certificate for the address", "IP:127.0.0.1", true, "127.0.0.1", true},
      {"trusted certificate for another name", "DNS:elsewhere.invalid", true, "127.0.0.1", false},
      {"trusted certificate for the host name", "DNS:localhost", true, "localhost", true},
      {"trusted, host name not in the certificate", "IP:127.0.0.1", true, "localhost", false},
  };
  const bool localhost_ok = resolves_to_loopback("localhost");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.host == "localhost" && !localhost_ok) continue;
    const TestCertificate certificate = make_certificate(c.alt_names);
    TlsOutcome outcome;
    {
      // The inner block destroys the server, joining its thread, before outcome is read below.
      TlsServer server(certificate, outcome);
      ClientRequest request;
      request.url = "https://" + c.host + ":" + std::to_string(server.port()) + "/secure";
      request.timeout = 5s;
      // Adding the self-signed certificate as an extra trusted CA leaves host-name checking as the
      // only reason left to refuse.
      if (c.trust) request.extra_ca_pem = certificate.certificate_pem;
      if (c.accepted) {
        EXPECT_EQ(run(http::request(request)).body, "secure");
      } else {
        try {
          run(http::request(request));
          ADD_FAILURE() << "the certificate was accepted";
        } catch (const HttpStatusError&) {
          ADD_FAILURE() << "an answer arrived";
        } catch (const HttpClientError& error) {
          EXPECT_FALSE(error.timed_out());
          EXPECT_NE(std::string(error.what()).find("TLS handshake"), std::string::npos) << error.what();
        }
      }
    }
    // The server only marks the handshake done when the client completed it, which should be
    // exactly the accepted cases.
    EXPECT_EQ(outcome.handshake_done, c.accepted);
    // SNI names the host; an address literal is never sent as a server name.
    EXPECT_EQ(outcome.server_name, c.host == "localhost" ? "localhost" : "");
  }
}

TEST(HttpClientTlsTest, ARedirectFromHttpsToHttpIsRefused) {
  // The refusal comes before any connection: nothing listens at the http address.
  const TestCertificate certificate = make_certificate("IP:127.0.0.1");
  TlsOutcome outcome;
  // Port 9 in the Location header is never contacted; only the scheme change has to be refused.
  TlsServer server(certificate, outcome, answer(302, "", "Location: http://127.0.0.1:9/insecure\r\n"));
  ClientRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/secure";
  request.extra_ca_pem = certificate.certificate_pem;
  request.follow_redirects = true;
  try {
    run(http::request(request));
    ADD_FAILURE() << "followed to http";
  } catch (const HttpClientError& error) {
    EXPECT_NE(std::string(error.what()).find("from https to http refused"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace korvane::http
