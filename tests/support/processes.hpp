// Running real programs from tests: spawning with a chosen environment, working
// directory and captured output, waiting for them, and the outcome of a run to its end.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::testing {

// The test's environment without any server setting, state directory or notify socket.
inline std::vector<std::string> clean_environment() {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if ((upper.starts_with("KORVANE_CLOUD_") && upper != "KORVANE_CLOUD_BACKEND_DIR") ||
        upper == "KORVANE_RUNTIME_STATE_DIR" || upper == "NOTIFY_SOCKET") {
      continue;
    }
    result.push_back(text);
  }
  return result;
}

struct SpawnOptions {
  std::filesystem::path working_dir;
  int inherit_fd = -1;             // left open in the child
  std::optional<uid_t> user;       // switch to this user and group (root only)
  bool capture = false;            // standard output and error to pipes
};

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

inline Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const SpawnOptions& options) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (options.capture && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = options.working_dir.string();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (options.capture) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    if (null_fd > 2) ::close(null_fd);
    if (options.inherit_fd >= 0) ::fcntl(options.inherit_fd, F_SETFD, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (options.user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 || ::setuid(*options.user) != 0)) {
      ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  Spawned spawned;
  spawned.pid = pid;
  if (options.capture) {
    ::close(out[1]);
    ::close(err[1]);
    spawned.out = out[0];
    spawned.err = err[0];
  }
  return spawned;
}

// Waits for a child of this process; nothing when it has not ended within `limit`.
inline std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
};

// Runs a program to its end, reading its output until both streams close. A stream that
// stays open (a descendant holding it) or a program that does not end fails the run.
inline Outcome run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env, SpawnOptions options,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  options.capture = true;
  const auto spawned = spawn(argv, env, options);
  Outcome outcome;
  pollfd fds[2] = {{spawned.out, POLLIN, 0}, {spawned.err, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_streams = 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (open_streams > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  const auto status = reap(spawned.pid, open_streams > 0 ? std::chrono::milliseconds(0) : limit);
  if (!status) {
    ::kill(spawned.pid, SIGKILL);
    reap(spawned.pid, std::chrono::seconds(5));
    ADD_FAILURE() << argv[0] << " did not end, or left its output streams open";
  } else if (WIFEXITED(*status)) {
    outcome.exit_code = WEXITSTATUS(*status);
  } else {
    ADD_FAILURE() << argv[0] << " ended by signal " << WTERMSIG(*status) << "\n" << outcome.err;
  }
  if (open_streams > 0) ADD_FAILURE() << "an output stream of " << argv[0] << " stayed open";
  return outcome;
}

}  // namespace korvane::testing
