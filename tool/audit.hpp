#pragma once

// The audit trail of a run: one record per control document, naming the local user, the device
// and what became of the document, written to the system log, to a file or nowhere, as each
// device's `audit_log` setting says. Nothing is set up before the first record, so that a run
// that switches nothing costs nothing.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <kavlo/kavlo.hpp>

#include "config/input.hpp"
#include "config/settings.hpp"

namespace kavlo::cli {

/// Who runs the tool: the real user ID, its name when the user database has one, and the user
/// that sudo names.
struct LocalUser {
  uid_t uid = 0;
  std::optional<std::string> name{};
  std::optional<std::string> sudo_user{};
};

/// The real user of this process, SUDO_USER read from `environment` (an empty one counts as
/// unset).
[[nodiscard]] LocalUser local_user(const config::Environment& environment);

/// "2026-12-17T18:05:39.123Z": `time` in UTC, to the millisecond.
[[nodiscard]] std::string utc_time_text(std::chrono::system_clock::time_point time);

/// One record as one line of JSON text, without the line's end:
///
///     {"time":"2026-12-17T18:05:39.123Z","user":"alice","uid":1000,"pid":4242,
///      "device":"http://127.0.0.1:8080/kavlo.json","serial_number":"KS-1",
///      "outputs":[{"id":1,"action":"OFF"}],"outcome":"accepted","status":200}
///
/// "sudo_user" follows "uid" when sudo ran the tool, "serial_number" is left out when no identity
/// was read, "message" follows "outcome" when the outcome has words, "status" is left out when no
/// reply came. A user without a name has "user" null.
[[nodiscard]] std::string audit_line(const ControlRecord& record, const LocalUser& user, pid_t pid);

/// The records of one run, and where they go. A record that can't be written is reported once per
/// destination on `err` ("kavlo: audit: ..."); it changes nothing else in the run. Used from the
/// thread that runs the devices.
class AuditTrail {
 public:
  AuditTrail(config::Environment environment, std::ostream& err);
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;
  ~AuditTrail();

  /// The callback that records a device's control documents to `destination`; none when off.
  /// It refers to this trail, which must outlive every use of it.
  [[nodiscard]] std::function<void(const ControlRecord&)> sink(const config::AuditLog& destination);

  /// Writes one record to `destination`.
  void write(const config::AuditLog& destination, const ControlRecord& record);

 private:
  class SystemLog;

  void write_file(const std::string& path, const std::string& line);
  void report(const std::string& key, const std::string& message);

  config::Environment environment_;
  std::ostream& err_;
  std::optional<LocalUser> user_;
  std::unique_ptr<SystemLog> system_log_;
  std::map<std::string, int> files_;  // each file's descriptor, opened at its first record
  std::set<std::string> reported_;    // the destinations whose failure has been reported
};

}  // namespace kavlo::cli
