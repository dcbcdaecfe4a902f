/*
 * Implements the scripted test server: the constructor binds a listener on a free loopback port
 * and starts a thread whose serve loop accepts one connection at a time. For TLS it runs the
 * handshake, then wraps the socket in a RawConnection for the script. Each connection wait polls
 * in short slices and checks the server's stopping flag, so the destructor's join is not held up
 * by a script that waits. read_request stores request bytes under the mutex, and the test thread
 * reads them through requests().
 */
#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <system_error>

namespace kavlo::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits are cut into 20 ms polls so that a stop is noticed within about that long.
constexpr milliseconds poll_slice{20};
// Limits a whole read_request, and each single wait in receive.
constexpr milliseconds request_wait{5000};

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The Content-Length of a request head, 0 when it has none.
std::size_t content_length(std::string head) {
  std::transform(head.begin(), head.end(), head.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  const std::string name = "\r\ncontent-length:";
  const std::size_t at = head.find(name);
  if (at == std::string::npos) {
    return 0;
  }
  // strtoull skips leading blanks and gives 0 for a missing or non-numeric value, e.g.
  // "\r\ncontent-length: 12\r\n" yields 12.
  return static_cast<std::size_t>(std::strtoull(head.c_str() + at + name.size(), nullptr, 10));
}

sockaddr_in loopback_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1) {
    throw_errno("inet_pton");
  }
  return address;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The old descriptor moves into `old`, which closes it when the scope ends.
    UniqueFd old(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool RawConnection::resumed_tls_session() const {
  // A plain connection has no tls_ and so reports false.
  return tls_ && SSL_session_reused(tls_.get()) == 1;
}

RawConnection::RawConnection(RawServer& server, UniqueFd fd, SslPtr tls)
    : server_(server), fd_(std::move(fd)), tls_(std::move(tls)) {}

RawConnection::~RawConnection() {
  // Half-close, then take whatever the client still sends: closing with unread bytes would
  // reset the connection and could destroy a reply still in flight.
  ::shutdown(fd_.get(), SHUT_WR);
  std::array<char, 4096> sink{};
  // The drain lasts at most one second overall and stops early once the server is stopping, so
  // teardown cannot stall the serve loop.
  const Clock::time_point until = Clock::now() + milliseconds(1000);
  while (Clock::now() < until && wait_ready(POLLIN, milliseconds(1000))) {
    if (::recv(fd_.get(), sink.data(), sink.size(), 0) <= 0) {
      break;
    }
  }
}

bool RawConnection::wait_ready(short events, milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (!server_.stopping() && Clock::now() < until) {
    pollfd entry{fd_.get(), events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(poll_slice.count()));
    if (ready > 0) {
      return true;  // includes hang-up and errors, which the next call reports
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

long RawConnection::receive(char* buffer, std::size_t size) {
  if (tls_) {
    // Bytes OpenSSL has already decrypted are invisible to poll, so without the SSL_pending check
    // a ready request could wait out request_wait. A timeout returns 0, just like a peer close.
    if (SSL_pending(tls_.get()) == 0 && !wait_ready(POLLIN, request_wait)) {
      return 0;
    }
    return SSL_read(tls_.get(), buffer, static_cast<int>(size));
  }
  if (!wait_ready(POLLIN, request_wait)) {
    return 0;
  }
  return ::recv(fd_.get(), buffer, size, 0);
}

std::string RawConnection::read_request() {
  std::string data;
  std::size_t needed = std::string::npos;
  std::array<char, 4096> buffer{};
  const Clock::time_point until = Clock::now() + request_wait;
  while (Clock::now() < until) {
    if (needed == std::string::npos) {
      if (const std::size_t head_end = data.find("\r\n\r\n"); head_end != std::string::npos) {
        // The head ends at the blank line, and the body needs Content-Length more bytes. E.g.
        // CRLFCRLF at index 40 with Content-Length 12 gives needed = 56. Bytes past that are kept
        // as received.
        needed = head_end + 4 + content_length(data.substr(0, head_end + 2));
      }
    }
    if (needed != std::string::npos && data.size() >= needed) {
      break;
    }
    const long received = receive(buffer.data(), buffer.size());
    if (received <= 0) {
      break;
    }
    data.append(buffer.data(), static_cast<std::size_t>(received));
  }
  // Recorded even when the loop ended early, so a partial request is still visible to the test.
  server_.record(data);
  return data;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may write only part of the bytes, so each round waits for writability again.
    if (!wait_ready(POLLOUT, milliseconds(10000))) {
      return false;
    }
    long sent = 0;
    if (tls_) {
      sent = SSL_write(tls_.get(), bytes.data(), static_cast<int>(bytes.size()));
    } else {
      // MSG_NOSIGNAL turns a write to a gone peer into an error instead of SIGPIPE. TLS writes
      // rely on the mask set in serve.
      sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawConnection::pause(milliseconds duration) {
  const Clock::time_point until = Clock::now() + duration;
  while (!server_.stopping() && Clock::now() < until) {
    // The min keeps a duration shorter than a slice from oversleeping.
    std::this_thread::sleep_for(std::min(poll_slice, duration));
  }
  return !server_.stopping();
}

void RawConnection::hang() {
  // Reads and drops anything until the client gives up and closes.
  std::array<char, 4096> sink{};
  // Each wait gets a fresh ten seconds, so a client that keeps sending keeps the hang going.
  while (wait_ready(POLLIN, milliseconds(10000))) {
    if (::recv(fd_.get(), sink.data(), sink.size(), 0) <= 0) {
      return;
    }
  }
}

RawServer::RawServer(RawScript script, std::optional<CertificateFiles> tls)
    : script_(std::move(script)) {
  if (tls) {
    // A non-null tls_context_ is what later marks the server as TLS in url and serve.
    tls_context_ = owned<SslContextPtr>(SSL_CTX_new(TLS_server_method()), "SSL_CTX_new");
    check(SSL_CTX_use_certificate_chain_file(tls_context_.get(), tls->certificate.c_str()),
          "SSL_CTX_use_certificate_chain_file");
    check(SSL_CTX_use_PrivateKey_file(tls_context_.get(), tls->key.c_str(), SSL_FILETYPE_PEM),
          "SSL_CTX_use_PrivateKey_file");
  }
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener_.get() < 0) {
    throw_errno("socket");
  }
  sockaddr_in address = loopback_address();
  // The zeroed port from loopback_address lets the kernel choose a free port, which getsockname
  // then reads back.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw_errno("bind");
  }
  if (::listen(listener_.get(), 16) != 0) {
    throw_errno("listen");
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw_errno("getsockname");
  }
  port_ = ntohs(address.sin_port);
  // Started last, once every member serve uses is set.
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  // Set before the join so that serve's loop and any connection wait return.
  stopping_ = true;
  thread_.join();
}

std::string RawServer::url(std::string_view target) const {
  return std::string(tls_context_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(target);
}

std::vector<std::string> RawServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::record(std::string request) {
  const std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

void RawServer::serve() {
  // Writes to a TLS client that has gone raise SIGPIPE; blocked here, they fail with EPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  while (!stopping_) {
    pollfd entry{listener_.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(poll_slice.count())) <= 0) {
      continue;
    }
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.get() < 0) {
      continue;
    }
    // Counted before the handshake, so failed TLS handshakes count too.
    ++connections_;
    SslPtr tls;
    if (tls_context_) {
      // Socket timeouts of two seconds keep a peer that stalls mid-handshake from blocking the
      // serve thread in SSL_accept.
      const timeval limit{2, 0};
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      tls.reset(SSL_new(tls_context_.get()));
      if (!tls || SSL_set_fd(tls.get(), fd.get()) != 1 || SSL_accept(tls.get()) != 1) {
        // Empties this thread's OpenSSL error queue so a later throw_openssl_error cannot report
        // this stale failure.
        ERR_clear_error();
        continue;  // e.g. the client rejected the certificate
      }
    }
    try {
      // The connection is destroyed at the end of this block, draining and closing before the next
      // accept.
      RawConnection connection(*this, std::move(fd), std::move(tls));
      script_(connection);
    } catch (...) {
      // A script failure ends only its connection; the test sees the client's result.
    }
  }
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_.get() < 0) {
    throw_errno("socket");
  }
  sockaddr_in address = loopback_address();
  // Bound but never listening, so connects are refused while the port stays taken.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw_errno("bind");
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw_errno("getsockname");
  }
  port_ = ntohs(address.sin_port);
}

std::string http_reply(int status, std::string_view reason, std::string_view body,
                       std::string_view extra_headers) {
  // Each extra header must end with its own CRLF, since only one CRLF follows them to end the
  // head. E.g. (200, "OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

}  // namespace kavlo::test
