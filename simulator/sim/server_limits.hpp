#pragma once

// The bounds that the HTTP server keeps every client within.

#include <chrono>
#include <cstddef>

namespace kavlo::sim {

struct ServerLimits {
  /// From a connection's start (TLS handshake included), or from the first byte of a further
  /// request, until the request has come whole.
  std::chrono::milliseconds request_timeout{5000};
  /// How long a connection may stay idle between requests.
  std::chrono::milliseconds keep_alive_timeout{2000};
  /// How long a reply may wait for the client to take more of it; a reply may take longer as
  /// a whole, as long as the client keeps taking some of it.
  std::chrono::milliseconds write_timeout{5000};
  std::size_t max_requests_per_connection = 100;
  std::size_t max_connections = 512;
  std::size_t max_head = 64 * 1024;  ///< request line and headers
  std::size_t max_body = 1024 * 1024;
  std::size_t workers = 8;
  int backlog = 511;  ///< nginx's; the kernel caps it at net.core.somaxconn
};

}  // namespace kavlo::sim
