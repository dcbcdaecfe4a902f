#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace kavlo::sim {

/// An open POSIX file descriptor, closed on destruction; -1 holds none.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  [[nodiscard]] int get() const noexcept { return fd_; }
  /// Gives up the descriptor without closing it, for a caller that must see close's result.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

/// Writes `content` to `file`. A regular file (or one a symbolic link names) is replaced so that
/// a reader sees either no file or the whole content: a temporary file beside it is written,
/// flushed and renamed over it (over the link's target, keeping the link). Anything else that
/// exists (a device such as /dev/null, a FIFO, a terminal) is opened and written as it is,
/// never replaced; a FIFO is written once something reads it. Throws SetupError, also when the
/// write falls short (/dev/full), and StoppedBeforeReady when SIGINT or SIGTERM (blocked in the
/// calling thread) or `deadline` comes while a FIFO still has no reader.
void write_file_atomically(const std::filesystem::path& file, std::string_view content,
                           std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace kavlo::sim
