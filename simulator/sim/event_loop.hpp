#pragma once

// The HTTP server's event loop, for one run: it accepts connections, makes the TLS handshakes
// and reads each request head, hands a connection whose head has come whole to a worker, and
// sends the replies that go out slowly or not at all. Every wait for a client is the loop's,
// bounded by the server's limits.

#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/answering.hpp"
#include "sim/connection_state.hpp"
#include "sim/files.hpp"
#include "sim/worker_handoff.hpp"

namespace httplib {
struct Response;
}

namespace kavlo::sim {

class EventLoop {
 public:
  /// Fills the reply for a client that didn't send its request in time; see
  /// HttpServer::TimeoutHandler.
  using TimeoutReply = std::function<void(std::size_t listener, std::string_view request_line,
                                          httplib::Response& response)>;

  /// What the loop serves; all of it outlives the loop.
  struct Setup {
    const std::vector<FileDescriptor>& listeners;  ///< non-blocking listening sockets
    SSL_CTX* tls;                                  ///< nullptr for plain HTTP
    const TimeoutReply& timeout_reply;             ///< may be empty: no reply, only the close
    Answering answering;                           ///< the limits and the stop, for the loop too
    std::function<void()> request_stop;
  };

  explicit EventLoop(Setup setup) : setup_(std::move(setup)) {}
  /// Requests a stop, which ends the workers' waits should the loop have failed, and ends the
  /// workers.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Serves until a stop is requested; false when it could not run.
  bool run();

 private:
  using Clock = std::chrono::steady_clock;

  // Fills `fds` for a round's poll (the stop event, the workers' wake-up, the listeners, the
  // connections) and returns when the poll must end, if ever.
  std::optional<Clock::time_point> poll_set(std::vector<pollfd>& fds) const;
  // Handles what the round's poll found.
  void react(const std::vector<pollfd>& fds);
  void accept_new(std::size_t listener);
  void take_returned();
  void progress(std::unique_ptr<Connection>& c);
  void read_head(std::unique_ptr<Connection>& c);
  void expire(std::unique_ptr<Connection>& c);
  void carry_on(std::unique_ptr<Connection>& c);
  void drip(std::unique_ptr<Connection>& c);
  static bool still_there(Connection& c);
  void close(std::unique_ptr<Connection>& c);

  [[nodiscard]] const ServerLimits& limits() const { return setup_.answering.limits; }

  Setup setup_;
  std::vector<std::unique_ptr<Connection>> connections_;
  Clock::time_point accept_resume_{};
  WorkerHandoff handoff_;
};

}  // namespace kavlo::sim
