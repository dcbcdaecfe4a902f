#pragma once

// Faults on demand: ways for the device to misbehave, so that clients can be tested against
// them. A fault answers every request to the device path of the methods it is limited to,
// before credentials are looked at.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Response;
}

namespace kavlo::sim {

class StopSignal;

enum class FaultKind {
  status,    ///< a fixed status code with a chosen body
  not_json,  ///< status 200 with an HTML page
  empty,     ///< status 200 with an empty body
  hang,      ///< reads the request and never answers
  drip,      ///< the status document, one byte at a time
  huge,      ///< a status document padded to a very large size, streamed
  drop,      ///< closes the connection without a reply
};

inline constexpr std::uint64_t default_huge_size = 20ULL * 1024 * 1024;

struct Fault {
  FaultKind kind = FaultKind::status;
  int status = 500;                         ///< for FaultKind::status
  std::optional<std::string> body;          ///< for FaultKind::status; else a JSON error
  std::optional<std::string> content_type;  ///< for FaultKind::status; else guessed from body
  std::optional<std::string> method;        ///< "GET" or "POST"; absent: both
  std::chrono::duration<double> drip_interval{1.0};  ///< for FaultKind::drip
  std::uint64_t huge_size = default_huge_size;       ///< for FaultKind::huge

  /// Whether the fault answers a request with this method (HEAD counts as GET).
  [[nodiscard]] bool applies_to(std::string_view request_method) const;
};

/// Reads a fault kind: status:CODE (100 to 599), not-json, empty, hang, drip, huge or drop.
/// Throws UsageError.
[[nodiscard]] Fault parse_fault(std::string_view text);

/// The body of a status fault: the chosen one, or a JSON error naming the status.
[[nodiscard]] std::string status_fault_body(const Fault& fault);

/// The content type of a status fault: the chosen one, else JSON when the body is JSON and
/// HTML otherwise.
[[nodiscard]] std::string status_fault_content_type(const Fault& fault);

/// Fills `response` for the faults that send something (status, not-json, empty, drip, huge);
/// `status_document` is the device's current document, which drip and huge send. Drip's is
/// the whole document, for the caller to have it sent slowly (see drip_reply). A streamed
/// reply stops, leaving the connection broken, when `stop` is requested.
void answer_with_fault(const Fault& fault, const std::string& status_document,
                       const StopSignal& stop, httplib::Response& response);

}  // namespace kavlo::sim
