#include "sim/httplib_stream.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kavlo::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Room for the chunk lines of a chunked body, beyond the body itself.
constexpr std::size_t chunk_overhead = 64 * 1024;
// How often a write that waits for a slow reader is tried again; see ConnectionStream::write.
constexpr std::chrono::milliseconds write_retry{100};

void endpoint(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) {
    return;
  }
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

}  // namespace

ConnectionStream::ConnectionStream(Connection& c, Exchange& exchange, int stop_fd,
                                   const ServerLimits& limits, std::size_t head, bool head_whole)
    : c_(c),
      exchange_(exchange),
      stop_fd_(stop_fd),
      write_timeout_(limits.write_timeout),
      budget_(head_whole ? head + limits.max_body + chunk_overhead : head),
      head_whole_(head_whole) {}

bool ConnectionStream::is_readable() const {
  return !c_.pending().empty() || wait_for(c_.socket.fd(), POLLIN, stop_fd_, c_.deadline);
}

// The waiting is write()'s, which knows whether the client takes anything.
bool ConnectionStream::is_writable() const {
  return !c_.socket.tls_broken() &&
         wait_until(c_.socket.fd(), 0, stop_fd_, Clock::now()) != Waited::stopped;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (given_ >= budget_) {
    if (!head_whole_) {
      return 0;  // what is beyond a head too large is never read
    }
    exchange_.body_too_large = true;
    return -1;
  }
  if (c_.pending().empty()) {
    if (!head_whole_) {
      return 0;
    }
    const ssize_t got = fill();
    if (got <= 0) {
      return got;
    }
  }
  const std::size_t n = std::min({size, c_.pending().size(), budget_ - given_});
  std::memcpy(ptr, c_.pending().data(), n);
  c_.taken += n;
  given_ += n;
  return static_cast<ssize_t>(n);
}

// Each call follows one that made progress: the client has the write timeout to take some of
// the reply, however long the whole reply takes.
ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (exchange_.delivery != Delivery::at_once) {
    // The loop sends it (or nothing) once the handler is done.
    if (exchange_.delivery == Delivery::drip) {
      c_.output.append(ptr, size);
    }
    return static_cast<ssize_t>(size);
  }
  const Clock::time_point deadline = Clock::now() + write_timeout_;
  for (;;) {
    short wait = 0;
    const ssize_t n = c_.socket.send(ptr, size, wait);
    if (n > 0 || size == 0) {
      return n;
    }
    const Clock::time_point now = Clock::now();
    if (wait == 0 || now >= deadline) {
      return -1;
    }
    // The kernel reports a socket writable only once a third of its buffer is free, which a
    // slow reader may take longer to free than the timeout: so the write is also tried again
    // now and then, and goes on with whatever room the client has made.
    if (wait_until(c_.socket.fd(), wait, stop_fd_, std::min(deadline, now + write_retry)) ==
        Waited::stopped) {
      return -1;
    }
  }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  endpoint(c_.socket.fd(), true, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  endpoint(c_.socket.fd(), false, ip, port);
}

socket_t ConnectionStream::socket() const {
  return c_.socket.fd();
}

// Reads more from the socket, until the request's deadline.
ssize_t ConnectionStream::fill() {
  if (c_.taken > read_size) {
    c_.compact();
  }
  char buffer[read_size];
  for (;;) {
    short wait = 0;
    const ssize_t n = c_.socket.receive(buffer, sizeof buffer, wait);
    if (n > 0) {
      c_.input.append(buffer, static_cast<std::size_t>(n));
      return n;
    }
    if (n == 0) {
      c_.peer_closed = true;
      return 0;
    }
    if (wait == 0 || !wait_for(c_.socket.fd(), wait, stop_fd_, c_.deadline)) {
      return -1;
    }
  }
}

}  // namespace kavlo::sim
