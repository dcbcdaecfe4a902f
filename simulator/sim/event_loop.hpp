#pragma once

// One of the HTTP server's event loops, for one run: it accepts connections on its share of the
// listening sockets, makes the TLS handshakes and reads each request head, hands a connection
// whose head has come whole to one of its workers, and sends the replies that go out slowly or
// not at all. Every wait for a client is the loop's, bounded by the server's limits. It waits
// with epoll, so that a round costs what is ready, not what is listening.

#include <openssl/ssl.h>
#include <sys/epoll.h>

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
    /// The loop's share of them: listener `first`, `first + stride` and so on.
    std::size_t first;
    std::size_t stride;
    /// Of the connections, the most this loop keeps open.
    std::size_t max_connections;
    WorkerPool& workers;                ///< started, and stopped only once every loop has ended
    SSL_CTX* tls;                       ///< nullptr for plain HTTP
    const TimeoutReply& timeout_reply;  ///< may be empty: no reply, only the close
    Answering answering;                ///< the limits and the stop, for the loop too
    std::function<void()> request_stop;
  };

  explicit EventLoop(Setup setup);
  /// Requests a stop, which ends the workers' waits should the loop have failed; a connection
  /// that a worker hands back from then on is closed.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Serves until a stop is requested; false when it could not run.
  bool run();

 private:
  using Clock = std::chrono::steady_clock;

  // Brings the epoll set up to date with the listeners and connections, and returns when the
  // round's wait must end, if ever.
  std::optional<Clock::time_point> watch();
  void watch_listeners(bool accepting);
  // Handles what the round's wait found.
  void react(const epoll_event* events, int count);
  void unwatch(Connection& c);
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
  FileDescriptor epoll_;
  std::vector<std::size_t> listeners_;  // indices into setup_.listeners
  bool listening_ = false;              // whether the epoll set takes the listeners' events
  std::vector<std::unique_ptr<Connection>> connections_;
  Clock::time_point accept_resume_{};
  WorkerHandoff handoff_;
};

}  // namespace kavlo::sim
