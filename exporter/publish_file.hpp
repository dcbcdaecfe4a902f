#pragma once

// Files the exporter writes for others to read, such as the address it listens on.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavlo::exporter {

/// A file the exporter could not write; its message names the file and the reason.
class PublishError : public std::runtime_error {
 public:
  using Base = std::runtime_error;
  using Base::Base;
};

/// A stop (SIGINT, SIGTERM or the deadline) that came while a FIFO still had no reader.
class PublishStopped : public std::runtime_error {
 public:
  using Base = std::runtime_error;
  using Base::Base;
};

/// Writes `content` to `path`. A regular file (or one a symbolic link names) is replaced so that
/// a reader sees either no file or the whole content: a temporary file beside it is written and
/// renamed over it (over the link's target, keeping the link). Anything else that exists (a
/// device such as /dev/null, a FIFO, a terminal) is opened and written as it is, never replaced.
/// A FIFO is written once something reads it. Throws PublishError, also when the write falls
/// short (/dev/full), and PublishStopped when SIGINT or SIGTERM (blocked in the calling thread)
/// or `deadline` comes while a FIFO still has no reader.
void publish_file(const std::string& path, std::string_view content,
                  std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace kavlo::exporter
