#include "sim/event_loop.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "sim/closing_reply.hpp"
#include "sim/request_head.hpp"

namespace kavlo::sim {

namespace {

constexpr std::size_t accepts_per_round = 64;
constexpr std::size_t reads_per_round = 16;
constexpr std::chrono::milliseconds accept_pause{50};
constexpr std::size_t events_per_wait = 256;

// What an event is about: a connection's events carry its address, the loop's own descriptors
// a number with the top bit set, which no user-space address has.
constexpr std::uint64_t own = std::uint64_t{1} << 63;
constexpr std::uint64_t stop_tag = own | 0;
constexpr std::uint64_t wake_tag = own | 1;
constexpr std::uint64_t first_listener_tag = own | 2;

bool epoll_change(int epoll, int op, int fd, std::uint32_t events, std::uint64_t data) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = data;
  return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

}  // namespace

EventLoop::EventLoop(Setup setup)
    : setup_(std::move(setup)), epoll_(::epoll_create1(EPOLL_CLOEXEC)), handoff_(setup_.workers) {
  for (std::size_t i = setup_.first; i < setup_.listeners.size();
       i += std::max<std::size_t>(setup_.stride, 1)) {
    listeners_.push_back(i);
  }
}

EventLoop::~EventLoop() {
  setup_.request_stop();
  handoff_.stop();
}

bool EventLoop::run() {
  if (!handoff_.usable() || epoll_.get() < 0 ||
      !epoll_change(epoll_.get(), EPOLL_CTL_ADD, setup_.answering.stop_fd, EPOLLIN, stop_tag) ||
      !epoll_change(epoll_.get(), EPOLL_CTL_ADD, handoff_.wake_fd(), EPOLLIN, wake_tag)) {
    return false;
  }
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    if (!epoll_change(epoll_.get(), EPOLL_CTL_ADD, setup_.listeners[listeners_[i]].get(), 0,
                      first_listener_tag + i)) {
      return false;
    }
  }
  std::array<epoll_event, events_per_wait> events{};
  while (!setup_.answering.stop_requested.load()) {
    take_returned();
    const std::optional<Clock::time_point> next = watch();
    const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                   next ? milliseconds_until(*next) : -1);
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    const int count = std::max(ready, 0);
    if (std::any_of(events.begin(), events.begin() + count,
                    [](const epoll_event& e) { return e.data.u64 == stop_tag; })) {
      break;
    }
    react(events.data(), count);
  }
  return true;
}

std::optional<EventLoop::Clock::time_point> EventLoop::watch() {
  const Clock::time_point now = Clock::now();
  const bool paused = now < accept_resume_;
  // At the connection limit, a worker that closes one wakes the loop.
  watch_listeners(handoff_.open() < setup_.max_connections && !paused);
  std::optional<Clock::time_point> next = paused ? std::optional(accept_resume_) : std::nullopt;
  for (const auto& c : connections_) {
    c->ready = false;
    if (!c->watched || c->watched_events != c->events) {
      const int op = c->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
      if (epoll_change(epoll_.get(), op, c->socket.fd(), static_cast<std::uint16_t>(c->events),
                       reinterpret_cast<std::uintptr_t>(c.get()))) {
        c->watched = true;
        c->watched_events = c->events;
      }
    }
    next = next ? std::min(*next, c->deadline) : c->deadline;
  }
  return next;
}

// Listeners are switched on and off only when accepting starts or stops: at the connection
// limit, or out of descriptors.
void EventLoop::watch_listeners(bool accepting) {
  if (accepting == listening_) {
    return;
  }
  listening_ = accepting;
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    (void)epoll_change(epoll_.get(), EPOLL_CTL_MOD, setup_.listeners[listeners_[i]].get(),
                       accepting ? std::uint32_t{EPOLLIN} : 0U, first_listener_tag + i);
  }
}

