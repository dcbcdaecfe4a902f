#pragma once

// A worker's job: answering, through httplib, the requests that have come whole on a
// connection, and readying the connection for what the event loop does with it next.

#include <openssl/ssl.h>

#include <atomic>
#include <functional>

#include "sim/connection_state.hpp"
#include "sim/server_limits.hpp"

namespace httplib {
class Stream;
}

namespace kavlo::sim {

/// What a worker needs of the server.
struct Answering {
  /// httplib's answer to one request read from the stream; false when no reply was sent. `ssl`
  /// is the connection's TLS session, or nullptr.
  using Answer =
      std::function<bool(httplib::Stream& stream, bool last, bool& client_closes, SSL* ssl)>;

  const ServerLimits& limits;
  int stop_fd;  ///< readable once a stop is requested
  const std::atomic<bool>& stop_requested;
  Answer answer;
};

/// Answers the requests that have come whole on `c`, in order: false when `c` is done with (the
/// client is gone, or a reply could not be sent), true when it goes back to the event loop, in
/// the phase that says what is left to do with it.
[[nodiscard]] bool answer_requests(Connection& c, const Answering& server);

}  // namespace kavlo::sim
