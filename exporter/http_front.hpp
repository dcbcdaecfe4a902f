#pragma once

// The exporter's HTTP front: httplib parses requests, routes them and writes the replies, while
// the front owns the connections. One event loop accepts connections and reads each request
// head; only a request whose head has come whole, within its bounds of size and time, goes to
// one of the worker threads. So clients that send slowly, or stay idle between scrapes, hold no
// worker, and a head may neither grow without bound nor take more than its time to come.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

namespace kavlo::exporter {

struct FrontLimits {
  /// From a connection's start, or from the first byte of a further request, until the request
  /// has come whole; after that, an incomplete head gets status 408.
  std::chrono::milliseconds request_timeout{5000};
  /// How long a connection may stay idle between requests.
  std::chrono::milliseconds keep_alive_timeout{2000};
  /// How long a reply may wait for the client to take more of it.
  std::chrono::milliseconds write_timeout{5000};
  std::size_t max_requests_per_connection = 100;
  /// Connections open at once; further clients wait in the kernel's listen queue.
  std::size_t max_connections = 512;
  std::size_t max_head = 64 * 1024;    ///< request line and headers; beyond: status 431
  std::size_t max_header_lines = 100;  ///< beyond: status 431
  /// One header line, its CRLF included, as httplib reads it at most; beyond: status 431.
  std::size_t max_header_line = 8192;
  std::size_t max_body = 64 * 1024;
  std::size_t workers = 8;
  int backlog = 511;  ///< nginx's; the kernel caps it at net.core.somaxconn
};

/// An open POSIX file descriptor, closed on destruction; -1 holds none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

/// `target` in origin form: an absolute-form target ("http://host:port/metrics?x", any case of
/// the scheme) loses its scheme and authority ("/metrics?x"); any other target is kept.
[[nodiscard]] std::string origin_form(const std::string& target);

class HttpFront : public httplib::Server {
 public:
  explicit HttpFront(FrontLimits limits);
  ~HttpFront() override;
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  /// Binds the listening socket to `host` and `port` (0: any free port); the port, or -1.
  [[nodiscard]] int bind_and_listen(const std::string& host, int port);

  /// Serves until request_stop(); false when it could not run.
  bool run();

  /// Makes run() return soon, once the requests being answered have been; callable from any
  /// thread, and more than once.
  void request_stop();

 private:
  class Loop;
  friend class Loop;

  // One request on a connection, from a worker thread; see Loop.
  bool answer(httplib::Stream& stream, bool last, bool& client_closes);

  FrontLimits limits_;
  Descriptor listener_;
  Descriptor stop_event_;  // readable once a stop is requested, for every wait to see
  std::atomic<bool> stop_requested_{false};
};

}  // namespace kavlo::exporter
