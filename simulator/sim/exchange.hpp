#pragma once

// What the HTTP server's connection layer and the handlers that httplib calls tell each other
// about the request being answered on the calling thread.

#include <chrono>
#include <cstddef>
#include <string>

namespace kavlo::sim {

/// How the reply to a request goes out. A slow one is the event loop's to send, once the
/// handler has returned, so that it holds no worker however long it takes; its connection
/// closes after it.
enum class Delivery {
  at_once,  ///< as fast as the client takes it
  never,    ///< no reply: the connection stays open until the client closes it
  drip,     ///< the head and the body's first byte at once, then a byte each drip_interval
};

/// What the connection layer knows of the request being answered on the calling thread, for
/// the handlers that httplib calls.
struct Exchange {
  std::string request_line;     ///< as received, without its line end; maybe cut short
  std::size_t listener = 0;     ///< which listening socket the connection came to, from 0
  bool handled = false;         ///< a route handler answered (not httplib refusing the request)
  bool close = false;           ///< close the connection after this reply
  bool head_too_large = false;  ///< the head went past ServerLimits::max_head
  bool body_too_large = false;  ///< the body went past ServerLimits::max_body
  Delivery delivery = Delivery::at_once;  ///< a handler may choose a slow one
  std::chrono::nanoseconds drip_interval{};
};

/// The exchange being answered on the calling thread; nullptr outside of a handler.
[[nodiscard]] Exchange* current_exchange();

/// Makes `exchange` the calling thread's current one for its lifetime.
class CurrentExchange {
 public:
  explicit CurrentExchange(Exchange& exchange);
  ~CurrentExchange();
  CurrentExchange(const CurrentExchange&) = delete;
  CurrentExchange& operator=(const CurrentExchange&) = delete;
};

}  // namespace kavlo::sim
