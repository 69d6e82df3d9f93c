// The control command against real processes: the built cloud_server_control and
// cloud_server binaries, each test on its own temporary state directory and free port.
#include "app/control.hpp"
#include "common/json_read.hpp"
#include "support/file_text.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace korvane::control {
namespace {

namespace fs = std::filesystem;
using testing::clean_environment;
using testing::Outcome;
using testing::reap;
using testing::run_to_end;
using testing::spawn;
using testing::SpawnOptions;
using testing::Spawned;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Paths of the two programs under test. `start_server` and `AnUnrelatedPidSurvivesStop` compare
// recorded command lines against `kControlBin` word for word, so the control command records
// itself under exactly this path.
const char* const kServerBin = KORVANE_CLOUD_SERVER_BIN;
const char* const kControlBin = KORVANE_CLOUD_CONTROL_BIN;
// Sanitizer builds start slowly on a busy machine; these bound waits, they are not targets.
constexpr auto kServerUp = 60s;
constexpr auto kCommandLimit = 60s;

class TempDir {
 public:
  // `mkdtemp` replaces the trailing XXXXXX in place, so the pattern's own buffer is passed and
  // then kept as the path. A failure throws, so no test runs without its directory.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvane-control-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Uses the `error_code` overload, so a failed removal is ignored instead of throwing out of a
  // destructor.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binds port 0 on loopback so the kernel picks a free port, then reads it back with `getsockname`.
// The socket is closed before the number is returned in host byte order.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Checks the condition before each 50 ms sleep, so a condition already true returns at once. It
// returns false only when a failed check comes at or after the deadline.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Creates or truncates the file and writes the bytes exactly as given, with no line break added.
// Tests use it to plant exact PID file contents such as " 42\n".
void write_file(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Reads the "pid" member of one JSON line the command printed; callers use it on start lines,
// where the pid is a number.
pid_t pid_of(const std::string& line) {
  const auto json = json_read::parse(line);
  return json.at("pid").get<pid_t>();
}

// Builds the exact line `start` prints, key order and spacing included. For example, pid 1234 and
// port 45392 give {"status": "started", "pid": 1234, "port": 45392}.
std::string started_line(pid_t pid, int port) {
  return R"({"status": "started", "pid": )" + std::to_string(pid) + R"(, "port": )" + std::to_string(port) + "}";
}

// Builds the status line, with an absent PID written as JSON null. For example,
// `status_line("stopped", std::nullopt, false, 8080)` gives {"status": "stopped", "pid": null,
// "reachable": false, "port": 8080}.
std::string status_line(const char* status, std::optional<pid_t> pid, bool reachable, int port) {
  return std::string(R"({"status": ")") + status + R"(", "pid": )" + (pid ? std::to_string(*pid) : "null") +
         R"(, "reachable": )" + (reachable ? "true" : "false") + R"(, "port": )" + std::to_string(port) + "}";
}

std::string stopped_line(pid_t pid) { return R"({"status": "stopped", "pid": )" + std::to_string(pid) + "}"; }

const std::string kNotRunning = R"({"status": "not_running"})";

// One state directory and one port per test; every process a test starts is gone at its end.
class ControlTest : public ::testing::Test {
 protected:
  // `dir` is declared before `state` and `port`, so it is built first and `state` can be taken
  // from its path. The state directory itself is not created here; that is left to the command.
  ControlTest() : state(dir.path() / "state"), port(free_port()) {}

  // Cleans up in order: the server the PID file names, then every detached server seen, then the
  // test's own children. Detached servers are not children of this process, so they are only
  // killed. Helpers are killed and then reaped, with at most 5 s spent on each.
  ~ControlTest() override {
    if (const auto pid = read_pid_file(pid_file()); pid && is_running(*pid)) ::kill(*pid, SIGKILL);
    for (const pid_t pid : servers) {
      if (is_running(pid)) ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : children) {
      ::kill(pid, SIGKILL);
      reap(pid, 5s);
    }
  }

  // Returns a clean environment plus this test's state directory and port. Extra entries go last,
  // so a test can add settings the command should pass on.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    auto env = clean_environment();
    env.push_back("KORVANE_RUNTIME_STATE_DIR=" + state.string());
    env.push_back("KORVANE_CLOUD_PORT=" + std::to_string(port));
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // `words` is taken by value so the binary path can be put in front as argv[0]. A run with no
  // working directory of its own runs in the temporary directory, which is where a relative state
  // directory resolves.
  Outcome control(std::vector<std::string> words, const std::vector<std::string>& env, SpawnOptions options = {}) {
    words.insert(words.begin(), kControlBin);
    if (options.working_dir.empty()) options.working_dir = dir.path();
    return run_to_end(words, env, options, kCommandLimit);
  }
  // The common case: this test's own state directory and port, nothing added.
  Outcome control(std::vector<std::string> words) { return control(std::move(words), environment()); }

  // `start`, checked, and the server's PID once it answers /health.
  pid_t start_server() {
    const auto outcome = control({"start"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    const auto lines = outcome.lines();
    // With any other number of lines there is no PID to read. Returning -1 makes the callers'
    // `ASSERT_GT(pid, 0)` stop the test.
    if (lines.size() != 1) {
      ADD_FAILURE() << outcome.out;
      return -1;
    }
    const pid_t pid = pid_of(lines[0]);
    // The PID is recorded before the line is compared, so cleanup still kills the server when the
    // line is wrong.
    servers.push_back(pid);
    EXPECT_EQ(lines[0], started_line(pid, port));
    EXPECT_EQ(read_file_text(pid_file()), std::to_string(pid));
    // `start` may return before the server serves, so this waits up to `kServerUp` for /health to
    // answer.
    EXPECT_TRUE(wait_until([&] { return probe_health(port); }, kServerUp)) << "the server never answered";
    return pid;
  }

  // A child of this test process, ended and reaped at the end of the test.
  pid_t helper(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.working_dir = dir.path();
    // `spawn` returns at once. The helper gets a clean environment without this test's state
    // directory or port.
    const pid_t pid = spawn(argv, clean_environment(), options).pid;
    children.push_back(pid);
    return pid;
  }

  // Waits for a helper to end and forgets it, so that its PID is never signalled again.
  std::optional<int> reap_child(pid_t pid, std::chrono::milliseconds limit) {
    // Only a child that really ended is dropped from `children`. One still running stays there, so
    // the destructor kills it.
    const auto status = reap(pid, limit);
    if (status) std::erase(children, pid);
    return status;
  }

  // The PID file and the process record live side by side in the state directory; the tests treat
  // the pair as what `start` leaves behind.
  fs::path pid_file() const { return state / ".cloud_server.pid"; }
  fs::path process_file() const { return state / ".cloud_server.process"; }

  // The record `start` writes, made for a helper process: `stop` then takes it for the
  // server it launched.
  void record_as_started(pid_t pid) {
    fs::create_directories(state);
    // A helper shows its own command line once it runs its program.
    std::optional<ProcessIdentity> identity;
    // Until the forked child calls exec, its command line is still that of the process it was
    // forked from. A record taken then would not match the process once it runs its program.
    ASSERT_TRUE(wait_until(
        [&] {
          identity = process_identity(pid);
          return identity && identity->command_line.front() != kControlBin &&
                 identity->command_line.front().find("test_app") == std::string::npos;
        },
        5s));
    // Stores the PID with the identity read from the live process (command line and start time);
    // the tests below show `stop` signalling only when both still match.
    write_process_file(process_file(), pid, *identity);
    write_file(pid_file(), std::to_string(pid));
  }

  TempDir dir;
  fs::path state;
  int port;
  // Servers launched by `start`: detached, so only signalled at the end, never reaped.
  std::vector<pid_t> servers;
  // Processes spawned directly by the test, signalled and reaped at the end unless `reap_child`
  // already removed them.
  std::vector<pid_t> children;
};

// ---------------------------------------------------------------------------------------
// Pure parts

TEST(ControlParse, PortsAndPidFileContents) {
  // Expected `parse_port` results. Surrounding whitespace and a leading plus are accepted, and
  // leading zeros read as decimal ("0080" is 80). A value is rejected if it is outside 1 to 65535,
  // has non-digits, holds two numbers, or is too large for any integer type.
  const std::vector<std::pair<std::string, std::optional<int>>> ports = {
      {"45392", 45392}, {" 8080\n", 8080}, {"+80", 80}, {"0080", 80}, {"65535", 65535}, {"1", 1},
      {"", std::nullopt}, {"abc", std::nullopt}, {"12.5", std::nullopt}, {"1e3", std::nullopt},
      {"0", std::nullopt}, {"-1", std::nullopt}, {"65536", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"80 80", std::nullopt}, {"+", std::nullopt}};
  for (const auto& [text, expected] : ports) EXPECT_EQ(parse_port(text), expected) << '"' << text << '"';

  // `parse_pid` is expected to accept the same shape in the range 1 to 2147483647. Zero, negatives
  // and the value one past the top never pass.
  const std::vector<std::pair<std::string, std::optional<pid_t>>> pids = {
      {"123", 123}, {" 42\n", 42}, {"\t+7 ", 7}, {"2147483647", 2147483647},
      {"", std::nullopt}, {"  \n", std::nullopt}, {"abc", std::nullopt}, {"12x", std::nullopt},
      {"0", std::nullopt}, {"-1", std::nullopt}, {"2147483648", std::nullopt}, {"1 2", std::nullopt}};
  for (const auto& [text, expected] : pids) EXPECT_EQ(parse_pid(text), expected) << '"' << text << '"';
}

TEST(ControlPidFile, WrittenWithoutLineBreakAndReadBackBounded) {
  TempDir dir;
  const auto file = dir.path() / ".cloud_server.pid";
  // A missing file reads as no PID rather than an error.
  EXPECT_EQ(read_pid_file(file), std::nullopt);
  write_pid_file(file, 4242);
  // The file holds the bare digits, with no line break.
  EXPECT_EQ(read_file_text(file), "4242");
  EXPECT_EQ(read_pid_file(file), 4242);
  // No ".tmp" file may be left beside the PID file after a write.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // 5000 spaces and then a PID: trimmed it would be 17, but the read is expected to give up on a
  // file that long.
  write_file(file, std::string(5000, ' ') + "17");
  EXPECT_EQ(read_pid_file(file), std::nullopt);
  // A missing parent directory is reported by throwing, not by writing nothing.
  EXPECT_THROW(write_pid_file(dir.path() / "missing" / "pid", 1), std::system_error);
}

TEST(ControlEnvironment, DefaultsFillOnlyWhatIsMissing) {
  const fs::path state = "/srv/state";
  const auto defaults = server_environment({"PATH=/bin", "KORVANE_CLOUD_PORT=1", "korvane_cloud_port=2"}, 5000, state);
  EXPECT_EQ(defaults, (std::vector<std::string>{"PATH=/bin", "KORVANE_CLOUD_PORT=5000",
                                                "KORVANE_CLOUD_HOST=127.0.0.1",
                                                "KORVANE_CLOUD_DATABASE_URL=sqlite:////srv/state/cloud.db",
                                                "KORVANE_CLOUD_STORAGE_DIR=/srv/state/cloud_data"}));
  // With host, database URL (even in lower case) and storage directory preset, no default is
  // added. Entries keep their order, "OTHER=a=b" is kept whole, and the port is appended last.
  const std::vector<std::string> presets = {"KORVANE_CLOUD_HOST=0.0.0.0", "korvane_cloud_database_url=sqlite:///x.db",
                                            "KORVANE_CLOUD_STORAGE_DIR=/data", "OTHER=a=b"};
  auto expected = presets;
  expected.push_back("KORVANE_CLOUD_PORT=45392");
  EXPECT_EQ(server_environment(presets, 45392, state), expected);
}

// Answers one connection with canned bytes (or holds it silently) on a free port.
class CannedHttp {
 public:
  // Listens on loopback port 0 with a backlog of 4 and serves from its own thread. The port is
  // read before the thread starts, so a test may connect at once.
  explicit CannedHttp(std::optional<std::string> answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // The answer is moved into the lambda, so the thread owns its copy for as long as it runs.
    thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
  }
  // `done_` is set before the join, so a waiting `serve`, which checks it at least every 50 ms,
  // returns. The listener is closed only after the join, so the thread never polls a closed
  // descriptor.
  ~CannedHttp() {
    done_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  // Serves at most one connection, then returns.
  void serve(const std::optional<std::string>& answer) {
    pollfd wait{listener_, POLLIN, 0};
    // Waits in 50 ms polls instead of blocking in `accept`, so the destructor can end a wait for a
    // client that never comes.
    while (!done_ && ::poll(&wait, 1, 50) == 0) {
    }
    if (done_) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string request;
    char buffer[1024];
    pollfd readable{connection, POLLIN, 0};
    // Reads until the blank line that ends the headers. A closed or failed read stops early, and
    // the request check below then reports whatever arrived.
    while (!done_ && request.find("\r\n\r\n") == std::string::npos) {
      if (::poll(&readable, 1, 50) <= 0) continue;
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer) {
      // `rfind` at position 0 is a prefix test: the probe must send a GET for /health as HTTP/1.1.
      EXPECT_EQ(request.rfind("GET /health HTTP/1.1\r\n", 0), 0u) << request;
      (void)!::write(connection, answer->data(), answer->size());
    } else {
      while (!done_) std::this_thread::sleep_for(20ms);
    }
    ::close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic because the test's thread writes it while the serving thread reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Content-Length is the body's byte count, for example 15 for {"status":"ok"}. The header
// announces the close that `serve` performs after writing.
std::string http_answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ControlProbe, ReachableOnlyForASuccessfulJsonAnswer) {
  // Only a 200 whose body parses as JSON counts, an array as well as an object. A 200 with a
  // non-JSON or empty body does not count, nor does any other status with a JSON body.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"200 OK", R"({"status":"ok"})", true},
      {"200 OK", "[1, 2]", true},
      {"200 OK", "not json", false},
      {"200 OK", "", false},
      {"503 Service Unavailable", R"({"status":"ok"})", false},
      {"404 Not Found", R"({"detail":"Not Found"})", false},
  };
  for (const auto& [status, body, reachable] : cases) {
    // A fresh server for each case, since each one serves a single connection.
    CannedHttp server(http_answer(status, body));
    EXPECT_EQ(probe_health(server.port()), reachable) << status << " " << body;
  }
  // A port with no listener must read as unreachable, not hang or throw.
  EXPECT_FALSE(probe_health(free_port()));  // nothing listens

  // Accepts and never answers. `probe_health` with a 300 ms limit must give up, and 5 s is a loose
  // bound for slow builds.
  CannedHttp silent(std::nullopt);
  const auto began = Clock::now();
  EXPECT_FALSE(probe_health(silent.port(), 300ms));
  EXPECT_LT(Clock::now() - began, 5s);
}

// ---------------------------------------------------------------------------------------
// The command

TEST_F(ControlTest, NoWordIsStatusAndTheStateDirectoryIsMadeFirst) {
  // A relative state directory is taken from the working directory, missing parents made.
  auto env = clean_environment();
  // A relative path, resolved against the working directory `control()` sets, which is the
  // temporary directory.
  env.push_back("KORVANE_RUNTIME_STATE_DIR=nested/deeper/state");
  env.push_back("KORVANE_CLOUD_PORT=" + std::to_string(port));
  // An empty word list and "status" must print the same line.
  for (const auto& words : {std::vector<std::string>{}, std::vector<std::string>{"status"}}) {
    const auto outcome = control(words, env);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, status_line("stopped", std::nullopt, false, port) + "\n");
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "nested" / "deeper" / "state"));

  // An unknown word exits 1, yet the state directory has already been made and no PID file
  // written.
  const auto unknown = control({"bogus"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(fs::is_directory(state));
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(ControlTest, UnknownWordsAreErrorLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bogus", R"({"status": "error", "error": "Unknown command: bogus"})"},
      {"START", R"({"status": "error", "error": "Unknown command: START"})"},
      {"", R"({"status": "error", "error": "Unknown command: "})"},
      {"st\xc3\xa4rt \"x\"", R"({"status": "error", "error": "Unknown command: st\u00e4rt \"x\""})"},
      {"st\xff", R"({"status": "error", "error": "Unknown command: st\ufffd"})"},
  };
  for (const auto& [word, line] : cases) {
    const auto outcome = control({word});
    EXPECT_EQ(outcome.exit_code, 1) << word;
    EXPECT_EQ(outcome.out, line + "\n");
  }
}

TEST_F(ControlTest, BadPortFailsEveryCommandBeforeAnyLine) {
  // Non-numeric, empty, fractional, zero and above-range values.
  for (const std::string value : {"abc", "", "12.5", "0", "70000"}) {
    auto env = clean_environment();
    env.push_back("KORVANE_RUNTIME_STATE_DIR=" + state.string());
    env.push_back("KORVANE_CLOUD_PORT=" + value);
    // Every word, valid or not, fails the same way: exit 1, nothing on stdout, and the message on
    // stderr. So the port is checked before the word is dispatched.
    for (const std::string word : {"start", "stop", "restart", "status", "serve", "bogus"}) {
      const auto outcome = control({word}, env);
      EXPECT_EQ(outcome.exit_code, 1) << word << " " << value;
      EXPECT_EQ(outcome.out, "") << word << " " << value;
      EXPECT_NE(outcome.err.find("KORVANE_CLOUD_PORT must be a whole number from 1 to 65535"), std::string::npos)
          << outcome.err;
    }
  }
  // The state directory exists afterwards but no PID file, so no command got as far as starting a
  // server.
  EXPECT_TRUE(fs::is_directory(state));
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(ControlTest, StartStatusStopAndTheDetachedServer) {
  const pid_t pid = start_server();
  ASSERT_GT(pid, 0);

  // Detached: its own session, nothing of the caller's but the environment, the state
  // directory as working directory, and the settings pointing into it.
  EXPECT_EQ(::getsid(pid), pid);
  // The /proc links give the server's working directory and its descriptors 0 to 2; all three
  // descriptors are expected to point at /dev/null.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), state);
  for (const int fd : {0, 1, 2}) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }
  std::string environ_text = read_file_text("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> server_env;
  // /proc/<pid>/environ holds NUL-terminated entries. The text is split at each NUL, and a last
  // entry without one runs to the end. For example, "A=1\0B=2\0" gives A=1 and B=2.
  for (std::size_t begin = 0, end; begin < environ_text.size(); begin = end + 1) {
    end = environ_text.find('\0', begin);
    if (end == std::string::npos) end = environ_text.size();
    server_env.push_back(environ_text.substr(begin, end - begin));
  }
  for (const auto& expected : {"KORVANE_CLOUD_PORT=" + std::to_string(port), std::string("KORVANE_CLOUD_HOST=127.0.0.1"),
                               "KORVANE_CLOUD_DATABASE_URL=sqlite:///" + (state / "cloud.db").string(),
                               "KORVANE_CLOUD_STORAGE_DIR=" + (state / "cloud_data").string()}) {
    EXPECT_NE(std::find(server_env.begin(), server_env.end(), expected), server_env.end()) << expected;
  }
  // The server made its database and a strava folder under the storage directory.
  EXPECT_TRUE(fs::exists(state / "cloud.db"));
  EXPECT_TRUE(fs::is_directory(state / "cloud_data" / "strava"));

  auto outcome = control({"status"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, status_line("running", pid, true, port) + "\n");

  // A second `start` reports `already_running` with no port and leaves the PID file untouched.
  outcome = control({"start"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, R"({"status": "already_running", "pid": )" + std::to_string(pid) + R"(, "reachable": true})" "\n");
  EXPECT_EQ(read_file_text(pid_file()), std::to_string(pid));

  // `stop` ends the server, removes the PID file, and leaves the port silent.
  outcome = control({"stop"});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, stopped_line(pid) + "\n");
  EXPECT_FALSE(is_running(pid));
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_FALSE(probe_health(port));

  // Stopping again is not an error: it reports `not_running` with exit 0.
  outcome = control({"stop"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, kNotRunning + "\n");
  outcome = control({"status"});
  EXPECT_EQ(outcome.out, status_line("stopped", std::nullopt, false, port) + "\n");
}

TEST_F(ControlTest, PresetSettingsPassThroughAndNoDescriptorIsInherited) {
  const auto storage = dir.path() / "elsewhere" / "data";
  const auto database = dir.path() / "elsewhere" / "other.db";
  // A descriptor the caller leaves open for its children: the control command gets it,
  // the server must not.
  int channel[2];
  // `O_CLOEXEC` keeps both ends out of this process's other children; `inherit_fd` hands the write
  // end to the control command alone.
  ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
  SpawnOptions options;
  options.inherit_fd = channel[1];
  auto outcome = control({"start"},
                         environment({"KORVANE_CLOUD_STORAGE_DIR=" + storage.string(),
                                      "KORVANE_CLOUD_DATABASE_URL=sqlite:///" + database.string(),
                                      "KORVANE_CLOUD_HOST=127.0.0.1", "KORVANE_TEST_MARK=kept"}),
                         options);
  ::close(channel[1]);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  // Here `out` is the single start line, so it parses as one JSON object.
  const pid_t pid = pid_of(outcome.out);
  servers.push_back(pid);
  pollfd end_of_channel{channel[0], POLLIN, 0};
  char byte;
  // The read end reports end of stream only once every copy of the write end is closed. The
  // control command has exited by now, so a 0-byte read within 5 s shows that the detached server
  // does not hold the descriptor.
  const bool closed = ::poll(&end_of_channel, 1, 5000) == 1 && ::read(channel[0], &byte, 1) == 0;
  EXPECT_TRUE(closed) << "the server holds the caller's descriptor";
  ::close(channel[0]);

  ASSERT_TRUE(wait_until([&] { return probe_health(port); }, kServerUp));
  EXPECT_TRUE(fs::exists(database));
  EXPECT_TRUE(fs::is_directory(storage / "strava"));
  // With presets given, nothing is created under the state directory.
  EXPECT_FALSE(fs::exists(state / "cloud.db"));
  EXPECT_FALSE(fs::exists(state / "cloud_data"));
  const auto environ_text = read_file_text("/proc/" + std::to_string(pid) + "/environ");
  // The trailing NUL makes the search match the whole entry, not a prefix of a longer value.
  EXPECT_NE(environ_text.find(std::string("KORVANE_TEST_MARK=kept") + '\0'), std::string::npos);

  outcome = control({"stop"});
  EXPECT_EQ(outcome.out, stopped_line(pid) + "\n");
}

TEST_F(ControlTest, RestartPrintsTheStopLineThenTheStartLine) {
  // With nothing running, `restart` prints `not_running` and then the start line.
  auto outcome = control({"restart"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  auto lines = outcome.lines();
  ASSERT_EQ(lines.size(), 2u) << outcome.out;
  EXPECT_EQ(lines[0], kNotRunning);
  const pid_t first = pid_of(lines[1]);
  servers.push_back(first);
  EXPECT_EQ(lines[1], started_line(first, port));
  ASSERT_TRUE(wait_until([&] { return probe_health(port); }, kServerUp));

  // The second `restart` prints the stop line for the first server before the start line for the
  // new one.
  outcome = control({"restart"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  lines = outcome.lines();
  ASSERT_EQ(lines.size(), 2u) << outcome.out;
  EXPECT_EQ(lines[0], stopped_line(first));
  const pid_t second = pid_of(lines[1]);
  servers.push_back(second);
  EXPECT_EQ(lines[1], started_line(second, port));
  EXPECT_NE(first, second);
  EXPECT_FALSE(is_running(first));
  EXPECT_EQ(read_file_text(pid_file()), std::to_string(second));
  ASSERT_TRUE(wait_until([&] { return probe_health(port); }, kServerUp));

  outcome = control({"stop"});
  EXPECT_EQ(outcome.out, stopped_line(second) + "\n");
}

TEST_F(ControlTest, AServerAnsweringWithoutPidFileIsAlreadyRunning) {
  // `serve` runs the server in the foreground, here as this test's child.
  SpawnOptions options;
  options.working_dir = dir.path();
  // `serve` runs in the foreground as this test's child and writes no PID file, as the checks
  // below show.
  const pid_t serving = spawn({kControlBin, "serve"}, environment(), options).pid;
  children.push_back(serving);
  ASSERT_TRUE(wait_until([&] { return probe_health(port); }, kServerUp));

  // A healthy port without a PID file makes `start` report `already_running` with a null pid. It
  // launches nothing and writes no PID file.
  auto outcome = control({"start"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, R"({"status": "already_running", "pid": null, "reachable": true})" "\n");
  EXPECT_FALSE(fs::exists(pid_file()));
  outcome = control({"status"});
  EXPECT_EQ(outcome.out, status_line("running", std::nullopt, true, port) + "\n");

  ::kill(serving, SIGTERM);
  // SIGTERM makes `serve` exit with status 0.
  const auto status = reap_child(serving, kServerUp);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The PID of an unrelated process written into the PID file, or a PID that went to another
// process after the recorded server ended, is never signalled.
TEST_F(ControlTest, AnUnrelatedPidSurvivesStop) {
  const pid_t server = start_server();
  ASSERT_GT(server, 0);
  // `start` recorded the server's PID and its command line, which is the control binary running
  // `serve`.
  const auto record = read_process_file(process_file());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->first, server);
  EXPECT_EQ(record->second.command_line, (std::vector<std::string>{kControlBin, "serve"}));
  EXPECT_EQ(control({"stop"}).out, stopped_line(server) + "\n");
  EXPECT_FALSE(fs::exists(process_file()));

  // A live process that `start` never launched.
  const pid_t sleeper = helper({"/bin/sleep", "120"});
  // The old server's record beside a PID file that now names someone else.
  write_process_file(process_file(), sleeper, record->second);
  // The record's command line does not match the sleeper's, so `stop` signals nothing and reports
  // `not_running`.
  write_file(pid_file(), std::to_string(sleeper));
  EXPECT_EQ(control({"stop"}).out, kNotRunning + "\n");
  // The right command line, another start time: a process that got a reused PID.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto seen = process_identity(sleeper);
        return seen && seen->command_line.front() == "/bin/sleep";
      },
      5s));
  auto identity = *process_identity(sleeper);
  // The command line matches but the start time is off by one, so the recorded process cannot be
  // this one.
  identity.start_time += 1;
  write_process_file(process_file(), sleeper, identity);
  write_file(pid_file(), std::to_string(sleeper));
  EXPECT_EQ(control({"stop"}).out, kNotRunning + "\n");
  // The sleeper lives on, and both stale files are removed.
  EXPECT_TRUE(is_running(sleeper));
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_FALSE(fs::exists(process_file()));
}

// The state directory the command makes is its owner's alone; the PID file is written
// through a new file, never through a link someone put in its place.
TEST_F(ControlTest, TheStateDirectoryAndPidFileAreWrittenSafely) {
  // The file a link in place of the PID file points to; its text must survive `start`.
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "precious");
  fs::create_directories(state);
  // A preset mode of 0750 that `start` must keep.
  fs::permissions(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_symlink(victim, pid_file());
  const pid_t server = start_server();
  ASSERT_GT(server, 0);
  // `start` replaced the link with a regular file instead of writing through it.
  EXPECT_EQ(read_file_text(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(pid_file()));
  EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
      << "an existing directory keeps its mode";
  // Both files are readable and writable by the owner only.
  EXPECT_EQ(fs::status(pid_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(process_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(control({"stop"}).out, stopped_line(server) + "\n");

  const fs::path fresh = dir.path() / "made" / "here";
  auto env = clean_environment();
  env.push_back("KORVANE_RUNTIME_STATE_DIR=" + fresh.string());
  env.push_back("KORVANE_CLOUD_PORT=" + std::to_string(port));
  ASSERT_EQ(control({"status"}, env).exit_code, 0);
  // A directory the command creates gets mode 0700 exactly.
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
}

TEST_F(ControlTest, StaleAndUnreadablePidFiles) {
  // `/bin/true` ends at once. Once reaped, its PID names no running child of this test.
  const pid_t ended = helper({"/bin/true"});
  ASSERT_TRUE(reap_child(ended, 10s).has_value());

  fs::create_directories(state);
  // The padded PID is still read as a PID. `status` names it but reports stopped, since nothing
  // answers on the port.
  write_file(pid_file(), " " + std::to_string(ended) + "\n");
  auto outcome = control({"status"});
  EXPECT_EQ(outcome.out, status_line("stopped", ended, false, port) + "\n");
  outcome = control({"stop"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, kNotRunning + "\n");
  EXPECT_FALSE(fs::exists(pid_file()));

  // Contents that hold no PID; 0 and -1 would signal whole groups of processes.
  for (const std::string content : {"", "abc", "12x", "0", "-1", "1 2"}) {
    // Each content reads as no PID: `status` shows null, and `stop` reports `not_running` and
    // removes the file.
    write_file(pid_file(), content);
    outcome = control({"status"});
    EXPECT_EQ(outcome.out, status_line("stopped", std::nullopt, false, port) + "\n") << content;
    outcome = control({"stop"});
    EXPECT_EQ(outcome.out, kNotRunning + "\n") << content;
    EXPECT_FALSE(fs::exists(pid_file())) << content;
  }

  // A stale PID file does not keep `start` from launching a new server.
  write_file(pid_file(), std::to_string(ended));
  const pid_t pid = start_server();
  EXPECT_NE(pid, ended);
  outcome = control({"stop"});
  EXPECT_EQ(outcome.out, stopped_line(pid) + "\n");
}

TEST_F(ControlTest, ALiveProcessThatDoesNotAnswer) {
  const pid_t sleeper = helper({"/bin/sleep", "120"});
  fs::create_directories(state);
  write_file(pid_file(), std::to_string(sleeper));

  // A live process named in the PID file that does not answer counts as stopped, with its PID
  // shown.
  auto outcome = control({"status"});
  EXPECT_EQ(outcome.out, status_line("stopped", sleeper, false, port) + "\n");

  // `start` forgets it (it is left alone) and starts a server.
  const pid_t server = start_server();
  EXPECT_NE(server, sleeper);
  EXPECT_TRUE(is_running(sleeper));
  outcome = control({"stop"});
  EXPECT_EQ(outcome.out, stopped_line(server) + "\n");

  // `stop` leaves it alone: a PID file naming a process `start` did not launch is stale.
  write_file(pid_file(), std::to_string(sleeper));
  outcome = control({"stop"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, kNotRunning + "\n");
  EXPECT_TRUE(is_running(sleeper));
  EXPECT_FALSE(fs::exists(pid_file()));

  // Recorded as `start` records its server, `stop` ends it with SIGTERM.
  record_as_started(sleeper);
  const auto began = Clock::now();
  outcome = control({"stop"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, stopped_line(sleeper) + "\n");
  // SIGTERM is enough here, so `stop` returns well within its 5 s wait.
  EXPECT_LT(Clock::now() - began, 5s);
  const auto status = reap_child(sleeper, 5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_FALSE(fs::exists(process_file()));
}

bool ignores_sigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // `SigIgn` is a hex mask where bit n-1 stands for signal n. SIGTERM is 15, so the bit is 14
    // (0x4000). The function returns false when the file or line is absent, for example for a
    // process already gone.
    if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1u;
  }
  return false;
}

TEST_F(ControlTest, AProcessIgnoringSigtermIsKilledAfterFiveSeconds) {
  // `trap ''` makes the shell ignore TERM, and an ignored signal stays ignored across the exec
  // into sleep.
  const pid_t stubborn = helper({"/bin/sh", "-c", "trap '' TERM; exec sleep 120"});
  // Until the trap is in effect, SIGTERM could end the shell, and the SIGKILL path would go
  // untested.
  ASSERT_TRUE(wait_until([&] { return ignores_sigterm(stubborn); }, 10s));
  record_as_started(stubborn);

  const auto began = Clock::now();
  const auto outcome = control({"stop"});
  const auto took = Clock::now() - began;
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, stopped_line(stubborn) + "\n");
  // `stop` waits 5 s after SIGTERM before it sends SIGKILL.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 30s);
  const auto status = reap_child(stubborn, 10s);
  ASSERT_TRUE(status.has_value());
  // The process ended by SIGKILL, not by SIGTERM.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(ControlTest, ARefusedSignalIsAnErrorLineAndKeepsThePidFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  const uid_t nobody = 65534;
  const pid_t sleeper = helper({"/bin/sleep", "120"});
  // Lets other users pass through the temporary directory, makes the state directory open to all
  // (0777), and makes the record readable by all, so the command can run as `nobody`.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(state);
  fs::permissions(state, fs::perms::all);
  record_as_started(sleeper);
  fs::permissions(process_file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  SpawnOptions options;
  options.user = nobody;
  // Run as `nobody`, `stop` cannot signal a process owned by root.
  const auto outcome = control({"stop"}, environment(), options);
  // The test treats these exit codes as the command never having run as that user.
  if (outcome.exit_code == 126 || outcome.exit_code == 127) GTEST_SKIP() << "cannot run the command as nobody";
  EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
  // The error line carries the system's message for the refused signal.
  EXPECT_EQ(outcome.out, R"({"status": "error", "error": "cannot send SIGTERM to process )" + std::to_string(sleeper) +
                             R"(: Operation not permitted"})" "\n");
  // After a failed signal, the PID file still names the process and the process still runs.
  EXPECT_EQ(read_file_text(pid_file()), std::to_string(sleeper));
  EXPECT_TRUE(is_running(sleeper));
}

// ---------------------------------------------------------------------------------------
// systemd readiness

class NotifySocket {
 public:
  // A Unix datagram socket bound at the path that `NOTIFY_SOCKET` will name.
  explicit NotifySocket(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most `sizeof sun_path - 1` bytes into a zeroed address, so `sun_path` keeps a
    // terminating NUL.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  }
  // Only the descriptor is closed; the socket file goes when the temporary directory is removed.
  ~NotifySocket() { ::close(fd_); }
  const fs::path& path() const { return path_; }

  // Waits up to `limit` for one datagram and returns at most 4096 of its bytes. Returns nullopt on
  // timeout or a failed receive.
  std::optional<std::string> receive(std::chrono::milliseconds limit) {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Connects to the loopback port without sending anything, returning true only if something is
// listening.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST_F(ControlTest, ServerTellsSystemdWhenReadyAndWhenStopping) {
  NotifySocket notify(dir.path() / "notify");
  auto env = clean_environment();
  env.push_back("NOTIFY_SOCKET=" + notify.path().string());
  env.push_back("KORVANE_CLOUD_PORT=" + std::to_string(port));
  // The server binary is run directly, without the control command, with its database and storage
  // directory in the temporary directory.
  env.push_back("KORVANE_CLOUD_DATABASE_URL=sqlite:///" + (dir.path() / "cloud.db").string());
  env.push_back("KORVANE_CLOUD_STORAGE_DIR=" + (dir.path() / "cloud_data").string());
  SpawnOptions options;
  options.working_dir = dir.path();
  const pid_t server = spawn({kServerBin}, env, options).pid;
  children.push_back(server);

  const auto ready = notify.receive(kServerUp);
  // The first message must be exactly READY=1.
  ASSERT_EQ(ready, "READY=1");
  // READY=1 must come only after the port is bound.
  EXPECT_TRUE(accepts_connections(port)) << "READY=1 came before the port was bound";
  EXPECT_TRUE(probe_health(port));

  ASSERT_EQ(::kill(server, SIGTERM), 0);
  // SIGTERM must bring STOPPING=1 before the server exits with status 0.
  EXPECT_EQ(notify.receive(kServerUp), "STOPPING=1");
  const auto status = reap_child(server, kServerUp);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Nothing more arrives after the server has exited.
  EXPECT_EQ(notify.receive(100ms), std::nullopt);
}

}  // namespace
}  // namespace korvane::control
