#include "config/password_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <kavlo/escape.hpp>
#include <kavlo/redact.hpp>

// unistd.h declares it only for _GNU_SOURCE.
extern char** environ;

namespace kavlo::config {

namespace {

// GNU's strerror_r returns its text, POSIX's fills the buffer; strerror itself is not safe from
// the exporter's several threads.
[[maybe_unused]] const char* error_text_of(const char* text, const char* /*buffer*/) {
  return text;
}
[[maybe_unused]] const char* error_text_of(int /*result*/, const char* buffer) {
  return buffer;
}

std::string error_text(int error) {
  char buffer[256] = {};
  return error_text_of(::strerror_r(error, buffer, sizeof buffer), buffer);
}

std::string shown_section(std::string_view section) {
  return quoted_text(redact_url(section));
}

// The first line of `text`, without its line break or a CR before it.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// A descriptor, closed when its owner goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() { close(); }

  [[nodiscard]] int get() const noexcept { return fd_; }

  // Closing a read end, or a write end that another process now holds, loses nothing.
  void close() noexcept {
    if (fd_ >= 0) {
      static_cast<void>(::close(fd_));
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// What the child's descriptors become, released when the owner goes.
class FileActions {
 public:
  FileActions() {
    if (const int error = ::posix_spawn_file_actions_init(&actions_); error != 0) {
      throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

  [[nodiscard]] posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// The child's process group, signal mask and dispositions, released when the owner goes.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (const int error = ::posix_spawnattr_init(&attributes_); error != 0) {
      throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }

  [[nodiscard]] posix_spawnattr_t* get() noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// A started command. Unless it was reaped, the owner's going kills its process group and reaps
// it, so that no path leaves a zombie or a running command behind.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  // Whether it has ended; it is then reaped.
  bool try_reap() {
    if (!reaped_) {
      int status = 0;
      pid_t got = 0;
      do {
        got = ::waitpid(pid_, &status, WNOHANG);
      } while (got < 0 && errno == EINTR);
      if (got == pid_) {
        reaped_ = true;
        status_ = status;
      } else if (got < 0) {
        // Reaped elsewhere (ECHILD): gone all the same, how it ended unknown.
        reaped_ = true;
      }
    }
    return reaped_;
  }

  // Its wait status once reaped here.
  [[nodiscard]] const std::optional<int>& status() const noexcept { return status_; }

  void kill_and_reap() noexcept {
    if (reaped_) {
      return;
    }
    // The group while its leader is unreaped, so that the group's ID can't have been reused.
    if (::kill(-pid_, SIGKILL) != 0) {
      static_cast<void>(::kill(pid_, SIGKILL));
    }
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped_ = true;
    if (got == pid_) {
      status_ = status;
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  std::optional<int> status_;
};

// The command's words: split on blanks, no quoting.
std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> words;
  std::size_t start = command.find_first_not_of(" \t");
  while (start != std::string::npos) {
    const std::size_t end = command.find_first_of(" \t", start);
    words.push_back(command.substr(start, end - start));
    start = end == std::string::npos ? end : command.find_first_not_of(" \t", end);
  }
  return words;
}

// The signals whose disposition the child gets back as the default: the tool and the exporter
// may ignore or catch some, and an ignored SIGPIPE or SIGINT would survive exec.
void default_signals(sigset_t& set) {
  sigemptyset(&set);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                           SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&set, signal);
  }
}

// The command started with no input, its output into `out`, in a process group of its own and
// with no signal blocked (the exporter blocks its stop signals in every thread). Returns the
// error that kept it from starting, or 0.
int spawn(const std::vector<std::string>& words, const Descriptor& out, pid_t& pid) {
  FileActions actions;
  SpawnAttributes attributes;
  if (const int error =
          ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      error != 0) {
    return error;
  }
  if (const int error = ::posix_spawn_file_actions_adddup2(actions.get(), out.get(), STDOUT_FILENO);
      error != 0) {
    return error;
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  default_signals(defaults);
  const auto flags =
      static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (const int error = ::posix_spawnattr_setflags(attributes.get(), flags); error != 0) {
    return error;
  }
  static_cast<void>(::posix_spawnattr_setpgroup(attributes.get(), 0));
  static_cast<void>(::posix_spawnattr_setsigmask(attributes.get(), &none));
  static_cast<void>(::posix_spawnattr_setsigdefault(attributes.get(), &defaults));

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& word : words) {
    argv.push_back(const_cast<char*>(word.c_str()));  // exec's argv is not const
  }
  argv.push_back(nullptr);
  return ::posix_spawnp(&pid, argv.front(), actions.get(), attributes.get(), argv.data(), environ);
}

// What the command printed and how it ended.
struct Outcome {
  std::string out;            // its first line with the line break, or as much as came
  bool too_long = false;      // its first line went past max_password_line
  std::optional<int> status;  // its wait status; none when someone else reaped it
};

// Keeps the first line of what the command prints; the rest is read so that a full pipe doesn't
// stop the command, and dropped.
class FirstLine {
 public:
  explicit FirstLine(Outcome& outcome) : outcome_(outcome) {}

  // Reads what `in` (non-blocking) holds now; false once the pipe has ended.
  bool read_from(const Descriptor& in) {
    for (;;) {
      char buffer[4096];
      const ssize_t count = ::read(in.get(), buffer, sizeof buffer);
      if (count > 0) {
        add(std::string_view(buffer, static_cast<std::size_t>(count)));
      } else if (count < 0 && errno == EINTR) {
        continue;
      } else {
        return count < 0 && errno == EAGAIN;
      }
    }
  }

 private:
  void add(std::string_view bytes) {
    if (done_) {
      return;
    }
    outcome_.out.append(bytes);
    if (const std::size_t end = outcome_.out.find('\n'); end != std::string::npos) {
      outcome_.out.erase(end + 1);
      done_ = true;
    } else if (outcome_.out.size() > max_password_line) {
      outcome_.too_long = true;
      done_ = true;
    }
  }

  Outcome& outcome_;
  bool done_ = false;
};

// Reads `in` until the child ends, or until `deadline` (then nothing). A command whose
// descendants keep its output open is done once it has ended itself.
std::optional<Outcome> collect(Child& child, const Descriptor& in,
                               std::chrono::steady_clock::time_point deadline) {
  Outcome outcome;
  FirstLine line(outcome);
  bool open = true;
  for (;;) {
    if (child.try_reap()) {
      if (open) {
        static_cast<void>(line.read_from(in));
      }
      outcome.status = child.status();
      return outcome;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::nullopt;
    }
    // Output, or the pipe's end, wakes the poll at once. The child's own end is seen by trying
    // to reap it between polls: a short step once the pipe has ended, so that a run that has
    // its password does not wait long.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const auto wait = std::min(left, std::chrono::milliseconds(open ? 50 : 5));
    pollfd ready{.fd = open ? in.get() : -1, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) > 0 && open) {
      open = line.read_from(in);
    }
  }
}

}  // namespace

std::string run_password_command(const std::string& command, std::string_view section,
                                 const CommandTimeout& timeout) {
  const std::vector<std::string> words = words_of(command);
  const std::string where = " of section " + shown_section(section);
  if (words.empty()) {
    throw SettingError("Password command" + where + " names no program");
  }
  const std::string what = "Password command " + quoted_text(words.front()) + where;

  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw SettingError(what + " cannot run: " + error_text(errno));
  }
  const Descriptor in(ends[0]);
  Descriptor out(ends[1]);
  // The read end alone: the command's output must block when the pipe is full.
  static_cast<void>(::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK));

