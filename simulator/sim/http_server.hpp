#pragma once

// The simulator's HTTP and HTTPS server: httplib parses requests, routes them and writes the
// replies, while this server owns the connections. One event loop accepts connections, makes
// the TLS handshakes and reads each request head; only a request whose head has come whole
// goes to one of a few worker threads. So clients that are slow to send, or idle between
// requests, hold no worker, and every client has a bounded time to send its request. A reply
// that a handler wants sent slowly, or not at all (see Delivery), is the loop's as well. The
// server may listen on many ports, one per simulated device, all served by the same loop and
// workers: the number of threads doesn't grow with the number of ports.

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/files.hpp"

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

/// Frees an SSL_CTX.
struct SslContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextFree>;

class HttpServer : public httplib::Server {
 public:
  /// Called when a client didn't send its request in time: `request_line` holds what came of
  /// its first line, `listener` is as in Exchange. Fills `response` (with a status) for a
  /// reply, which is sent best-effort.
  using TimeoutHandler = std::function<void(std::size_t listener, std::string_view request_line,
                                            httplib::Response& response)>;

  /// Plain HTTP, or HTTPS with `tls`.
  explicit HttpServer(ServerLimits limits, SslContextPtr tls = nullptr);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Binds a further listening socket to `host` and `port` (0: any free port); the port, or -1
  /// with errno set. The first one bound is listener 0, the next listener 1 and so on. A fixed
  /// port is bound with SO_REUSEADDR, a free one without.
  [[nodiscard]] int bind_and_listen(const std::string& host, int port);

  [[nodiscard]] std::size_t listener_count() const { return listeners_.size(); }

  void set_timeout_handler(TimeoutHandler handler) { timeout_handler_ = std::move(handler); }

  /// Serves until request_stop(); false when it could not run.
  bool run();

  [[nodiscard]] bool running() const { return running_.load(); }

  /// Makes run() return soon, ending every connection; callable from any thread, handlers
  /// included, and more than once.
  void request_stop();

  [[nodiscard]] const ServerLimits& limits() const { return limits_; }

 private:
  class Loop;
  friend class Loop;

  // One request on a connection, from a worker thread; see Loop.
  bool answer(httplib::Stream& stream, bool last, bool& client_closes, SSL* ssl);

  ServerLimits limits_;
  SslContextPtr tls_;
  std::vector<FileDescriptor> listeners_;
  FileDescriptor stop_event_;  // readable once a stop is requested, for every wait to see
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> running_{false};
  TimeoutHandler timeout_handler_;
};

}  // namespace kavlo::sim
