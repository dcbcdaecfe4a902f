#pragma once

// What kind of failure ended an operation on a device, as one word, so that scripts and counters
// can tell a timeout from refused credentials or a device's error status without reading the
// message.

#include <array>
#include <exception>
#include <string_view>

namespace kavlo {

enum class FailureKind {
  timeout,      ///< TimeoutError: an exchange or a deadline ran out
  transport,    ///< TransportError, ReplyTooLarge: name lookup, refused or broken connection
  tls,          ///< the TLS handshake failed (AuthError "Invalid certificate")
  auth,         ///< credentials missing or refused (AuthError)
  permission,   ///< the user may not write (AuthError: 403, or no write access)
  reply,        ///< CommunicationError: an error status, a reply that is not JSON
  document,     ///< DocumentError, or a device's "Action" that names no action
  request,      ///< the command's words don't fit the device (UnknownOutputId, InvalidAction...)
  interrupted,  ///< a stop signal ended the job (Interrupted)
  unconfirmed,  ///< the device took its control document; its outputs weren't seen to switch
  settings,     ///< a configuration or device-settings fault, or any other failure
};

/// Every kind, in the order of the enumeration.
inline constexpr std::array<FailureKind, 11> all_failure_kinds{
    FailureKind::timeout,     FailureKind::transport,   FailureKind::tls,      FailureKind::auth,
    FailureKind::permission,  FailureKind::reply,       FailureKind::document, FailureKind::request,
    FailureKind::interrupted, FailureKind::unconfirmed, FailureKind::settings};

/// The kind's word: "timeout", "transport", "tls" and so on, as the enumerator is named.
[[nodiscard]] std::string_view failure_kind_name(FailureKind kind) noexcept;

/// The kind of `failure`. A KavloException of no more particular kind (such as a program's own
/// check of a command's words against a device) is `request`; a failure outside the family that
/// none of the kinds names, such as a configuration fault, is `settings`; so is a null `failure`.
[[nodiscard]] FailureKind failure_kind(const std::exception_ptr& failure) noexcept;

/// The HTTP status of the device's reply that gave `failure` when that was not 200 (see
/// KavloException::http_status); else 0.
[[nodiscard]] int failure_http_status(const std::exception_ptr& failure) noexcept;

}  // namespace kavlo
