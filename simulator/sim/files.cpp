/*
 * Writes files so that a reader sees either the old state or the whole new content. FileDescriptor
 * owns one descriptor and closes it on destruction or move assignment. write_file_atomically stats
 * the path and picks one of two ways. A regular file, a link to one, or a missing path is written
 * to a temporary file beside it, flushed and renamed over it. Any other node is written in place,
 * and for a FIFO the open is retried until a reader appears. Every failure becomes a SetupError
 * naming the file and the errno text.
 */
#include "sim/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "sim/errors.hpp"

namespace kavlo::sim {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // The self check matters: without it, a self move would close the descriptor it then keeps.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

namespace {

[[noreturn]] void fail(const std::filesystem::path& file, int error) {
  throw SetupError("cannot write " + file.string() + ": " + std::strerror(error));
}

// write may write fewer bytes than asked, so it loops until all of `content` is out. EINTR is
// retried. A zero-byte write counts as EIO, so a short write cannot spin forever. An empty
// `to_remove` means there is no temporary file to unlink before throwing.
void write_all(const std::filesystem::path& file, int fd, std::string_view content,
               const std::filesystem::path& to_remove) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      if (!to_remove.empty()) {
        ::unlink(to_remove.c_str());
      }
      fail(file, error);
    }
    written += static_cast<std::size_t>(n);
  }
}

// Takes a SIGINT or SIGTERM that waits for this thread, which blocks them; whether there was one.
bool take_stop_signal() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // A zero timeout makes sigtimedwait a poll that returns at once. A pending SIGINT or SIGTERM is
  // consumed and its number returned, hence the > 0 test.
  const timespec now{};
  return sigtimedwait(&stops, nullptr, &now) > 0;
}

// A FIFO opens for writing only once something reads it. Opening it without blocking, again and
// again, keeps the wait for a reader stoppable by a signal and by the deadline.
FileDescriptor open_fifo(const std::filesystem::path& file,
                         const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  for (;;) {
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() >= 0) {
      const int flags = ::fcntl(fd.get(), F_GETFL);
      // Blocking is restored so that write_all waits for the reader instead of failing with
      // EAGAIN.
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        fail(file, errno);
      }
      return fd;
    }
    // With O_NONBLOCK, opening a FIFO for writing fails with ENXIO while nothing reads it; any
    // other error is final.
    if (errno != ENXIO) {
      fail(file, errno);
    }
    if (take_stop_signal() || (deadline && std::chrono::steady_clock::now() >= *deadline)) {
      throw StoppedBeforeReady("stopped before anything read " + file.string());
    }
    // The 20 ms pause bounds how late a signal or the deadline is noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Through a device, FIFO or terminal, as `curl -o /dev/null` writes: renaming a file over it
// would replace the node itself (as root, even /dev/full).
void write_through(const std::filesystem::path& file, std::string_view content,
                   const std::optional<std::chrono::steady_clock::time_point>& deadline,
                   int flags = 0) {
  struct stat node {};
  // stat follows links, so a link to a FIFO also takes the polling open.
  FileDescriptor fd =
      ::stat(file.c_str(), &node) == 0 && S_ISFIFO(node.st_mode)
          ? open_fifo(file, deadline)
          : FileDescriptor(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | flags, 0644));
  if (fd.get() < 0) {
    fail(file, errno);
  }
  write_all(file, fd.get(), content, {});
  // The descriptor is released so that close's result can be checked. EINTR from close is not
  // taken as a failure.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    fail(file, errno);
  }
}

void replace_atomically(const std::filesystem::path& shown, const std::filesystem::path& file,
                        std::string_view content) {
  // The temporary file is in the same directory as its target so the rename stays on one
  // filesystem. For example, with pid 1234, "state.json" gets "state.json.tmp1234".
  const std::filesystem::path temporary =
      file.string() + ".tmp" + std::to_string(static_cast<long>(::getpid()));
  {
    const FileDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      fail(shown, errno);
    }
    write_all(shown, fd.get(), content, temporary);
    // The inner block closes the descriptor before the rename. fsync runs first so the renamed
    // file already holds its content.
    if (::fsync(fd.get()) != 0) {
      // errno is saved before unlink, which could change it.
      const int error = errno;
      ::unlink(temporary.c_str());
      fail(shown, error);
    }
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(shown, error);
  }
}

}  // namespace

void write_file_atomically(const std::filesystem::path& file, std::string_view content,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0) {
    if (errno != ENOENT) {
      fail(file, errno);
    }
    struct stat link {};
    // stat failed with ENOENT but lstat succeeds: the path is a dangling link.
    if (::lstat(file.c_str(), &link) == 0) {
      // A link to nothing yet: its target is made, as open makes it.
      write_through(file, content, deadline, O_CREAT | O_TRUNC);
      return;
    }
    // Nothing exists at the path, so it is created the atomic way.
    replace_atomically(file, file, content);
    return;
  }
  if (!S_ISREG(target.st_mode)) {
    write_through(file, content, deadline);
    return;
  }
  struct stat link {};
  // canonical resolves the whole chain of links, so the rename replaces the final target and every
  // link stays. Messages still name `file`.
  if (::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(file, error);
    if (error) {
      fail(file, error.value());
    }
    replace_atomically(file, resolved, content);
    return;
  }
  replace_atomically(file, file, content);
}

}  // namespace kavlo::sim
