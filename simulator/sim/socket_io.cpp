/*
 * Reads and writes a connection's socket, plain or through TLS, without blocking: each
 * StreamSocket call sets `wait` to the poll events needed before a retry, or 0 when the connection
 * can't go on. wait_until polls for those events together with a stop descriptor and a deadline.
 * start_tls must run before handshake and before any TLS transfer, and tls_broken_ records a dead
 * session so shut_down_sending skips close_notify.
 */
#include "sim/socket_io.hpp"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace kavlo::sim {

namespace {

using Clock = std::chrono::steady_clock;

// The poll events that a TLS operation which failed with `error` waits for; 0 when it can't
// go on.
short tls_wait(int error) {
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return POLLIN;
    case SSL_ERROR_WANT_WRITE:
      return POLLOUT;
    default:
      return 0;
  }
}

}  // namespace

bool StreamSocket::start_tls(SSL_CTX& context) {
  ssl_.reset(SSL_new(&context));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) {
    return false;
  }
  SSL_set_accept_state(ssl_.get());
  // Partial writes let SSL_write return after part of the data; the moving buffer lets a retry
  // pass the remaining bytes from a different address.
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return true;
}

bool StreamSocket::handshake(short& wait) {
  // Clearing the error queue first makes SSL_get_error reflect only this call.
  ERR_clear_error();
  const int result = SSL_accept(ssl_.get());
  if (result == 1) {
    return true;
  }
  wait = tls_wait(SSL_get_error(ssl_.get(), result));
  if (wait == 0) {
    tls_broken_ = true;
  }
  return false;
}

ssize_t StreamSocket::receive(char* buffer, std::size_t size, short& wait) {
  return transfer<true>(buffer, size, wait);
}

ssize_t StreamSocket::send(const char* data, std::size_t size, short& wait) {
  return transfer<false>(data, size, wait);
}

// Reads and writes differ only in the call made and in what a failed TLS session means.
template <bool Reading, class Byte>
ssize_t StreamSocket::transfer(Byte* data, std::size_t size, short& wait) {
  wait = 0;
  if (ssl_) {
    ERR_clear_error();
    // SSL_read and SSL_write take an int count, so larger sizes are cut to INT_MAX.
    const int most = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    int n = 0;
    if constexpr (Reading) {
      n = SSL_read(ssl_.get(), data, most);
    } else {
      n = SSL_write(ssl_.get(), data, most);
    }
    if (n > 0) {
      return n;
    }
    const int error = SSL_get_error(ssl_.get(), n);
    wait = tls_wait(error);
    if (wait != 0) {
      return -1;
    }
    // A clean close_notify from the client reads as end of stream, like a plain recv of 0.
    if (Reading && error == SSL_ERROR_ZERO_RETURN) {
      return 0;
    }
    // For a read, also a client that leaves without close_notify: the end of its stream all
    // the same.
    tls_broken_ = true;
    // A write that fails this way returns -1 with `wait` 0, which means give up.
    return Reading ? 0 : -1;
  }
  for (;;) {
    ssize_t n = 0;
    if constexpr (Reading) {
      n = ::recv(fd_.get(), data, size, 0);
    } else {
      // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
      n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    }
    if (n >= 0) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    // Other errors leave `wait` at 0, so the caller drops the connection.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait = Reading ? POLLIN : POLLOUT;
    }
    return -1;
  }
}

void StreamSocket::shut_down_sending() {
  if (ssl_ && !tls_broken_) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_.get());  // close_notify, best effort
  }
  ::shutdown(fd_.get(), SHUT_WR);
}

// True only when it has read all that had come and would now block; end of stream or an error
// gives false.
bool StreamSocket::discard_received() {
  char buffer[read_size];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

int milliseconds_until(Clock::time_point deadline) {
  // Rounding up turns 0.3 ms left into 1 ms rather than a zero-timeout poll; a past deadline gives
  // 0 and a far one INT_MAX.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

Waited wait_until(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, milliseconds_until(deadline));
    // A retry after EINTR recomputes the time left from the same deadline.
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // A stop wins even when the socket is ready at the same time.
    if (ready > 0 && fds[1].revents != 0) {
      return Waited::stopped;
    }
    return ready > 0 && fds[0].revents != 0 ? Waited::ready : Waited::timed_out;
  }
}

bool wait_for(int fd, short events, int stop_fd, Clock::time_point deadline) {
  return wait_until(fd, events, stop_fd, deadline) == Waited::ready;
}

}  // namespace kavlo::sim