  const auto deadline = std::chrono::steady_clock::now() + timeout.duration;
  pid_t pid = -1;
  if (const int error = spawn(words, out, pid); error != 0) {
    throw SettingError(what + " cannot run: " + error_text(error));
  }
  Child child(pid);
  // Ours closed, the pipe ends when the command and whatever inherited its output close theirs.
  out.close();

  const std::optional<Outcome> outcome = collect(child, in, deadline);
  if (!outcome) {
    child.kill_and_reap();
    throw SettingError(what + " did not finish within " + timeout.text + " s");
  }
  if (!outcome->status) {
    throw SettingError(what + " ended, how is unknown");
  }
  const int status = *outcome->status;
  if (WIFSIGNALED(status)) {
    throw SettingError(what + " was killed by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    throw SettingError(what + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (outcome->out.empty()) {
    throw SettingError(what + " printed no output");
  }
  if (outcome->too_long) {
    throw SettingError(what + " printed a first line longer than " +
                       std::to_string(max_password_line) + " bytes");
  }
  const std::string_view line = first_line(outcome->out);
  if (line.empty()) {
    throw SettingError(what + " printed an empty first line");
  }
  return std::string(line);
}

std::string read_password_file(const std::string& path, std::string_view section) {
  const std::string what =
      "Password file " + quoted_text(path) + " of section " + shown_section(section);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw SettingError(what + " cannot be read: " + error_text(errno));
  }
  const Descriptor file(fd);
  struct stat status {};
  if (::fstat(file.get(), &status) == 0 && S_ISDIR(status.st_mode)) {
    throw SettingError(what + " cannot be read: " + error_text(EISDIR));
  }
  std::string text;
  char buffer[4096];
  while (text.find('\n') == std::string::npos && text.size() <= max_password_line) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      throw SettingError(what + " cannot be read: " + error_text(errno));
    }
    if (count == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  const std::string_view line = first_line(text);
  if (line.size() > max_password_line) {
    throw SettingError(what + " has a first line longer than " + std::to_string(max_password_line) +
                       " bytes");
  }
  if (line.empty()) {
    throw SettingError(what + " has an empty first line");
  }
  return std::string(line);
}

std::string PasswordCommands::password(const std::string& command, const std::string& section,
                                       const CommandTimeout& timeout) {
  Result* result = nullptr;
  {
    const std::lock_guard lock(mutex_);
    result = &results_[{section, command}];  // std::map: the entry stays where it is
  }
  std::call_once(result->once, [&] {
    try {
      result->password = run_password_command(command, section, timeout);
    } catch (const SettingError& failure) {
      result->failure = failure.what();
    }
  });
  if (result->failure) {
    throw SettingError(*result->failure);
  }
  return result->password;
}

}  // namespace kavlo::config