void EventLoop::react(const epoll_event* events, int count) {
  // Connections first: what is found of them must be marked before any closes.
  std::vector<std::size_t> accepting;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t tag = events[i].data.u64;
    if (tag == wake_tag) {
      handoff_.clear_wake();
    } else if (tag >= first_listener_tag) {
      accepting.push_back(static_cast<std::size_t>(tag - first_listener_tag));
    } else if ((tag & own) == 0) {
      // The tag is the connection's address, as it was registered.
      // NOLINTNEXTLINE(performance-no-int-to-ptr)
      reinterpret_cast<Connection*>(static_cast<std::uintptr_t>(tag))->ready = true;
    }
  }
  // Connections taken in below were not waited for: they come after the others.
  const std::size_t polled = connections_.size();
  if (listening_) {
    std::sort(accepting.begin(), accepting.end());
    for (const std::size_t i : accepting) {
      accept_new(listeners_[i]);
    }
  }
  const Clock::time_point after = Clock::now();
  for (std::size_t i = 0; i < polled; ++i) {
    std::unique_ptr<Connection>& c = connections_[i];
    if (c->ready) {
      c->ready = false;
      progress(c);
    }
    if (c && after >= c->deadline) {
      expire(c);
    }
  }
  std::erase(connections_, nullptr);
}

void EventLoop::unwatch(Connection& c) {
  if (c.watched) {
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.socket.fd(), nullptr);
    c.watched = false;
  }
}

void EventLoop::accept_new(std::size_t listener) {
  for (std::size_t i = 0; i < accepts_per_round; ++i) {
    if (handoff_.open() >= setup_.max_connections) {
      return;
    }
    const int fd =
        ::accept4(setup_.listeners[listener].get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the listen queue keeps the clients until some are free.
        accept_resume_ = Clock::now() + accept_pause;
      }
      return;
    }
    // A reply goes out in several writes (over TLS, after the session tickets): with Nagle's
    // algorithm each later one would wait for the client's delayed acknowledgement, some 40 ms,
    // on every connection the client keeps open.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Connection>(fd, listener);
    c->deadline = Clock::now() + limits().request_timeout;
    if (setup_.tls != nullptr) {
      if (!c->socket.start_tls(*setup_.tls)) {
        continue;
      }
      c->phase = Phase::handshake;
    }
    handoff_.opened();
    connections_.push_back(std::move(c));
    progress(connections_.back());
  }
}

void EventLoop::take_returned() {
  for (std::unique_ptr<Connection>& c : handoff_.take_returned()) {
    connections_.push_back(std::move(c));
    // Bytes may wait already: in the socket, or decrypted inside the TLS session.
    progress(connections_.back());
    if (!connections_.back()) {
      connections_.pop_back();
    }
  }
}

// Moves the connection on as far as it can go without waiting; resets `c` once it is closed or
// handed to a worker.
void EventLoop::progress(std::unique_ptr<Connection>& c) {
  if (c->phase == Phase::lingering) {
    if (c->socket.discard_received()) {
      c->events = POLLIN;
    } else {
      close(c);
    }
    return;
  }
  if (c->phase == Phase::unanswered || c->phase == Phase::dripping) {
    carry_on(c);
    return;
  }
  if (c->phase == Phase::handshake) {
    short wait = 0;
    if (!c->socket.handshake(wait)) {
      if (wait != 0) {
        c->events = wait;
      } else {
        close(c);
      }
      return;
    }
    c->phase = Phase::request;  // the request time goes on from the connection's start
  }
  read_head(c);
}

