#pragma once

// Runs an executable as a child process (POSIX) and collects what it wrote and how it ended,
// within a time limit. Header-only, for tests.
//
//   kavlo::test::ProcessResult r = kavlo::test::run_process({"/path/to/kavlo", "--version"});
//   EXPECT_EQ(r.exit_code, 0);
//   EXPECT_EQ(r.out, "...");
//
// The child gets this process's environment with `env_overrides` set on top, /dev/null as its
// standard input, and pipes as its standard output and error. A name without a slash is looked
// up in PATH. A child still running at the time limit is killed (SIGKILL) and reported with
// `timed_out`. Its standard output may go elsewhere instead (StdoutTarget): into a file such as
// /dev/full, nowhere (closed), or to a pseudo-terminal whose bytes fill `out`:
//
//   run_process({"/path/to/kavlo", "--version"}, {}, std::chrono::seconds(30),
//               kavlo::test::StdoutTarget::file("/dev/full"));

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kavlo::test {

struct ProcessResult {
  int exit_code = -1;      ///< the exit status; -1 when a signal ended the process
  int term_signal = 0;     ///< the signal that ended the process, 0 if none did
  bool timed_out = false;  ///< killed at the time limit
  std::string out;         ///< all it wrote on its standard output
  std::string err;         ///< all it wrote on its standard error
  long max_rss_kib = 0;    ///< its peak resident memory in KiB (ru_maxrss)
};

/// Where a child's standard output goes.
struct StdoutTarget {
  enum class Kind {
    pipe,      ///< a pipe whose bytes fill ProcessResult::out
    file,      ///< `path`, opened for writing
    closed,    ///< no standard output at all
    terminal,  ///< a pseudo-terminal, without output processing, whose bytes fill `out`
  };
  Kind kind = Kind::pipe;
  std::string path;

  static StdoutTarget file(std::string path) { return {Kind::file, std::move(path)}; }
  static StdoutTarget closed() { return {Kind::closed, {}}; }
  static StdoutTarget terminal() { return {Kind::terminal, {}}; }
};

/// A child process that could not be started or waited for.
class ProcessError : public std::runtime_error {
 public:
  using Base = std::runtime_error;
  using Base::Base;
};

namespace detail {

[[noreturn]] inline void fail(const std::string& what, int error) {
  throw ProcessError(what + ": " + std::strerror(error));
}

/// A pipe whose two ends are closed on destruction; both are close-on-exec.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) {
      fail("cannot make a pipe", errno);
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  [[nodiscard]] int read_end() const { return fds_[0]; }
  [[nodiscard]] int write_end() const { return fds_[1]; }
  void close_read() { close_end(0); }
  void close_write() { close_end(1); }

 private:
  void close_end(std::size_t end) {
    if (fds_[end] >= 0) {
      ::close(fds_[end]);
      fds_[end] = -1;
    }
  }
  std::array<int, 2> fds_{-1, -1};
};

/// A pseudo-terminal: the controller end for this process, the terminal end for a child. Both
/// are close-on-exec and closed on destruction. The terminal passes bytes through unchanged (no
/// newline to carriage return and newline), so that a test sees exactly what the child wrote.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller_ < 0) {
      fail("cannot open a pseudo-terminal", errno);
    }
    auto give_up = [this](const char* what) {
      const int error = errno;
      close_terminal();
      ::close(controller_);
      fail(what, error);
    };
    std::array<char, 128> name{};
    if (::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0 ||
        ::ptsname_r(controller_, name.data(), name.size()) != 0) {
      give_up("cannot set up a pseudo-terminal");
    }
    terminal_ = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (terminal_ < 0 || ::tcgetattr(terminal_, &settings) != 0) {
      give_up("cannot open a pseudo-terminal");
    }
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (::tcsetattr(terminal_, TCSANOW, &settings) != 0) {
      give_up("cannot set up a pseudo-terminal");
    }
  }
  ~PseudoTerminal() {
    close_terminal();
    ::close(controller_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  [[nodiscard]] int controller() const { return controller_; }
  [[nodiscard]] int terminal() const { return terminal_; }
  void close_terminal() {
    if (terminal_ >= 0) {
      ::close(terminal_);
      terminal_ = -1;
    }
  }

 private:
  int controller_ = -1;
  int terminal_ = -1;
};

/// File actions for posix_spawn, destroyed with their owner.
class SpawnActions {
 public:
  SpawnActions() {
    if (const int error = posix_spawn_file_actions_init(&actions_); error != 0) {
      fail("cannot prepare a process", error);
    }
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void open(int fd, const std::string& path, int flags) {
    if (const int error =
            posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0644);
        error != 0) {
      fail("cannot prepare a process", error);
    }
  }
  void close(int fd) {
    if (const int error = posix_spawn_file_actions_addclose(&actions_, fd); error != 0) {
      fail("cannot prepare a process", error);
    }
  }
  void dup2(int from, int to) {
    if (const int error = posix_spawn_file_actions_adddup2(&actions_, from, to); error != 0) {
      fail("cannot prepare a process", error);
    }
  }
  [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

/// The environment of this process with `overrides` set.
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!overrides.contains(std::string(text.substr(0, text.find('='))))) {
      result.emplace_back(text);
    }
  }
  for (const auto& [name, value] : overrides) {
    result.push_back(name + "=" + value);
  }
  return result;
}

