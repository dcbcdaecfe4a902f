#pragma once

// Non-blocking I/O on a client's connection: a socket, maybe with a TLS session over it, whose
// every read and write is a single try that says what to wait for when it can't go on; and the
// bounded waits for a socket to be ready, which a stop ends early.

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "sim/files.hpp"
#include "sim/tls.hpp"

namespace kavlo::sim {

/// The most that one read takes in.
inline constexpr std::size_t read_size = 16 * 1024;

/// A connected non-blocking socket, plain or with a TLS session of the server's side over it.
class StreamSocket {
 public:
  explicit StreamSocket(int fd) : fd_(fd) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  /// The TLS session; nullptr on a plain socket.
  [[nodiscard]] SSL* ssl() const { return ssl_.get(); }
  /// The TLS session has failed: no close_notify may be sent.
  [[nodiscard]] bool tls_broken() const { return tls_broken_; }

  /// Puts a TLS session of `context` over the socket, to be accepted by handshake(); false
  /// when OpenSSL can't make it.
  bool start_tls(SSL_CTX& context);

  /// Moves the TLS handshake on: true once it is done, else false with `wait` set to the poll
  /// events to wait for (0 when it failed).
  bool handshake(short& wait);

  /// One read: the bytes read, 0 at the end of the stream, or -1 with `wait` set to the poll
  /// events to wait for (0 on a failure). A TLS session that fails ends the stream too.
  ssize_t receive(char* buffer, std::size_t size, short& wait);

  /// One write; as receive(), but a failed TLS session is a failure.
  ssize_t send(const char* data, std::size_t size, short& wait);

  /// Ends the sending side: close_notify first (best effort) unless the TLS session is broken.
  void shut_down_sending();

  /// Reads and drops what has come on the socket, beneath any TLS session: false once the
  /// client has closed its side or the socket has failed, true when nothing more is there now.
  bool discard_received();

 private:
  template <bool Reading, class Byte>
  ssize_t transfer(Byte* data, std::size_t size, short& wait);

  FileDescriptor fd_;
  std::unique_ptr<SSL, OpenSslDeleter<&SSL_free>> ssl_;
  bool tls_broken_ = false;
};

enum class Waited { ready, timed_out, stopped };

/// Milliseconds from now until `deadline`, for poll() and epoll_wait(): none once it has passed.
[[nodiscard]] int milliseconds_until(std::chrono::steady_clock::time_point deadline);

/// Waits until `fd` is ready for `events`, until `deadline` or until `stop_fd` is readable.
Waited wait_until(int fd, short events, int stop_fd,
                  std::chrono::steady_clock::time_point deadline);

/// As wait_until(): true when `fd` is ready.
bool wait_for(int fd, short events, int stop_fd, std::chrono::steady_clock::time_point deadline);

}  // namespace kavlo::sim
