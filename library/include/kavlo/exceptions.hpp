#pragma once

#include <stdexcept>
#include <string>

namespace kavlo {

/// The base of the Kavlo error family: a failure that Kavlo recognises and words itself. Its
/// message is meant to be shown to a user unchanged.
class KavloException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  /// A failure that the device's reply of `http_status` (other than 200) gave.
  KavloException(const std::string& message, int http_status)
      : std::runtime_error(message), http_status_(http_status) {}

  /// The HTTP status of the device's reply that gave this failure, when it was not 200; else 0.
  [[nodiscard]] int http_status() const noexcept { return http_status_; }

 private:
  int http_status_ = 0;
};

/// A device reply that can't be used: not JSON, a syntax-error status, another failed status.
class CommunicationError : public KavloException {
 public:
  using KavloException::KavloException;
};

/// Credentials missing or refused, writing without write access, or a failed TLS exchange.
class AuthError : public KavloException {
 public:
  /// What was refused, so that a caller can tell the three apart without reading the message.
  enum class Cause {
    credentials,  ///< none given, or the device refused them (401)
    permission,   ///< the user may not write: the device said so (403), or the client knew
    certificate,  ///< the TLS handshake failed; the TLS failure is nested
  };

  /// A failure of `cause`, from a reply of `http_status` when that is not 0.
  AuthError(Cause cause, const std::string& message, int http_status = 0)
      : KavloException(message, http_status), cause_(cause) {}
  /// A refusal of credentials.
  explicit AuthError(const std::string& message) : AuthError(Cause::credentials, message) {}
  explicit AuthError(const char* message) : AuthError(Cause::credentials, message) {}

  [[nodiscard]] Cause cause() const noexcept { return cause_; }

 private:
  Cause cause_;
};

/// A requested output ID that the device doesn't have.
class UnknownOutputId : public KavloException {
 public:
  using KavloException::KavloException;
};

// Failures outside the family: each has its own type, so that a caller can tell a transport
// failure from a bad document.

/// A status document that lacks a member or has one of the wrong shape, or a reply that nests
/// arrays and objects more than 512 levels deep.
class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A device URL that the client can't use (no scheme, another scheme than http or https, no host).
class InvalidUrl : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// A certificate setting naming a file or directory that doesn't exist.
class CertificateSettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A failed exchange below the HTTP reply: the name doesn't resolve, the connection is refused or
/// broken. The message names the URL (never its password) and the cause.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An exchange that did not finish within its time limit.
class TimeoutError : public TransportError {
 public:
  using TransportError::TransportError;
};

/// A reply whose header or body is larger than the client accepts.
class ReplyTooLarge : public TransportError {
 public:
  using TransportError::TransportError;
};

}  // namespace kavlo
