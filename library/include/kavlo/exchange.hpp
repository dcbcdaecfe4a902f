#pragma once

/// What an exchange with a device needs besides its URL (the credentials and the certificate
/// setting), and what it reports once it got a reply.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kavlo/action_map.hpp"

namespace kavlo {

/// A user name and password for HTTP Basic authentication; both may be empty.
struct Credentials {
  std::string user{};
  std::string password{};
};

/// How an HTTPS exchange checks the device's certificate (no effect on plain HTTP):
/// default or true, against the system's trusted certificates; false, not at all; a path,
/// against the certificates in that file or directory.
class Verify {
 public:
  Verify() = default;
  Verify(bool enabled) : setting_(enabled) {}                // NOLINT: implicit by design
  Verify(std::string path) : setting_(std::move(path)) {}    // NOLINT
  Verify(const char* path) : setting_(std::string(path)) {}  // NOLINT

  /// True unless verification is switched off.
  [[nodiscard]] bool enabled() const {
    const bool* flag = std::get_if<bool>(&setting_);
    return flag == nullptr || *flag;
  }
  /// The file or directory of trusted certificates, if one was named.
  [[nodiscard]] const std::string* path() const { return std::get_if<std::string>(&setting_); }
  /// Whether no setting was given (the system's trusted certificates apply).
  [[nodiscard]] bool is_default() const { return std::holds_alternative<std::monostate>(setting_); }

  /// Equal when both give the same setting: default, true, false, or the same path as written.
  friend bool operator==(const Verify&, const Verify&) = default;

 private:
  std::variant<std::monostate, bool, std::string> setting_;
};

/// What one HTTP exchange did, for callers that log exchanges. Holds no credentials.
struct ExchangeRecord {
  std::string method{};                 ///< "GET" or "POST".
  std::string url{};                    ///< The device URL, without any password it holds.
  int status = 0;                       ///< The reply's status code.
  std::size_t reply_bytes = 0;          ///< The reply body's size.
  std::chrono::microseconds elapsed{};  ///< From resolving the host to the end of the reply.
};

/// What became of one control document, as ControlRecord tells it.
enum class ControlOutcome {
  accepted,     ///< the device answered it as a document it took
  refused,      ///< the device answered with a failed status: `message` is the refusal's
  failed,       ///< no usable answer came (the transport failed, or the reply couldn't be read)
  interrupted,  ///< a stop signal ended the exchange under way: it may or may not have switched
  confirmed,    ///< switch_and_confirm: accepted, and every switched output seen switched
  unconfirmed,  ///< switch_and_confirm: accepted, but not every output seen switched (`message`)
};

/// One control document sent and its outcome, for callers that keep an audit trail. Holds no
/// credentials: the URL shows any password it holds as "***".
struct ControlRecord {
  std::chrono::system_clock::time_point time{};  ///< when the outcome was known
  std::string url{};                             ///< the device URL, without any password
  /// The device's serial number as its identity read gave it; nothing when no identity was read.
  std::optional<std::string> serial_number{};
  /// The outputs and actions the document asked, in its order; empty for a document that a
  /// derived device sent through `JsonDevice::_post` itself.
  ActionMap actions{};
  ControlOutcome outcome = ControlOutcome::accepted;
  /// The failure in words, as the operation's failure gives it ("Insufficient permissions to
  /// write"), or the unconfirmed outputs ("Output 3 is still on after 10 s (asked OFF)", several
  /// joined by "; "); empty when accepted or confirmed.
  std::string message{};
  int status = 0;  ///< the reply's status code; 0 when no reply came
};

/// The name of an outcome as records show it: "accepted", "refused", "failed", "interrupted",
/// "confirmed", "unconfirmed".
[[nodiscard]] const char* outcome_name(ControlOutcome outcome) noexcept;

}  // namespace kavlo
