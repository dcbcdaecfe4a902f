#include "sim/request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sim/errors.hpp"

namespace kavlo::sim {

std::string journal_line(const RequestRecord& record) {
  nlohmann::ordered_json line = {
      {"method", record.method},
      {"target", record.target},
      {"user", record.user ? nlohmann::ordered_json(*record.user) : nullptr},
      {"status", record.status ? nlohmann::ordered_json(*record.status) : nullptr},
      {"body", record.body},
  };
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string log_line(const RequestRecord& record) {
  // The user name is the client's text: dumped as JSON when it would not read as one word.
  std::string user = "-";
  if (record.user) {
    const bool plain =
        !record.user->empty() && record.user->find_first_of(" \t\r\n\"\\=") == std::string::npos;
    user = plain ? *record.user
                 : nlohmann::json(*record.user)
                       .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
  return record.method + " " + record.target + " user=" + user +
         " status=" + (record.status ? std::to_string(*record.status) : "-");
}

namespace {

FileDescriptor open_for_append(const std::filesystem::path& file) {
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
  std::lock_guard lock(mutex_);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw SetupError("cannot write journal " + file_.string() + ": " + std::strerror(errno));
    }
    written += static_cast<std::size_t>(n);
  }
}

RequestRecorder::RequestRecorder(std::optional<std::filesystem::path> journal, bool quiet,
                                 std::ostream& log)
    : quiet_(quiet), log_(log) {
  if (journal) {
    journal_.emplace(*journal);
  }
}

void RequestRecorder::record(const RequestRecord& record) {
  if (journal_) {
    journal_->record(record);
  }
  if (!quiet_) {
    const std::string line = "kavlo-sim: " + log_line(record) + "\n";
    std::lock_guard lock(log_mutex_);
    log_ << line << std::flush;
  }
}

}  // namespace kavlo::sim
