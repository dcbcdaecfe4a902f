/*
 * Formats each request record two ways, as a JSON journal line and as one word-safe log line, and
 * writes them. Journal appends whole lines to a file under its own mutex; RequestRecorder passes
 * each record to the journal and, unless quiet, to the log stream under a second mutex. After the
 * journal's first write failure it takes no more records, and the failure handler is called once.
 */
#include "sim/request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sim/errors.hpp"

namespace kavlo::sim {

std::string journal_line(const RequestRecord& record) {
  // ordered_json keeps insertion order, so "device" comes first and "time" last.
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  if (record.device) {
    line["device"] = *record.device;
  }
  line["method"] = record.method;
  line["target"] = record.target;
  line["user"] = record.user ? nlohmann::ordered_json(*record.user) : nullptr;
  line["status"] = record.status ? nlohmann::ordered_json(*record.status) : nullptr;
  line["body"] = record.body;
  if (record.time) {
    line["time"] = *record.time;
  }
  // Indent -1 keeps the line on one line; `replace` swaps bytes that aren't UTF-8 instead of
  // throwing, and ensure_ascii false leaves valid UTF-8 as it is.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The client's text as one word of the log line: itself when it is printable ASCII without
// blanks, quotes, backslashes (or `also_special`), else a JSON string with \u escapes, so that
// no control byte reaches a terminal.
std::string log_word(std::string_view text, std::string_view also_special = {}) {
  // Empty text is never plain, so it is written as "" and still reads as one word; "a b" becomes
  // "\"a b\"".
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return c > ' ' && c < 0x7f && c != '"' && c != '\\' &&
           also_special.find(c) == std::string_view::npos;
  });
  return plain ? std::string(text)
               : nlohmann::json(std::string(text))
                     .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string log_text(std::string_view text) {
  return log_word(text);
}

std::string log_line(const RequestRecord& record) {
  // "=" in a name would read as a further field.
  const std::string user = record.user ? log_word(*record.user, "=") : "-";
  return log_word(record.method) + " " + log_word(record.target) + " user=" + user +
         " status=" + (record.status ? std::to_string(*record.status) : "-") +
         (record.device ? " device=" + std::to_string(*record.device) : "");
}

namespace {

FileDescriptor open_for_append(const std::filesystem::path& file) {
  // O_APPEND puts each write at the file's current end, and O_CLOEXEC keeps the descriptor out of
  // child processes.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw SetupError("cannot open journal " + file.string() + ": " + std::strerror(errno));
  }
  return FileDescriptor(fd);
}

}  // namespace

Journal::Journal(const std::filesystem::path& file) : file_(file), fd_(open_for_append(file)) {}

void Journal::record(const RequestRecord& record) {
  const std::string line = journal_line(record) + "\n";
  // The lock covers the whole loop, so a line written in several parts is never split by another
  // thread's line.
  std::lock_guard lock(mutex_);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes, or any error but EINTR, ends the record with SetupError.
    if (n <= 0) {
      throw SetupError("cannot write journal " + file_.string() + ": " + std::strerror(errno));
    }
    written += static_cast<std::size_t>(n);
  }
}

RequestRecorder::RequestRecorder(std::optional<std::filesystem::path> journal, bool quiet,
                                 std::ostream& log, FailureHandler on_failure)
    : on_failure_(std::move(on_failure)), quiet_(quiet), log_(log) {
  if (journal) {
    journal_.emplace(*journal);
  }
}

void RequestRecorder::record(const RequestRecord& record) {
  // The flag is read without a lock; exchange() lets only the first failing thread call
  // on_failure_, even when several fail at once.
  if (journal_ && !journal_failed_.load()) {
    try {
      journal_->record(record);
    } catch (const SetupError& error) {
      // A journal with a gap would mislead whoever reads it: the first failure is the last.
      if (!journal_failed_.exchange(true) && on_failure_) {
        on_failure_(error.what());
      }
    }
  }
  if (!quiet_) {
    // The line is built before the lock is taken, so only the write itself is serialized, and each
    // line is flushed at once.
    const std::string line = "kavlo-sim: " + log_line(record) + "\n";
    std::lock_guard lock(log_mutex_);
    log_ << line << std::flush;
  }
}

void RequestRecorder::report(const std::string& message) {
  const std::string line = "kavlo-sim: " + message + "\n";
  std::lock_guard lock(log_mutex_);
  log_ << line << std::flush;
}

}  // namespace kavlo::sim
