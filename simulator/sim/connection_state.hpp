#pragma once

// What the HTTP server holds of one client's connection. The event loop owns it while it waits
// for the client, a worker while it answers requests on it; it passes between them whole.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sim/socket_io.hpp"

namespace kavlo::sim {

enum class Phase {
  handshake,   // TLS handshake, within the request time from the start
  request,     // (waiting for) a request, within the request time
  idle,        // between requests, within the keep-alive time
  unanswered,  // a request never to be answered, until the client goes
  dripping,    // a reply sent slowly by the loop
  lingering,   // closing: the client's further bytes are dropped
};

struct Connection {
  using Clock = std::chrono::steady_clock;

  // How long a connection that the server closes may go on sending: what it sent is read and
  // dropped meanwhile, so that the close doesn't turn into a reset that destroys the reply.
  static constexpr std::chrono::milliseconds linger_time{1000};

  Connection(int fd, std::size_t from) : socket(fd), listener(from) {}

  StreamSocket socket;
  std::size_t listener;
  Phase phase = Phase::request;
  Clock::time_point deadline;
  short events = POLLIN;
  // The event loop's own: what its epoll set holds for the socket, and whether the last wait
  // found it ready.
  bool watched = false;
  short watched_events = 0;
  bool ready = false;
  bool peer_closed = false;
  std::string input;  // received, not yet taken from `taken` on
  std::size_t taken = 0;
  std::size_t served = 0;

  // A reply that the loop sends (Phase::dripping): `output` from `sent` on, as far as `due`,
  // which moves on by a byte at each `next_byte`, one `interval` after the one before.
  std::string output;
  std::size_t sent = 0;
  std::size_t due = 0;
  Clock::duration interval{};
  Clock::time_point next_byte;
  std::optional<Clock::time_point> send_blocked_until;  // while the client takes nothing

  [[nodiscard]] std::string_view pending() const { return std::string_view(input).substr(taken); }
  void compact() {
    input.erase(0, taken);
    taken = 0;
  }

  // Starts the close: the server sends no more, and drops what the client sends until the
  // client closes its side or linger_time from `now` has passed.
  void linger(Clock::time_point now) {
    socket.shut_down_sending();
    phase = Phase::lingering;
    events = POLLIN;
    deadline = now + linger_time;
  }
};

}  // namespace kavlo::sim
