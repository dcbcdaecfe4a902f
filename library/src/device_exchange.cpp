#include "device_exchange.hpp"

#include <exception>
#include <utility>

#include "kavlo/exceptions.hpp"
#include "kavlo/redact.hpp"
#include "protocol.hpp"

namespace kavlo::detail {

ChosenCredentials choose_credentials(std::optional<Credentials> auth_r,
                                     std::optional<Credentials> auth_rw) {
  if (auth_rw) {
    return {std::move(auth_rw->user), std::move(auth_rw->password), true};
  }
  if (auth_r) {
    return {std::move(auth_r->user), std::move(auth_r->password), false};
  }
  throw AuthError("No auth provided.");
}

boost::asio::awaitable<nlohmann::ordered_json> async_device_exchange(const DeviceLink& link,
                                                                     HttpMethod method,
                                                                     std::string body,
                                                                     TlsContexts* tls,
                                                                     std::string* peer) {
  const bool post = method == HttpMethod::post;
  HttpRequest request{.method = method,
                      .url = link.url,
                      .user = link.user,
                      .password = link.password,
                      .body = post ? std::move(body) : std::string()};
  HttpSettings settings{
      .verify = link.verify, .timeout = link.timeout, .lookups = link.lookups, .stop = link.stop};
  HttpReply reply;
  try {
    reply = co_await async_perform(std::move(request), std::move(settings), tls);
  } catch (const TlsFailure&) {
    // The TLS cause stays reachable as the nested exception.
    std::throw_with_nested(AuthError("Invalid certificate"));
  }
  if (peer != nullptr) {
    *peer = reply.peer;
  }
  if (link.on_exchange != nullptr && *link.on_exchange) {
    (*link.on_exchange)(ExchangeRecord{.method = post ? "POST" : "GET",
                                       .url = redact_url(link.url),
                                       .status = reply.status,
                                       .reply_bytes = reply.body.size(),
                                       .elapsed = reply.elapsed});
  }
  co_return parse_response(reply.status, reply.body);
}

}  // namespace kavlo::detail
