/*
 * Carries out the faults on a request's connection. leave_unanswered and drip_reply only mark the
 * Exchange that current_exchange() returns for the calling thread, and the server's event loop
 * then treats the connection as that mark says. drop_connection instead finds the socket and shuts
 * it down. Under TLS it takes the socket from the SSL session. For plain HTTP it searches
 * /proc/self/fd for the descriptor whose numeric local and remote address and port match the
 * request's.
 */
#include "sim/connection.hpp"

#include <httplib.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "sim/exchange.hpp"

namespace kavlo::sim {

namespace {

struct Endpoint {
  std::string address;
  int port = -1;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Numeric address and port, in the same form as the HTTP server reports them.
std::optional<Endpoint> endpoint_of(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  // On failure, or when the service text is not a number, the endpoint is absent. An absent
  // endpoint never equals a wanted one.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::nullopt;
  }
  Endpoint endpoint{host, -1};
  const std::string_view text(service);
  if (std::from_chars(text.data(), text.data() + text.size(), endpoint.port).ec != std::errc{}) {
    return std::nullopt;
  }
  return endpoint;
}

bool is_connection(int fd, const Endpoint& local, const Endpoint& remote) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      endpoint_of(address, length) != local) {
    return false;
  }
  // getsockname may have shrunk `length`, so it is reset before getpeername reuses the buffer.
  length = sizeof address;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         endpoint_of(address, length) == remote;
}

// The server keeps the socket to itself; it is found among the process's descriptors by its
// two ends, which no other socket shares.
std::optional<int> find_socket(const httplib::Request& request) {
  if (request.ssl != nullptr) {
    const int fd = SSL_get_fd(request.ssl);
    return fd >= 0 ? std::optional<int>(fd) : std::nullopt;
  }
  const Endpoint local{request.local_addr, request.local_port};
  const Endpoint remote{request.remote_addr, request.remote_port};
  std::error_code error;
  // An error opening the directory is left in `error` and yields an end iterator, so the result is
  // no match. Entries whose names aren't numbers are also passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc{} &&
        is_connection(fd, local, remote)) {
      return fd;
    }
  }
  return std::nullopt;
}

}  // namespace

bool leave_unanswered() {
  Exchange* exchange = current_exchange();
  // A null result means the calling thread is not answering a request.
  if (exchange == nullptr) {
    return false;
  }
  exchange->delivery = Delivery::never;
  return true;
}

bool drip_reply(std::chrono::duration<double> interval) {
  Exchange* exchange = current_exchange();
  if (exchange == nullptr) {
    return false;
  }
  exchange->delivery = Delivery::drip;
  exchange->drip_interval = std::chrono::duration_cast<std::chrono::nanoseconds>(interval);
  // A dripped reply also marks its exchange to close, so the connection ends after the reply.
  exchange->close = true;
  return true;
}

bool drop_connection(const httplib::Request& request) {
  const std::optional<int> fd = find_socket(request);
  // Only the shutdown is done here; the descriptor stays open for the server to close.
  return fd && ::shutdown(*fd, SHUT_RDWR) == 0;
}

}  // namespace kavlo::sim
