#pragma once

// The exchanges of a JSON device, as JsonDevice and the fleet make them: the request, the record
// for the caller's log, the reply's checks, and a failed TLS handshake reported as a credential
// failure. One asynchronous operation, which a JsonDevice runs on a private event loop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "http_operation.hpp"
#include "kavlo/exchange.hpp"
#include "lookup.hpp"
#include "protocol.hpp"

namespace kavlo::detail {

/// The credentials a device's options choose, and whether they give write access.
struct ChosenCredentials {
  std::string user;
  std::string password;
  bool write_access = false;
};

/// Read-write credentials win over read-only ones; a pair counts even with both texts empty.
/// Throws AuthError "No auth provided." when neither is given.
[[nodiscard]] ChosenCredentials choose_credentials(std::optional<Credentials> auth_r,
                                                   std::optional<Credentials> auth_rw);

/// Everything an exchange with one device needs. Refers to the caller's log callback, which must
/// outlive every exchange made with it.
struct DeviceLink {
  std::string url;
  std::string user;
  std::string password;
  Verify verify;
  std::chrono::milliseconds timeout{};
  const std::function<void(const ExchangeRecord&)>* on_exchange = nullptr;
  const std::function<void(const ControlRecord&)>* on_control = nullptr;
  std::shared_ptr<LookupPool> lookups;
  ExchangeStop* stop = nullptr;  ///< as HttpSettings::stop
};

/// What a control document's record tells besides its outcome: the actions it asks (none when
/// unknown) and the device's serial number, when its identity was read.
struct ControlSubject {
  const ActionMap* actions = nullptr;
  std::optional<std::string> serial_number{};
};

/// One exchange with the device: GET without a body, or POST with `body`. Calls the link's
/// on_exchange once a reply came, then checks the reply (parse_response) and returns its document.
/// Every POST, and no GET, ends with one call of the link's on_control, whatever its outcome: this
/// is the one place that control documents go through, so that each is recorded once; `control`
/// gives what the record tells of it.
/// A failed TLS handshake throws AuthError "Invalid certificate" with the TLS failure nested; the
/// other failures are perform's. `tls` as for async_perform. `peer`, when given, receives the
/// address and port the exchange reached (HttpReply::peer) once a reply came. `connection` as
/// HttpSettings::connection; `content` as for parse_response.
[[nodiscard]] boost::asio::awaitable<nlohmann::ordered_json> async_device_exchange(
    const DeviceLink& link, HttpMethod method, std::string body, TlsContexts* tls = nullptr,
    std::string* peer = nullptr, const ControlSubject* control = nullptr,
    KeptConnection* connection = nullptr, ReplyContent content = ReplyContent::whole);

}  // namespace kavlo::detail
