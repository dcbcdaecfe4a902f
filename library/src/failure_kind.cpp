/*
 * Sorts a failure held as an exception_ptr into a FailureKind by rethrowing it and matching its
 * type. It also gives each kind its name and reads the HTTP status a KavloException carries.
 * Derived types are caught before their bases, since a base handler placed first would take them.
 * A null pointer and any unmatched type both fall to settings.
 */
#include "kavlo/failure_kind.hpp"

#include "http_client.hpp"
#include "kavlo/action.hpp"
#include "kavlo/confirm.hpp"
#include "kavlo/exceptions.hpp"
#include "kavlo/fleet.hpp"

namespace kavlo {

std::string_view failure_kind_name(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::timeout:
      return "timeout";
    case FailureKind::transport:
      return "transport";
    case FailureKind::tls:
      return "tls";
    case FailureKind::auth:
      return "auth";
    case FailureKind::permission:
      return "permission";
    case FailureKind::reply:
      return "reply";
    case FailureKind::document:
      return "document";
    case FailureKind::request:
      return "request";
    case FailureKind::interrupted:
      return "interrupted";
    case FailureKind::unconfirmed:
      return "unconfirmed";
    case FailureKind::settings:
      return "settings";
  }
  // For a value outside the enumerators, the catch-all kind's name is returned.
  return "settings";
}

FailureKind failure_kind(const std::exception_ptr& failure) noexcept {
  // Null means there is nothing to classify; it shares the catch-all kind, just as
  // failure_http_status gives 0 for it.
  if (!failure) {
    return FailureKind::settings;
  }
  // The more particular types first: Interrupted and StoppedUnconfirmed are KavloExceptions,
  // TimeoutError and ExchangeStopped TransportErrors.
  try {
    std::rethrow_exception(failure);
  } catch (const Interrupted&) {
    return FailureKind::interrupted;
  } catch (const StoppedUnconfirmed&) {
    return FailureKind::unconfirmed;
  } catch (const AuthError& error) {
    switch (error.cause()) {
      // The device exchange turns a failed TLS handshake into AuthError with this cause, so it
      // sorts as tls, like a bare TlsFailure.
      case AuthError::Cause::certificate:
        return FailureKind::tls;
      case AuthError::Cause::permission:
        return FailureKind::permission;
      case AuthError::Cause::credentials:
        return FailureKind::auth;
    }
    // Reached only for a cause value outside its three enumerators.
    return FailureKind::auth;
  } catch (const CommunicationError&) {
    return FailureKind::reply;
  } catch (const KavloException&) {
    return FailureKind::request;  // UnknownOutputId, and a program's checks of its words
  } catch (const detail::ExchangeStopped&) {
    return FailureKind::interrupted;
  } catch (const TimeoutError&) {
    return FailureKind::timeout;
  } catch (const TransportError&) {
    return FailureKind::transport;
  } catch (const detail::TlsFailure&) {
    return FailureKind::tls;
  } catch (const DocumentError&) {
    return FailureKind::document;
  } catch (const InvalidAction& error) {
    // A JSON source means the device's document was at fault; any other source means the request
    // was.
    return error.source() == InvalidAction::Source::json ? FailureKind::document
                                                         : FailureKind::request;
  } catch (...) {
    return FailureKind::settings;
  }
}

int failure_http_status(const std::exception_ptr& failure) noexcept {
  if (!failure) {
    return 0;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const KavloException& error) {
    // Any other type, a standard exception included, carries no status and gives 0.
    return error.http_status();
  } catch (...) {
    return 0;
  }
}

}  // namespace kavlo
