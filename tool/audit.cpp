/*
 * Writes the audit records of control documents. AuditTrail::sink hands out a callback bound to
 * one destination, and each call goes through write. write looks up the local user once per trail,
 * formats the record with audit_line, and sends it to the system log or appends it to a file. The
 * system log is opened at its first record and each file at its first record, and they stay open
 * until the trail is destroyed. Failures are reported on the error stream once per file path and
 * don't stop the run.
 */
#include "tool/audit.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>
#include <utility>
#include <vector>

namespace kavlo::cli {

LocalUser local_user(const config::Environment& environment) {
  LocalUser user{.uid = ::getuid()};
  // sysconf gives -1 when it has no suggested size, and 1024 is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  // ERANGE means the buffer is too small, so the buffer doubles from its starting size until it
  // reaches 1 MiB (1048576 bytes), then the last error stands.
  while ((error = ::getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // With no entry the name stays empty, and audit_line writes "user" as null.
  if (error == 0 && found != nullptr && found->pw_name != nullptr) {
    user.name = found->pw_name;
  }
  if (std::optional<std::string> sudo_user = environment("SUDO_USER");
      sudo_user && !sudo_user->empty()) {
    user.sudo_user = std::move(sudo_user);
  }
  return user;
}

std::string utc_time_text(std::chrono::system_clock::time_point time) {
  // Seconds are floored so that times before the epoch round down: -1500 ms gives -2 s, and millis
  // is ((-500) + 1000) % 1000 = 500, so the text reads one and a half seconds before.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::time_point(std::chrono::floor<std::chrono::seconds>(since_epoch)));
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &parts);
  const long long millis = ((since_epoch.count() % 1000) + 1000) % 1000;
  // Adding 1000 and dropping the first digit pads to three digits: 7 gives "1007", then "007".
  return std::string(text.data(), length) + '.' + std::to_string(millis + 1000).substr(1) + 'Z';
}

std::string audit_line(const ControlRecord& record, const LocalUser& user, pid_t pid) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["time"] = utc_time_text(record.time);
  line["user"] = user.name ? nlohmann::ordered_json(*user.name) : nlohmann::ordered_json();
  line["uid"] = user.uid;
  if (user.sudo_user) {
    line["sudo_user"] = *user.sudo_user;
  }
  line["pid"] = pid;
  line["device"] = record.url;
  if (record.serial_number) {
    line["serial_number"] = *record.serial_number;
  }
  nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
  for (const auto& [id, action] : record.actions) {
    // Outputs are listed in the ActionMap's iteration order.
    outputs.push_back({{"id", id}, {"action", std::string(action_name(action))}});
  }
  line["outputs"] = std::move(outputs);
  line["outcome"] = outcome_name(record.outcome);
  if (!record.message.empty()) {
    line["message"] = record.message;
  }
  if (record.status != 0) {
    // A status of 0 leaves the field out.
    line["status"] = record.status;
  }
  // json_text: a device's text that isn't UTF-8 is written with replacements, not refused.
  return json_text(line);
}

// The connection to the system log under the tool's name, for the trail's lifetime.
class AuditTrail::SystemLog {
 public:
  // LOG_PID adds the process ID to each message.
  SystemLog() { ::openlog("kavlo", LOG_PID, LOG_USER); }
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;
  ~SystemLog() { ::closelog(); }

  // The message is passed through "%s" so that a '%' in it is never read as a format directive.
  void write(int priority, const std::string& message) {
    ::syslog(priority, "%s", message.c_str());  // NOLINT(cppcoreguidelines-pro-type-vararg)
  }
};

AuditTrail::AuditTrail(config::Environment environment, std::ostream& err)
    : environment_(std::move(environment)), err_(err) {}

AuditTrail::~AuditTrail() {
  for (const auto& [path, descriptor] : files_) {
    // A file that failed to open stays in the map with -1 and has nothing to close.
    if (descriptor >= 0) {
      ::close(descriptor);
    }
  }
}

std::function<void(const ControlRecord&)> AuditTrail::sink(const config::AuditLog& destination) {
  if (destination.kind == config::AuditLog::Kind::off) {
    return {};
  }
  // The destination is copied into the callback, but the trail is captured by pointer.
  return [this, destination](const ControlRecord& record) { write(destination, record); };
}

void AuditTrail::write(const config::AuditLog& destination, const ControlRecord& record) {
  // The user database and environment are read only when the first record is written.
  if (!user_) {
    user_ = local_user(environment_);
  }
  const std::string line = audit_line(record, *user_, ::getpid());
  switch (destination.kind) {
    case config::AuditLog::Kind::off:
      return;
    case config::AuditLog::Kind::system_log: {
      if (!system_log_) {
        system_log_ = std::make_unique<SystemLog>();
      }
      const bool took =
          record.outcome == ControlOutcome::accepted || record.outcome == ControlOutcome::confirmed;
      system_log_->write(took ? LOG_NOTICE : LOG_WARNING, line);
      return;
    }
    case config::AuditLog::Kind::file:
      write_file(destination.path, line + '\n');
      return;
  }
}

void AuditTrail::write_file(const std::string& path, const std::string& line) {
  // The entry is added with -1 only at the path's first record. A failed open is therefore never
  // retried, and later records to that path return at the check below.
  auto [open, added] = files_.try_emplace(path, -1);
  if (added) {
    // O_APPEND and one write(2) per record: records of runs at once never interleave in a line.
    open->second = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (open->second < 0) {
      report(path, "can't open " + path + ": " + std::strerror(errno));
      return;
    }
  }
  if (open->second < 0) {
    return;
  }
  ssize_t written = 0;
  do {
    written = ::write(open->second, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    report(path, "can't write " + path + ": " + std::strerror(errno));
  } else if (static_cast<std::size_t>(written) != line.size()) {
    report(path, "can't write " + path + ": the record was cut short");
  }
}

void AuditTrail::report(const std::string& key, const std::string& message) {
  // Keyed by path, so only the first failure for each destination is printed, whether it came from
  // opening or writing.
  if (reported_.insert(key).second) {
    err_ << "kavlo: audit: " << message << '\n' << std::flush;
  }
}

}  // namespace kavlo::cli
