#pragma once

// What the simulator records of each request it handles: a line on the error stream for people
// and, optionally, a JSON line in a journal file for tests that check what a device received.
// Neither ever holds a password or the Authorization header.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "sim/files.hpp"

namespace kavlo::sim {

struct RequestRecord {
  std::string method;
  std::string target;                                ///< path and query, as requested
  std::optional<std::string> user;                   ///< the name presented in the credentials
  std::optional<int> status;                         ///< absent when no reply is sent (hang, drop)
  std::string body;                                  ///< the request body, as text
  std::optional<std::size_t> device = std::nullopt;  ///< which one (from 1) of several devices
  /// When the request was answered, before its reply went out: seconds on the system's monotonic
  /// clock, which every process of the machine shares, so that the journals of several
  /// simulators can be compared.
  std::optional<double> time = std::nullopt;
};

/// {"method": ..., "target": ..., "user": ..., "status": ..., "body": ...}, absent values as
/// null, bytes that aren't UTF-8 replaced; no line break. A record with a device starts with
/// {"device": N, ...}; one with a time ends with "time".
[[nodiscard]] std::string journal_line(const RequestRecord& record);

/// "GET /kavlo.json user=admin status=200", with "-" for an absent user or status, and
/// " device=N" at the end for a record with a device. Method, target and user are the client's
/// text: each is written as a JSON string when it would not read as one word of printable
/// ASCII.
[[nodiscard]] std::string log_line(const RequestRecord& record);

/// The client's text as one word of a log line: itself when it is printable ASCII without
/// blanks, quotes or backslashes, else a JSON string with \u escapes.
[[nodiscard]] std::string log_text(std::string_view text);

/// Appends one journal line per request to a file; each line is written whole, at once.
class Journal {
 public:
  /// Opens (creating it if needed) `file` for appending; throws SetupError.
  explicit Journal(const std::filesystem::path& file);

  /// Throws SetupError when the line can't be written.
  void record(const RequestRecord& record);

 private:
  std::filesystem::path file_;
  FileDescriptor fd_;
  std::mutex mutex_;
};

/// Sends each record to the journal (if any) and, unless quiet, to the log stream.
class RequestRecorder {
 public:
  /// Called once when the journal can't be written, with the reason (naming the file).
  using FailureHandler = std::function<void(const std::string& message)>;

  /// Opens the journal; throws SetupError.
  RequestRecorder(std::optional<std::filesystem::path> journal, bool quiet, std::ostream& log,
                  FailureHandler on_failure = {});

  /// Once a line can't be written, the journal takes no more: on_failure is called instead.
  void record(const RequestRecord& record);

  /// Writes "kavlo-sim: " and `message` as a line on the log stream, quiet or not.
  void report(const std::string& message);

 private:
  std::optional<Journal> journal_;
  std::atomic<bool> journal_failed_{false};
  FailureHandler on_failure_;
  bool quiet_;
  std::ostream& log_;
  std::mutex log_mutex_;
};

}  // namespace kavlo::sim
