#pragma once

#include <filesystem>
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

 private:
  int fd_;
};

/// Writes `content` to `file` so that a reader sees either no file or the whole content: a
/// temporary file beside it is written, flushed and renamed over it. Throws SetupError.
void write_file_atomically(const std::filesystem::path& file, std::string_view content);

}  // namespace kavlo::sim
