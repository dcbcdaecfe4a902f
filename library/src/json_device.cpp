#include "kavlo/json_device.hpp"

#include <exception>
#include <utility>

#include "http_client.hpp"
#include "kavlo/exceptions.hpp"
#include "kavlo/redact.hpp"
#include "lookup.hpp"
#include "protocol.hpp"
#include "url.hpp"

namespace kavlo {

JsonDevice::JsonDevice(std::string url, JsonDeviceOptions options)
    : _url(std::move(url)),
      _verify(std::move(options.verify)),
      timeout_(options.timeout),
      on_exchange_(std::move(options.on_exchange)),
      lookups_(std::make_shared<detail::LookupPool>()) {
  // A pair counts even with both texts empty; read-write credentials win over read-only ones.
  if (options.auth_rw) {
    _user = std::move(options.auth_rw->user);
    password_ = std::move(options.auth_rw->password);
    _write_access = true;
  } else if (options.auth_r) {
    _user = std::move(options.auth_r->user);
    password_ = std::move(options.auth_r->password);
  } else {
    throw AuthError("No auth provided.");
  }
  if (!options.skip_init) {
    init();
  }
}

void JsonDevice::init() {
  const nlohmann::ordered_json document = _get();
  const nlohmann::ordered_json& agent = detail::decode_agent(document);
  // Each field is stored before the next is read: a later missing member leaves the earlier ones.
  NumOutputs = detail::decode_num_outputs(agent);
  DeviceName = detail::decode_agent_text(agent, "DeviceName");
  SerialNumber = detail::decode_agent_text(agent, "SerialNumber");
}

nlohmann::ordered_json JsonDevice::get_info() {
  return detail::decode_info(_get());
}

std::vector<OUTPUT> JsonDevice::_get_outputs() {
  return detail::decode_outputs(_get());
}

void JsonDevice::_set_outputs(const ActionMap& actions) {
  // The reply is checked; its content carries nothing the caller needs.
  _post(detail::encode_control(actions));
}

nlohmann::ordered_json JsonDevice::_get() {
  return exchange(Method::get, {});
}

nlohmann::ordered_json JsonDevice::_post(const std::string& body) {
  return exchange(Method::post, body);
}

nlohmann::ordered_json JsonDevice::exchange(Method method, const std::string& body) {
  const bool post = method == Method::post;
  detail::HttpRequest request;
  request.method = post ? detail::HttpMethod::post : detail::HttpMethod::get;
  request.url = _url;
  request.user = _user;
  request.password = password_;
  if (post) {
    request.body = body;
  }
  const detail::HttpSettings settings{.verify = _verify, .timeout = timeout_, .lookups = lookups_};

  detail::HttpReply reply;
  try {
    reply = detail::perform(request, settings);
  } catch (const detail::TlsFailure&) {
    // The TLS cause stays reachable as the nested exception.
    std::throw_with_nested(AuthError("Invalid certificate"));
  }
  if (on_exchange_) {
    on_exchange_(ExchangeRecord{.method = post ? "POST" : "GET",
                                .url = redact_url(_url),
                                .status = reply.status,
                                .reply_bytes = reply.body.size(),
                                .elapsed = reply.elapsed});
  }
  return detail::parse_response(reply.status, reply.body);
}

}  // namespace kavlo
