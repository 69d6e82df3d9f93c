// The control command `cloud_server_control`: runs the server as a detached background
// process and manages it through a PID file and `GET /health` on the loopback address.
//
//   start | stop | restart | status | serve      (no word: status)
//
// Every command but `serve` prints one JSON line on standard output (restart prints two:
// the stop line, then the start line), members in a fixed order with ", " and ": " between
// them, non-ASCII characters escaped. Exit status 0, except 1 for the stop error line, an
// unknown command word, and failures that print no JSON line (the reason goes to standard
// error): a state directory that cannot be created, a bad `KORVANE_CLOUD_PORT`, a server
// that cannot be launched or whose PID cannot be recorded.
//
// Where it keeps its state: the state directory is `KORVANE_RUNTIME_STATE_DIR` (made
// absolute; an empty value counts as unset) or else the directory of the command's own
// executable. It is created on every run, before the command word is looked at, and holds
// the PID file `.cloud_server.pid` (the server's PID in decimal, no line break) and, by
// default, the started server's `cloud.db` and `cloud_data/`.
//
// Decisions of this implementation:
//  - The server is one native executable, so `start` launches this very executable (as
//    /proc/self/exe names it) with the single argument `serve`.
//  - A port outside 1..65535 is refused like text that is no whole number: no server can
//    listen there and no probe can reach it.
//  - A PID file naming 0 or a negative number holds no PID: kill() would signal a whole
//    process group or every process of the user.
//  - A process that has ended but is not yet reaped (a zombie) does not run: it will never
//    answer and holds nothing, and waiting 5 s for it would only delay `stop`.
//  - The started server gets its own session, standard input, output and error on
//    /dev/null, no other inherited descriptor, SIGINT and SIGTERM at their default action
//    and no blocked signals (so that `stop` can end it whatever the caller ignored).
//  - In the server's environment a setting counts as present under any spelling of its
//    name, because the server matches names without regard to case; other spellings of
//    KORVANE_CLOUD_PORT are dropped so that the server listens where the probe looks.
//  - `stop` signals only the server that `start` launched: beside the PID file (whose
//    format stays), `start` records the process's command line and start time
//    (`/proc/PID/cmdline`, field 22 of `/proc/PID/stat`) in `.cloud_server.process`. A PID
//    whose process has another start time (the PID was reused) or another command line, or
//    a PID file without that record, is stale: "not_running", both files deleted, nothing
//    signalled. `/proc/PID/exe` is not compared: after an upgrade it ends in "(deleted)".
//  - Both files are written to a temporary file created exclusively (O_EXCL, no link
//    followed) and renamed into place. A state directory the command creates gets mode
//    0700; an existing one keeps its mode.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::control {

inline constexpr int kDefaultPort = 45392;
inline constexpr std::string_view kPidFileName = ".cloud_server.pid";
inline constexpr std::string_view kProcessFileName = ".cloud_server.process";
inline constexpr std::chrono::milliseconds kProbeTimeout{2000};
inline constexpr std::chrono::milliseconds kStopWait{5000};
inline constexpr std::chrono::milliseconds kStopPoll{100};
inline constexpr std::chrono::milliseconds kRestartPause{500};

// `KORVANE_CLOUD_PORT` text: surrounding white space, an optional "+", decimal digits,
// a value in 1..65535. Anything else gives nothing.
std::optional<int> parse_port(std::string_view text);

// PID file content: surrounding white space, an optional "+", decimal digits, a value in
// 1..INT_MAX. Anything else gives nothing.
std::optional<pid_t> parse_pid(std::string_view content);

// The PID held by `file`; nothing when it is missing, unreadable, larger than 4 KiB or
// holds anything but a PID.
std::optional<pid_t> read_pid_file(const std::filesystem::path& file);

// Writes `pid` through a temporary file and a rename, so that no reader sees half of it.
// Throws std::system_error.
void write_pid_file(const std::filesystem::path& file, pid_t pid);

// Who a PID is: its command line and its start time (clock ticks after boot), which
// together tell a process apart from a later one that got the same PID.
struct ProcessIdentity {
  std::vector<std::string> command_line;
  std::uint64_t start_time = 0;

  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a running process; nothing when it has ended or /proc cannot tell.
std::optional<ProcessIdentity> process_identity(pid_t pid);
// The record beside the PID file: {"pid": ..., "start_time": ..., "command_line": [...]}.
// Reading gives nothing for a missing or malformed file.
void write_process_file(const std::filesystem::path& file, pid_t pid, const ProcessIdentity& identity);
std::optional<std::pair<pid_t, ProcessIdentity>> read_process_file(const std::filesystem::path& file);

// Signal 0 reaches the process and it is no zombie; a refusal other than "no such
// process" (missing permission) counts as running.
bool is_running(pid_t pid);

// `GET /health` on 127.0.0.1:`port`, bounded by `timeout` as a whole: true when the answer
// has a 2xx status and a JSON body.
bool probe_health(int port, std::chrono::milliseconds timeout = kProbeTimeout);

// The started server's environment ("NAME=value" entries) built from the command's own.
std::vector<std::string> server_environment(const std::vector<std::string>& environment, int port,
                                            const std::filesystem::path& state_dir);

// Launches `argv` detached (see above) in `working_dir` with `environment`; returns its
// PID once the program runs. Throws std::system_error when it cannot be started.
pid_t launch_detached(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const std::filesystem::path& working_dir);

// The whole command; returns the exit status.
int run(int argc, char** argv);

}  // namespace korvane::control