// Reads what has come of the request head, and hands the connection to a worker once the head
// is whole or too large.
void EventLoop::read_head(std::unique_ptr<Connection>& c) {
  c->events = POLLIN;
  char buffer[read_size];
  while (c->pending().size() < limits().max_head && !c->peer_closed) {
    short wait = 0;
    const std::size_t room = limits().max_head - c->pending().size();
    const ssize_t n = c->socket.receive(buffer, std::min(room, sizeof buffer), wait);
    if (n > 0) {
      if (c->phase == Phase::idle) {
        c->phase = Phase::request;
        c->deadline = Clock::now() + limits().request_timeout;
      }
      c->input.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      c->peer_closed = true;
    } else if (wait != 0) {
      c->events = wait;
      break;
    } else {
      close(c);
      return;
    }
  }
  if (head_size(c->pending()) != std::string_view::npos ||
      c->pending().size() >= limits().max_head) {
    unwatch(*c);
    handoff_.dispatch(std::move(c));
  } else if (c->peer_closed) {
    close(c);  // a request cut short: nobody waits for its reply
  }
}

void EventLoop::expire(std::unique_ptr<Connection>& c) {
  if (c->phase == Phase::unanswered || c->phase == Phase::dripping) {
    carry_on(c);
    return;
  }
  if (c->phase == Phase::request && !c->pending().empty() && setup_.timeout_reply) {
    httplib::Response response;
    setup_.timeout_reply(c->listener, first_line(c->pending()), response);
    const std::string reply = closing_reply(response);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      short wait = 0;
      const ssize_t n = c->socket.send(reply.data() + sent, reply.size() - sent, wait);
      if (n <= 0) {
        break;  // best effort: the socket's buffer takes a small reply at once
      }
      sent += static_cast<std::size_t>(n);
    }
    c->linger(Clock::now());
    return;
  }
  close(c);
}

// A request left unanswered, or a reply dripping: what the client sends is dropped, and its
// leaving ends the exchange; a dripping reply sends what is due.
void EventLoop::carry_on(std::unique_ptr<Connection>& c) {
  const bool gone = c->peer_closed || !still_there(*c);
  if (c->phase == Phase::unanswered) {
    if (gone) {
      close(c);
      return;
    }
    c->events = POLLIN;
    c->deadline = Clock::time_point::max();
    return;
  }
  // A client may shut down only its sending side: the reply goes on until a write fails.
  c->peer_closed = gone;
  drip(c);
}

// Sends what is due of a dripping reply, and starts the close once all of it is sent.
void EventLoop::drip(std::unique_ptr<Connection>& c) {
  const Clock::time_point now = Clock::now();
  if (now >= c->next_byte && c->due < c->output.size()) {
    ++c->due;
    c->next_byte = now + c->interval;
  }
  while (c->sent < c->due) {
    short wait = 0;
    const ssize_t n = c->socket.send(c->output.data() + c->sent, c->due - c->sent, wait);
    if (n > 0) {
      c->sent += static_cast<std::size_t>(n);
      c->send_blocked_until.reset();
      continue;
    }
    if (wait == 0 || (c->send_blocked_until && now >= *c->send_blocked_until)) {
      close(c);  // the client is gone, or has taken nothing for the write timeout
      return;
    }
    if (!c->send_blocked_until) {
      c->send_blocked_until = now + limits().write_timeout;
    }
    c->events = static_cast<short>((c->peer_closed ? 0 : POLLIN) | wait);
    c->deadline = std::min(c->next_byte, *c->send_blocked_until);
    return;
  }
  if (c->sent == c->output.size()) {
    c->output = std::string();
    c->linger(now);
    return;
  }
  c->events = c->peer_closed ? 0 : POLLIN;
  c->deadline = c->next_byte;
}

// Reads and drops what the client has sent; false once it has closed its side, or the
// connection has failed.
bool EventLoop::still_there(Connection& c) {
  char buffer[read_size];
  for (std::size_t i = 0; i < reads_per_round; ++i) {
    short wait = 0;
    const ssize_t n = c.socket.receive(buffer, sizeof buffer, wait);
    if (n <= 0) {
      return n < 0 && wait != 0;
    }
  }
  return true;
}

void EventLoop::close(std::unique_ptr<Connection>& c) {
  unwatch(*c);
  c.reset();
  handoff_.closed();
}

}  // namespace kavlo::sim
