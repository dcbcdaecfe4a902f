#include "exporter/publish_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace kavlo::exporter {

namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw PublishError("cannot write " + path + ": " + std::strerror(error));
}

// An open file descriptor, closed on destruction unless closed before to see the result.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  /// close's result: false with errno set when it failed.
  bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR; }

 private:
  int fd_;
};

// Every byte of `content`, or the reason why not; a write that takes nothing is a failure.
int write_all(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : EIO;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// Takes a SIGINT or SIGTERM that waits for this thread, which blocks them; whether there was one.
bool take_stop_signal() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  const timespec now{};
  return sigtimedwait(&stops, nullptr, &now) > 0;
}

// A FIFO opens for writing only once something reads it. Opening it without blocking, again and
// again, keeps the wait for a reader stoppable by a signal and by the deadline.
int open_fifo(const std::string& path,
              const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        fail(path, error);
      }
      return fd;
    }
    if (errno != ENXIO) {
      return fd;
    }
    if (take_stop_signal() || (deadline && std::chrono::steady_clock::now() >= *deadline)) {
      throw PublishStopped("stopped before anything read " + path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Through a device, FIFO or terminal, as `curl -o /dev/null` writes: renaming a file over it
// would replace the node itself (as root, even /dev/full).
void write_through(const std::string& path, std::string_view content,
                   const std::optional<std::chrono::steady_clock::time_point>& deadline,
                   int flags = 0) {
  struct stat node {};
  Descriptor fd(::stat(path.c_str(), &node) == 0 && S_ISFIFO(node.st_mode)
                    ? open_fifo(path, deadline)
                    : ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | flags, 0644));
  if (fd.get() < 0) {
    fail(path, errno);
  }
  if (const int error = write_all(fd.get(), content); error != 0) {
    fail(path, error);
  }
  if (!fd.close()) {
    fail(path, errno);
  }
}

void replace_atomically(const std::string& shown, const std::string& file,
                        std::string_view content) {
  const std::string partial = file + ".partial";
  {
    Descriptor fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      fail(shown, errno);
    }
    int error = write_all(fd.get(), content);
    if (error == 0 && !fd.close()) {
      error = errno;
    }
    if (error != 0) {
      ::unlink(partial.c_str());
      fail(shown, error);
    }
  }
  if (std::rename(partial.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(partial.c_str());
    fail(shown, error);
  }
}

}  // namespace

void publish_file(const std::string& path, std::string_view content,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  struct stat target {};
  struct stat link {};
  if (::stat(path.c_str(), &target) != 0) {
    if (errno != ENOENT) {
      fail(path, errno);
    }
    if (::lstat(path.c_str(), &link) == 0) {
      // A link to nothing yet: its target is made, as open makes it.
      write_through(path, content, deadline, O_CREAT | O_TRUNC);
    } else {
      replace_atomically(path, path, content);
    }
    return;
  }
  if (!S_ISREG(target.st_mode)) {
    write_through(path, content, deadline);
    return;
  }
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) {
      fail(path, error.value());
    }
    replace_atomically(path, resolved.string(), content);
    return;
  }
  replace_atomically(path, path, content);
}

}  // namespace kavlo::exporter
