/*
 * Carries out one exchange with a device and reports it. choose_credentials picks the login a link
 * uses. async_device_exchange sends the request through async_perform, calls the link's
 * on_exchange once a reply came, and checks the reply with parse_response. For a POST with an
 * on_control callback, it also calls record_control with the outcome, which transport_outcome
 * supplies when the failure came before any reply. A TLS failure leaves as an AuthError with the
 * TLS failure nested, and outcome_name gives each ControlOutcome its text.
 */
#include "device_exchange.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "kavlo/exceptions.hpp"
#include "kavlo/redact.hpp"
#include "protocol.hpp"

namespace kavlo::detail {

ChosenCredentials choose_credentials(std::optional<Credentials> auth_r,
                                     std::optional<Credentials> auth_rw) {
  // The auth_rw pair wins even when auth_r is also given, and only it sets write access to true.
  if (auth_rw) {
    return {std::move(auth_rw->user), std::move(auth_rw->password), true};
  }
  if (auth_r) {
    return {std::move(auth_r->user), std::move(auth_r->password), false};
  }
  // Reached only when both optionals are empty; an engaged pair with empty strings still counts as
  // given.
  throw AuthError(AuthError::Cause::credentials, "No auth provided.");
}

namespace {

// Tells the link's on_control what became of a control document; a failure of the caller's own
// record-keeping never becomes the exchange's.
void record_control(const DeviceLink& link, const ControlSubject* control, ControlOutcome outcome,
                    std::string message, int status) noexcept {
  // Building the record can throw, if only by allocating, and so can the callback; the catch below
  // swallows both so the noexcept holds and the exchange's own result stands.
  try {
    ControlRecord record{.time = std::chrono::system_clock::now(),
                         .url = redact_url(link.url),
                         .outcome = outcome,
                         .message = std::move(message),
                         .status = status};
    // Without a control subject the record keeps serial_number and actions at their defaults.
    if (control != nullptr) {
      record.serial_number = control->serial_number;
      if (control->actions != nullptr) {
        record.actions = *control->actions;
      }
    }
    (*link.on_control)(record);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the record is the caller's, not the switch's
  }
}

// The failure of a control exchange below its reply, as its record tells it.
ControlOutcome transport_outcome(const std::exception_ptr& failure, std::string& message) {
  try {
    // Rethrowing lets the handlers below match the stored failure's dynamic type, the most
    // particular first.
    std::rethrow_exception(failure);
  } catch (const ExchangeStopped&) {
    message = "stopped while switching: it may or may not have switched";
    // Only a stop counts as interrupted, since the request may already have reached the device;
    // every other failure falls through to failed.
    return ControlOutcome::interrupted;
  } catch (const TlsFailure&) {
    message = "Invalid certificate";
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
    message = "unknown failure";
  }
  return ControlOutcome::failed;
}

}  // namespace

boost::asio::awaitable<nlohmann::ordered_json> async_device_exchange(
    const DeviceLink& link, HttpMethod method, std::string body, TlsContexts* tls,
    std::string* peer, const ControlSubject* control, KeptConnection* connection,
    ReplyContent content) {
  const bool post = method == HttpMethod::post;
  // Recording needs a POST and an on_control that is both non-null and non-empty, so a GET is
  // never recorded.
  const bool recorded = post && link.on_control != nullptr && *link.on_control;
  HttpRequest request{.method = method,
                      .url = link.url,
                      .user = link.user,
                      .password = link.password,
                      .body = post ? std::move(body) : std::string()};
  HttpSettings settings{.verify = link.verify,
                        .timeout = link.timeout,
                        .lookups = link.lookups,
                        .stop = link.stop,
                        .connection = connection};
  HttpReply reply;
  std::exception_ptr failure;
  // The failure is kept as an exception_ptr so that the record below is made before the same
  // failure is rethrown.
  try {
    reply = co_await async_perform(std::move(request), std::move(settings), tls);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (recorded) {
      std::string message;
      const ControlOutcome outcome = transport_outcome(failure, message);
      // Status 0 in the record marks that no reply arrived.
      record_control(link, control, outcome, std::move(message), 0);
    }
    // A failure other than TlsFailure escapes this try unchanged.
    try {
      std::rethrow_exception(failure);
    } catch (const TlsFailure&) {
      // The TLS cause stays reachable as the nested exception.
      std::throw_with_nested(AuthError(AuthError::Cause::certificate, "Invalid certificate"));
    }
  }
  // `peer` is written only once a reply came; after a failure it keeps whatever it held.
  if (peer != nullptr) {
    *peer = reply.peer;
  }
  // on_exchange sees every reply that arrived, error statuses included, before parse_response
  // judges it.
  if (link.on_exchange != nullptr && *link.on_exchange) {
    (*link.on_exchange)(ExchangeRecord{.method = post ? "POST" : "GET",
                                       .url = redact_url(link.url),
                                       .status = reply.status,
                                       .reply_bytes = reply.body.size(),
                                       .elapsed = reply.elapsed});
  }
  if (!recorded) {
    // Without recording, parse_response's exceptions pass straight to the caller.
    co_return parse_response(reply.status, reply.body, content);
  }
  nlohmann::ordered_json document;
  try {
    document = parse_response(reply.status, reply.body, content);
  } catch (const std::exception& error) {
    // A failed status is the device's refusal, whatever its body; a reply of success that can't
    // be read leaves unknown what the device did.
    record_control(link, control,
                   reply.status >= 400 ? ControlOutcome::refused : ControlOutcome::failed,
                   error.what(), reply.status);
    // For example, a 404 is recorded as refused and an unreadable 200 as failed; the caller then
    // gets parse_response's exception unchanged.
    throw;
  }
  // Accepted is recorded only after parse_response succeeded, and with an empty message.
  record_control(link, control, ControlOutcome::accepted, {}, reply.status);
  co_return document;
}

}  // namespace kavlo::detail

namespace kavlo {

const char* outcome_name(ControlOutcome outcome) noexcept {
  switch (outcome) {
    case ControlOutcome::accepted:
      return "accepted";
    case ControlOutcome::refused:
      return "refused";
    case ControlOutcome::failed:
      return "failed";
    case ControlOutcome::interrupted:
      return "interrupted";
    case ControlOutcome::confirmed:
      return "confirmed";
    case ControlOutcome::unconfirmed:
      return "unconfirmed";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer.
  return "unknown";
}

}  // namespace kavlo
