#pragma once

// A TCP server on 127.0.0.1 that plays a script on each connection, byte by byte, for the faults a
// real HTTP server library would never produce: silence, dripping, oversized or broken replies,
// TLS peers that close without close_notify. Connections are served one after the other on the
// server's own thread; the destructor stops it, and every wait in a script ends by itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/openssl_handles.hpp"
#include "support/test_certificates.hpp"

namespace kavlo::test {

/// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

class RawServer;

/// One accepted connection, as a script sees it.
class RawConnection {
 public:
  RawConnection(RawServer& server, UniqueFd fd, SslPtr tls);
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  /// Ends the connection with a plain TCP close: no TLS close_notify.
  ~RawConnection();

  /// Reads one request, its head and a body of its Content-Length, and records its exact bytes
  /// with the server. Returns them; returns what came (possibly nothing) when the peer leaves or
  /// sends no more within a few seconds.
  std::string read_request();
  /// Sends every byte; false once the peer is gone or the server is stopping.
  bool send(std::string_view bytes);
  /// Waits; false when the server is stopping, so that the script ends.
  bool pause(std::chrono::milliseconds duration);
  /// Waits until the server stops, at most ten seconds: a device that never answers.
  void hang();
  /// Whether the client resumed an earlier TLS session (a short handshake); false over plain TCP.
  [[nodiscard]] bool resumed_tls_session() const;

 private:
  // Waits until the socket is ready for `events`; false on stop or after `limit`.
  bool wait_ready(short events, std::chrono::milliseconds limit);
  long receive(char* buffer, std::size_t size);

  RawServer& server_;
  UniqueFd fd_;
  SslPtr tls_;
};

/// The script played on each connection.
using RawScript = std::function<void(RawConnection&)>;

class RawServer {
 public:
  /// Listens on 127.0.0.1 on a free port, plain TCP, or TLS with `tls` when given.
  explicit RawServer(RawScript script, std::optional<CertificateFiles> tls = std::nullopt);
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  ~RawServer();

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  /// This server's URL with `target` ("/kavlo.json" unless given).
  [[nodiscard]] std::string url(std::string_view target = "/kavlo.json") const;
  /// The connections accepted so far (TLS ones whether or not the handshake succeeded).
  [[nodiscard]] int connections() const noexcept { return connections_.load(); }
  /// The requests read so far, byte for byte.
  [[nodiscard]] std::vector<std::string> requests() const;
  [[nodiscard]] bool stopping() const noexcept { return stopping_.load(); }

 private:
  friend class RawConnection;
  void serve();
  void record(std::string request);

  RawScript script_;
  SslContextPtr tls_context_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

/// A port on 127.0.0.1 held by a socket that doesn't listen, so that connecting is refused and
/// no other program can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

/// A complete reply with a Content-Length header.
[[nodiscard]] std::string http_reply(int status, std::string_view reason, std::string_view body,
                                     std::string_view extra_headers = {});

}  // namespace kavlo::test
