#include "app/control.hpp"

#include "app/app.hpp"
#include "common/crypto.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "http/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

// POSIX requires programs to declare environ themselves; it is read to copy this process's
// environment into the launched server's.
extern char** environ;

namespace korvane::control {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Optional "+", then decimal digits worth at most `max`; surrounding white space ignored.
std::optional<long long> parse_whole(std::string_view text, long long max) {
  // Stripping first lets a PID file that ends in a newline still parse.
  text = text::strip(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Cannot overflow: value is at most max before the step, and max*10+9 fits in long long for
    // both callers (65535 and INT_MAX). With max 65535, "65536" fails on its last digit, while
    // "+8080" gives 8080.
    value = value * 10 + (c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// An entry without '=' yields the whole entry as its name.
std::string environment_name(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  // Copies the strings, so later changes to the environment do not reach the list handed to the
  // child.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// A path without a trailing separator, so that joined names read plainly.
fs::path plain_absolute(const fs::path& path) {
  fs::path result = fs::absolute(path).lexically_normal();
  // For example, "/srv/k/" normalises to a path with an empty filename and becomes "/srv/k"; the
  // root "/" is kept as it is.
  if (!result.has_filename() && result != result.root_path()) result = result.parent_path();
  return result;
}

// Linux only: the link resolves to the absolute path of the running binary, which is later
// relaunched with "serve".
fs::path own_executable() { return fs::read_symlink("/proc/self/exe"); }

fs::path state_directory() {
  const char* value = std::getenv("KORVANE_RUNTIME_STATE_DIR");
  if (value != nullptr && *value != '\0') return plain_absolute(value);
  // Without the variable, the state lives beside the executable.
  return own_executable().parent_path();
}

// Command words come from the command line; a word that is not UTF-8 is shown with
// U+FFFD in place of its bad bytes rather than failing the error line.
std::string valid_utf8(std::string_view word) {
  if (text::is_valid_utf8(word)) return std::string(word);
  std::string out;
  // next_code_point advances pos itself, so each pass consumes one code point or one bad sequence.
  for (std::size_t pos = 0; pos < word.size();) unicode::append_utf8(out, unicode::next_code_point(word, &pos));
  return out;
}

// Writes `content` to a new file beside `file`, created exclusively without following a
// link (so nobody can point the write elsewhere), and renames it over `file`: a reader sees
// the old or the new content, never half of it.
void write_file_atomically(const fs::path& file, std::string_view content) {
  // The random suffix keeps concurrent writers from colliding on the temporary name, and O_EXCL
  // fails instead of reusing a file that already exists.
  const fs::path temporary = file.string() + "." + crypto::uuid4_hex() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // Saved at once, because close may overwrite errno.
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    // A failed close reports close's error; a failed or short write reports the write's, and EIO
    // stands in when a short write left errno at zero.
    const int error = written ? errno : write_errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error != 0 ? error : EIO, std::generic_category(), "cannot write " + temporary.string());
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + file.string());
  }
}

// A file of at most 64 KiB, whole; false when it cannot be read or is larger.
bool read_small_file(const fs::path& file, std::string& out) {
  constexpr std::size_t kMaxBytes = 64 * 1024;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // Reading one byte past the limit is what tells a file of exactly 64 KiB from a larger one.
  out.assign(kMaxBytes + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Only bad() is checked: a short read sets failbit, which is the normal case here.
  if (in.bad()) return false;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out.size() <= kMaxBytes;
}

// Creates the state directory (mode 0700) and any missing parents; an existing one keeps
// its mode.
void create_state_directory(const fs::path& dir) {
  if (fs::is_directory(dir)) return;
  // Only the last component gets mode 0700; the parents get the default mode.
  fs::create_directories(dir.parent_path());
  // EEXIST covers another process creating the directory between the check and mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
  }
}

// The identity of a process just launched with `command`: /proc shows the new command
// line only once the program has started, so it is read until it does (at most 2 s).
std::optional<ProcessIdentity> launched_identity(pid_t pid, const std::vector<std::string>& command) {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto identity = process_identity(pid);
    // Until the exec happens, the child can still show the parent's command line, so only an exact
    // match is accepted.
    if (identity && identity->command_line == command) return identity;
    // A child that has already exited or become a zombie yields no identity instead of waiting out
    // the deadline.
    if (Clock::now() >= deadline || !is_running(pid)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void print_line(const Json& line) {
  json_text::Options options;
  options.spaced = true;
  options.ascii = true;
  // Flushed so that a caller reading through a pipe gets the line immediately.
  std::cout << json_text::dump(line, options) << '\n' << std::flush;
}

Json pid_or_null(std::optional<pid_t> pid) { return pid ? Json(*pid) : Json(nullptr); }

// Wraps the client call in a coroutine so that co_spawn can deliver its result to a completion
// handler.
asio::awaitable<http::ClientResponse> fetch(http::ClientRequest request) {
  co_return co_await http::request(std::move(request));
}

class Control {
 public:
  Control(fs::path state_dir, int port) : state_dir_(std::move(state_dir)), port_(port) {}

  int start() {
    // Read before probing so that an already-running server's PID can be reported.
    const auto pid = read_pid_file(pid_file());
    if (probe_health(port_)) {
      print_line(Json{{"status", "already_running"}, {"pid", pid_or_null(pid)}, {"reachable", true}});
      return 0;
    }
    // A live process that does not answer is no server of ours to keep track of.
    if (pid && is_running(*pid)) remove_pid_files();
    const std::vector<std::string> command{own_executable().string(), "serve"};
    // The server runs with the state directory as its working directory, with defaults added from
    // server_environment.
    const pid_t child = launch_detached(command, server_environment(current_environment(), port_, state_dir_),
                                        state_dir_);
    try {
      if (const auto identity = launched_identity(child, command)) {
        // The process file is written before the PID file, and only when the child's identity
        // could be read in time.
        write_process_file(process_file(), child, *identity);
      }
      write_pid_file(pid_file(), child);
    } catch (...) {
      // A server nobody can find again would hold the port until someone kills it by hand.
      ::kill(child, SIGTERM);
      throw;
    }
    print_line(Json{{"status", "started"}, {"pid", child}, {"port", port_}});
    return 0;
  }

  int stop() {
    try {
      const auto pid = read_pid_file(pid_file());
      const auto recorded = read_process_file(process_file());
      // Only the process `start` launched is signalled: a PID file naming anything else (an
      // ended server whose PID went to another process, a PID written by someone) is stale.
      const auto is_ours = [&] {
        // Also false for a zombie, because is_running treats Z and X as ended, so a stopped but
        // unreaped child ends the wait.
        return pid && recorded && recorded->first == *pid && is_running(*pid) &&
               process_identity(*pid) == recorded->second;
      };
      if (!is_ours()) {
        remove_pid_files();
        print_line(Json{{"status", "not_running"}});
        return 0;
      }
      // SIGTERM first, then polling until the process ends or stops matching; SIGKILL only if it
      // still matches once kStopWait has passed.
      send(*pid, SIGTERM, "SIGTERM");
      const auto deadline = Clock::now() + kStopWait;
      while (is_ours() && Clock::now() < deadline) std::this_thread::sleep_for(kStopPoll);
      if (is_ours()) send(*pid, SIGKILL, "SIGKILL");
      remove_pid_files();
      print_line(Json{{"status", "stopped"}, {"pid", *pid}});
      return 0;
    } catch (const std::exception& e) {
      print_line(Json{{"status", "error"}, {"error", valid_utf8(e.what())}});
      return 1;
    }
  }

  int restart() {
    // stop's result is not consulted; the pause comes between the two steps either way.
    stop();
    std::this_thread::sleep_for(kRestartPause);
    return start();
  }

  int status() {
    const auto pid = read_pid_file(pid_file());
    // "running" depends on the health probe alone; the PID is reported as recorded, not checked.
    const bool reachable = probe_health(port_);
    print_line(Json{{"status", reachable ? "running" : "stopped"},
                    {"pid", pid_or_null(pid)},
                    {"reachable", reachable},
                    {"port", port_}});
    return 0;
  }

 private:
  fs::path pid_file() const { return state_dir_ / kPidFileName; }
  fs::path process_file() const { return state_dir_ / kProcessFileName; }

  void remove_pid_files() {
    for (const auto& file : {pid_file(), process_file()}) {
      std::error_code error;
      // The error_code overload returns false without error for a file that is already missing, so
      // removing twice is harmless.
      fs::remove(file, error);
      if (error) throw std::system_error(error, "cannot delete " + file.string());
    }
  }

  // A process that ended between the check and the signal has done what was asked.
  static void send(pid_t pid, int signal, const char* name) {
    // ESRCH means the process is already gone; any other failure, such as EPERM, is reported.
    if (::kill(pid, signal) != 0 && errno != ESRCH) {
      throw std::system_error(errno, std::generic_category(),
                              std::string("cannot send ") + name + " to process " + std::to_string(pid));
    }
  }

  fs::path state_dir_;
  int port_;
};

// Owns the posix_spawn attribute objects for the length of one launch.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    // Each object is initialised in the constructor, and copying is deleted, so each is destroyed
    // exactly once, also when a check_spawn throws mid-setup.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check_spawn(int rc, const char* what) {
  // The posix_spawn family returns the error number instead of setting errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

std::optional<int> parse_port(std::string_view text) {
  const auto value = parse_whole(text, 65535);
  // Port 0 is rejected: it would ask the system for any free port, which the probe could not find.
  if (!value || *value == 0) return std::nullopt;
  return static_cast<int>(*value);
}

std::optional<pid_t> parse_pid(std::string_view content) {
  const auto value = parse_whole(content, INT_MAX);
  // Zero is rejected; with INT_MAX as the bound, the value fits pid_t on Linux.
  if (!value || *value == 0) return std::nullopt;
  return static_cast<pid_t>(*value);
}

std::optional<pid_t> read_pid_file(const fs::path& file) {
  constexpr std::size_t kMaxBytes = 4096;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(kMaxBytes + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (in.bad()) return std::nullopt;
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (content.size() > kMaxBytes) return std::nullopt;
  // An empty, oversized or non-numeric file counts as no PID rather than an error.
  return parse_pid(content);
}

void write_pid_file(const fs::path& file, pid_t pid) { write_file_atomically(file, std::to_string(pid)); }

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string stat;
  std::string command_line;
  if (!read_small_file(proc + "/stat", stat) || !read_small_file(proc + "/cmdline", command_line)) return std::nullopt;
  // Fields after the command name (in parentheses, which may itself hold ") "): the state
  // is field 3, the start time field 22.
  const auto close = stat.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // The text after ") " starts at field 3, so 19 tokens (fields 3 to 21) are skipped, and the next
  // token is field 22, the start time.
  for (int number = 3; number < 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  ProcessIdentity identity;
  if (!(fields >> identity.start_time)) return std::nullopt;
  // cmdline is NUL-separated with a trailing NUL: "/x/prog\0serve\0" yields "/x/prog" then
  // "serve", and the loop ends when begin reaches the size. A last piece without a NUL is taken up
  // to the end.
  for (std::size_t begin = 0; begin < command_line.size();) {
    const auto end = command_line.find('\0', begin);
    identity.command_line.push_back(command_line.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  if (identity.command_line.empty()) return std::nullopt;  // a kernel thread, or a zombie
  return identity;
}

void write_process_file(const fs::path& file, pid_t pid, const ProcessIdentity& identity) {
  Json command_line = Json::array();
  // Arguments are stored as valid UTF-8, because JSON text must be UTF-8.
  for (const auto& argument : identity.command_line) command_line.push_back(valid_utf8(argument));
  const Json record = {{"pid", pid}, {"start_time", identity.start_time}, {"command_line", command_line}};
  write_file_atomically(file, json_text::http(record));
}

std::optional<std::pair<pid_t, ProcessIdentity>> read_process_file(const fs::path& file) {
  std::string text;
  if (!read_small_file(file, text)) return std::nullopt;
  const auto record = json_read::try_parse(text);
  if (!record || !record->is_object()) return std::nullopt;
  const auto pid = record->find("pid");
  const auto start_time = record->find("start_time");
  const auto command_line = record->find("command_line");
  if (pid == record->end() || !pid->is_number_integer() || start_time == record->end() ||
      !start_time->is_number_integer() || command_line == record->end() || !command_line->is_array()) {
    return std::nullopt;
  }
  // A negative start time is rejected before the unsigned conversion, which would otherwise wrap
  // it.
  if (!start_time->is_number_unsigned() && start_time->get<std::int64_t>() < 0) return std::nullopt;
  ProcessIdentity identity;
  identity.start_time = start_time->get<std::uint64_t>();
  for (const auto& argument : *command_line) {
    if (!argument.is_string()) return std::nullopt;
    identity.command_line.push_back(argument.get<std::string>());
  }
  return std::make_pair(pid->get<pid_t>(), std::move(identity));
}

bool is_running(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM still means the process exists, just owned by someone else, so only ESRCH counts as
  // gone.
  if (::kill(pid, 0) != 0) return errno != ESRCH;
  // The state letter follows the command name, which is in parentheses and may itself
  // hold ") ", so look after the last one.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(") ");
  // An unreadable or truncated stat falls back to the kill result: running.
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool probe_health(int port, std::chrono::milliseconds timeout) {
  asio::io_context io;
  http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  request.timeout = timeout;
  bool reachable = false;
  asio::co_spawn(io, fetch(std::move(request)), [&](std::exception_ptr error, http::ClientResponse response) {
    // Any parseable JSON body counts as reachable; a transport error, a time-out or a non-JSON
    // body does not.
    reachable = !error && json_read::try_parse(response.body).has_value();
  });
  // The client's time-out bounds each step; this bounds the whole exchange.
  io.run_for(timeout);
  return reachable;
}

std::vector<std::string> server_environment(const std::vector<std::string>& environment, int port,
                                            const fs::path& state_dir) {
  std::vector<std::string> result;
  bool has_host = false;
  bool has_database = false;
  bool has_storage = false;
  for (const auto& entry : environment) {
    const auto name = environment_name(entry);
    // Names are matched case-insensitively, and any inherited port entry is dropped so that the
    // chosen port is the only one.
    if (text::iequals_ascii(name, "KORVANE_CLOUD_PORT")) continue;
    has_host = has_host || text::iequals_ascii(name, "KORVANE_CLOUD_HOST");
    has_database = has_database || text::iequals_ascii(name, "KORVANE_CLOUD_DATABASE_URL");
    has_storage = has_storage || text::iequals_ascii(name, "KORVANE_CLOUD_STORAGE_DIR");
    result.push_back(entry);
  }
  result.push_back("KORVANE_CLOUD_PORT=" + std::to_string(port));
  if (!has_host) result.emplace_back("KORVANE_CLOUD_HOST=127.0.0.1");
  if (!has_database) result.push_back("KORVANE_CLOUD_DATABASE_URL=sqlite:///" + (state_dir / "cloud.db").generic_string());
  if (!has_storage) result.push_back("KORVANE_CLOUD_STORAGE_DIR=" + (state_dir / "cloud_data").string());
  return result;
}

pid_t launch_detached(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const fs::path& working_dir) {
  if (argv.empty()) throw std::invalid_argument("no program to launch");
  SpawnSetup setup;
  check_spawn(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0), "posix_spawn");
  check_spawn(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0), "posix_spawn");
  // Standard error shares standard output's /dev/null, so the detached server writes nothing to
  // the terminal.
  check_spawn(posix_spawn_file_actions_adddup2(&setup.actions, 1, 2), "posix_spawn");
  // Closing every descriptor from 3 up keeps the control process's open files out of the server;
  // closefrom_np and addchdir_np are glibc extensions.
  check_spawn(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), "posix_spawn");
  check_spawn(posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str()), "posix_spawn");

  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  check_spawn(posix_spawnattr_setsigmask(&setup.attributes, &none), "posix_spawn");
  check_spawn(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), "posix_spawn");
  // SETSID gives the server its own session, away from the terminal's signals; SETSIGDEF restores
  // default SIGINT and SIGTERM handling even if the caller ignored them, so stop's SIGTERM is not
  // lost.
  check_spawn(posix_spawnattr_setflags(&setup.attributes,
                                       POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
              "posix_spawn");

  std::vector<char*> args;
  // posix_spawn takes non-const pointers but does not modify the strings, and the vectors outlive
  // the call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path, as own_executable provides.
  const int rc = posix_spawn(&pid, argv.front().c_str(), &setup.actions, &setup.attributes, args.data(), env.data());
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv.front());
  return pid;
}

int run(int argc, char** argv) {
  fs::path state_dir;
  try {
    // The state directory is prepared before any command, status included, since every command but
    // serve reads or writes files there.
    state_dir = state_directory();
    create_state_directory(state_dir);
  } catch (const std::exception& e) {
    std::cerr << "cloud_server_control: cannot create the state directory: " << e.what() << std::endl;
    return 1;
  }

  int port = kDefaultPort;
  if (const char* value = std::getenv("KORVANE_CLOUD_PORT"); value != nullptr) {
    const auto parsed = parse_port(value);
    if (!parsed) {
      // The bad value is echoed cut to 64 bytes, so a huge variable cannot flood the error line.
      std::cerr << "cloud_server_control: KORVANE_CLOUD_PORT must be a whole number from 1 to 65535, not \""
                << std::string_view(value).substr(0, 64) << "\"" << std::endl;
      return 1;
    }
    port = *parsed;
  }

  // No argument means status.
  const std::string command = argc > 1 ? argv[1] : "status";
  try {
    Control control(state_dir, port);
    if (command == "start") return control.start();
    if (command == "stop") return control.stop();
    if (command == "restart") return control.restart();
    if (command == "status") return control.status();
    // serve runs the server in this process; it is the command start launches.
    if (command == "serve") return run_cloud_server();
    print_line(Json{{"status", "error"}, {"error", "Unknown command: " + valid_utf8(command)}});
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "cloud_server_control: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace korvane::control
