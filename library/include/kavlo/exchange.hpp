#pragma once

/// What an exchange with a device needs besides its URL (the credentials and the certificate
/// setting), and what it reports once it got a reply.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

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

}  // namespace kavlo