/// `name` itself when it holds a slash, else the first executable of that name in PATH.
inline std::string find_executable(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  throw ProcessError("no executable named " + name + " in PATH");
}

inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

/// Starts `argv` with the file actions; returns its process ID.
inline pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment,
                   const SpawnActions& actions) {
  if (argv.empty()) {
    throw ProcessError("no program to run");
  }
  const std::string program = find_executable(argv.front());
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> env = c_strings(environment);
  pid_t pid = -1;
  if (const int error =
          posix_spawn(&pid, program.c_str(), actions.get(), nullptr, args.data(), env.data());
      error != 0) {
    fail("cannot run " + program, error);
  }
  return pid;
}

/// Exit status of a wait status: the code, or 128 plus the signal that ended the process.
[[nodiscard]] inline int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  return 128 + WTERMSIG(wait_status);
}

/// Waits for `pid` to end, up to `deadline`; the wait status, or absent when still running.
/// `usage`, when given, receives the ended child's resource usage.
[[nodiscard]] inline std::optional<int> wait_until(pid_t pid,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   rusage* usage = nullptr) {
  for (;;) {
    int status = 0;
    const pid_t done = ::wait4(pid, &status, WNOHANG, usage);
    if (done == pid) {
      return status;
    }
    if (done < 0 && errno != EINTR) {
      fail("cannot wait for process " + std::to_string(pid), errno);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// Kills `pid` and reaps it; the wait status.
inline int kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return 0;
    }
  }
  return status;
}

/// Waits for the child `pid`, a server started as `program`, to be ready: until `ready()` holds,
/// asked every `step` for at most `limit`. Throws ProcessError with `log()` (what the child
/// said) when the child ends first, and then sets `pid` to -1, as it is reaped; or when it is
/// not ready in time, and then leaves the child to its owner.
template <class Ready, class Log>
void await_ready(pid_t& pid, const std::string& program, std::chrono::milliseconds limit,
                 std::chrono::milliseconds step, Ready ready, Log log) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (const std::optional<int> status = wait_until(pid, std::chrono::steady_clock::now())) {
      pid = -1;
      throw ProcessError(program + " ended with status " + std::to_string(exit_status_of(*status)) +
                         " before it was ready: " + log());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw ProcessError(program + " was not ready in time: " + log());
    }
    std::this_thread::sleep_for(step);
  }
}

}  // namespace detail

/// Runs `argv` (program first) to its end or to `timeout`; see the top of this file.
[[nodiscard]] inline ProcessResult run_process(
    std::vector<std::string> argv, std::map<std::string, std::string> env_overrides = {},
    std::chrono::seconds timeout = std::chrono::seconds(30),
    const StdoutTarget& stdout_target = {}) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  detail::Pipe out;
  detail::Pipe err;
  std::optional<detail::PseudoTerminal> terminal;
  int out_read_end = -1;
  detail::SpawnActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  switch (stdout_target.kind) {
    case StdoutTarget::Kind::pipe:
      actions.dup2(out.write_end(), STDOUT_FILENO);
      out_read_end = out.read_end();
      break;
    case StdoutTarget::Kind::file:
      actions.open(STDOUT_FILENO, stdout_target.path, O_WRONLY);
      break;
    case StdoutTarget::Kind::closed:
      actions.close(STDOUT_FILENO);
      break;
    case StdoutTarget::Kind::terminal:
      terminal.emplace();
      actions.dup2(terminal->terminal(), STDOUT_FILENO);
      out_read_end = terminal->controller();
      break;
  }
  actions.dup2(err.write_end(), STDERR_FILENO);
  const pid_t pid =
      detail::spawn(std::move(argv), detail::environment_with(env_overrides), actions);
  out.close_write();
  err.close_write();
  if (terminal) {
    terminal->close_terminal();  // the child's end: reading fails with EIO once the child is done
  }

  ProcessResult result;
  std::array<pollfd, 2> fds{{{out_read_end, POLLIN, 0}, {err.read_end(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<char, 65536> buffer{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      const int error = errno;
      detail::kill_and_reap(pid);
      detail::fail("cannot poll the output of a process", error);
    }
    for (std::size_t i = 0; i < fds.size() && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // the pipe itself is closed by its owner (a terminal ends with EIO)
      }
    }
  }

  std::optional<int> status;
  rusage usage{};
  if (!result.timed_out) {
    status = detail::wait_until(pid, deadline, &usage);
    result.timed_out = !status;
    result.max_rss_kib = usage.ru_maxrss;
  }
  if (!status) {
    status = detail::kill_and_reap(pid);
  }
  if (WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.term_signal = WTERMSIG(*status);
  }
  return result;
}

}  // namespace kavlo::test
