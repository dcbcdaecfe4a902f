/*
 * A synchronous client for one device. The constructor picks the credentials and, unless skip_init
 * is set, reads the device's identity. Every request goes through exchange, which runs the fleet's
 * asynchronous device exchange to its end on a private loop in the calling thread. DeviceTls
 * builds its TLS contexts on first use and keeps them for later exchanges.
 */
#include "kavlo/json_device.hpp"

#include <utility>

#include "device_exchange.hpp"
#include "http_operation.hpp"
#include "lookup.hpp"
#include "protocol.hpp"

namespace kavlo {

namespace detail {

DeviceTls::DeviceTls() noexcept = default;
// A copy starts with no contexts of its own; it builds them on its first exchange.
DeviceTls::DeviceTls(const DeviceTls&) noexcept {}
DeviceTls::DeviceTls(DeviceTls&&) noexcept = default;
// Assignment drops this object's contexts instead of taking the other's, so the next exchange
// builds fresh ones.
DeviceTls& DeviceTls::operator=(const DeviceTls& other) noexcept {
  if (this != &other) {
    contexts_.reset();
  }
  return *this;
}
DeviceTls& DeviceTls::operator=(DeviceTls&&) noexcept = default;
DeviceTls::~DeviceTls() = default;

// Built on the first call and kept afterwards, so later exchanges of this device reuse the same
// contexts.
TlsContexts& DeviceTls::contexts() {
  if (!contexts_) {
    contexts_ = std::make_unique<TlsContexts>();
  }
  return *contexts_;
}

}  // namespace detail

JsonDevice::JsonDevice(std::string url, JsonDeviceOptions options)
    : _url(std::move(url)),
      _verify(std::move(options.verify)),
      timeout_(options.timeout),
      on_exchange_(std::move(options.on_exchange)),
      on_control_(std::move(options.on_control)),
      lookups_(detail::LookupPool::process_wide()) {
  detail::ChosenCredentials credentials =
      detail::choose_credentials(std::move(options.auth_r), std::move(options.auth_rw));
  _user = std::move(credentials.user);
  password_ = std::move(credentials.password);
  _write_access = credentials.write_access;
  // With skip_init the identity stays unread, so exchanges pass no serial number until init runs.
  if (!options.skip_init) {
    init();
  }
}

void JsonDevice::init() {
  // The identity is in "Agent"; the outputs, most of a large device's reply, are left unbuilt.
  detail::decode_identity(exchange(Method::get_identity, {}), NumOutputs, DeviceName, SerialNumber);
  // Set only after decoding succeeds; a failed init leaves it false.
  identity_read_ = true;
}

nlohmann::ordered_json JsonDevice::get_info() {
  return detail::decode_info(_get());
}

std::vector<OUTPUT> JsonDevice::_get_outputs() {
  return detail::decode_outputs(_get());
}

void JsonDevice::_set_outputs(const ActionMap& actions) {
  // The reply is checked; its content carries nothing the caller needs.
  static_cast<void>(exchange(Method::post, detail::encode_control(actions), &actions));
}

nlohmann::ordered_json JsonDevice::_get() {
  return exchange(Method::get, {});
}

nlohmann::ordered_json JsonDevice::_post(const std::string& body) {
  return exchange(Method::post, body);
}

nlohmann::ordered_json JsonDevice::exchange(Method method, const std::string& body,
                                            const ActionMap* actions) {
  // The same operation as a fleet's, on a loop of this call's own.
  const detail::DeviceLink link{.url = _url,
                                .user = _user,
                                .password = password_,
                                .verify = _verify,
                                .timeout = timeout_,
                                .on_exchange = &on_exchange_,
                                .on_control = &on_control_,
                                .lookups = lookups_};
  detail::ControlSubject control{.actions = actions};
  // The serial number is passed only once the identity has been read, since SerialNumber holds
  // nothing read from the device before that.
  if (identity_read_) {
    control.serial_number = SerialNumber;
  }
  // get_identity is sent as a GET, with only the identity decoded from the reply; run_to_end
  // rethrows any failure of the operation.
  return detail::run_to_end(detail::async_device_exchange(
      link, method == Method::post ? detail::HttpMethod::post : detail::HttpMethod::get, body,
      &tls_.contexts(), nullptr, &control, nullptr,
      method == Method::get_identity ? detail::ReplyContent::identity
                                     : detail::ReplyContent::whole));
}

}  // namespace kavlo
