#pragma once

// The simulator's HTTP and HTTPS server: httplib parses requests, routes them and writes the
// replies, while this server owns the connections. An event loop accepts connections, makes
// the TLS handshakes and reads each request head; only a request whose head has come whole
// goes to one of a few worker threads. So clients that are slow to send, or idle between
// requests, hold no worker, and every client has a bounded time to send its request. A reply
// that a handler wants sent slowly, or not at all (see Delivery), is the loop's as well. The
// server may listen on many ports, one per simulated device: the ports are dealt out over the
// event loops, one per core up to max_loops (today one), which share one pool of workers; epoll
// keeps a loop's round cheap however many ports it has, and the number of threads doesn't grow
// with the number of ports. A port, and so every connection to one device, stays with one loop.
// The loop is sim/event_loop.hpp, the workers' part sim/answering.hpp.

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

#include "sim/exchange.hpp"
#include "sim/files.hpp"
#include "sim/server_limits.hpp"

namespace kavlo::sim {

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
  // One loop: measured against two and four (scripts/bench-sim-loops.sh, docs/benchmarks.md),
  // each further loop cost more CPU per exchange in wake-ups than it saved in waiting, and took
  // cores from the client that the simulator stands in front of. The loops can be more, should a
  // machine ever reward it.
  static constexpr std::size_t max_loops = 1;

  // How many event loops serve the listeners: one per core up to max_loops, whatever the number
  // of listeners, so that the threads are the same for one device and for thousands.
  [[nodiscard]] std::size_t loop_count() const;
  // One request on a connection, from a worker thread; see Answering.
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
