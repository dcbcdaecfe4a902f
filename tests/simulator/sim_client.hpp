#pragma once

// Clients for kavlo-sim tests: httplib clients aimed at a running simulator, with time limits,
// so that a test never waits long on a device that doesn't answer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/simulator_process.hpp"

namespace kavlo::test {

using Credentials = std::optional<std::pair<std::string, std::string>>;

inline const Credentials admin = std::pair<std::string, std::string>{"admin", "admin"};

/// Scheme, host and port of a device URL: http://127.0.0.1:41234 of
/// http://127.0.0.1:41234/kavlo.json.
inline std::string origin_of(const std::string& url) {
  return url.substr(0, url.find('/', url.find("://") + 3));
}

/// A plain-HTTP client of `origin`, sending `credentials` (none when absent) with every request.
inline httplib::Client http_client(const std::string& origin,
                                   const Credentials& credentials = admin,
                                   std::chrono::seconds read_timeout = std::chrono::seconds(10)) {
  httplib::Client client(origin);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(read_timeout);
  client.set_write_timeout(std::chrono::seconds(5));
  if (credentials) {
    client.set_basic_auth(credentials->first, credentials->second);
  }
  return client;
}

/// A plain-HTTP client of `sim` (of its first device), as above.
inline httplib::Client http_client(const SimulatorProcess& sim,
                                   const Credentials& credentials = admin,
                                   std::chrono::seconds read_timeout = std::chrono::seconds(10)) {
  return http_client(sim.origin(), credentials, read_timeout);
}

/// "Authorization: Basic ..." of admin:admin, with its line end.
inline constexpr std::string_view admin_authorization = "Authorization: Basic YWRtaW46YWRtaW4=\r\n";

/// A plain TCP connection to 127.0.0.1, for what httplib hides: the bytes as they come, and
/// requests that no well-behaved client sends. Every read waits at most `timeout`.
class RawClient {
 public:
  explicit RawClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
      throw std::runtime_error("cannot make a socket");
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timeval limit{static_cast<time_t>(seconds.count()),
                        static_cast<suseconds_t>((timeout - seconds).count() * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect");
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  /// Sends every byte; false when the connection is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void send_get(const std::string& path) {
    ASSERT_TRUE(send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     std::string(admin_authorization) + "Connection: close\r\n\r\n"));
  }

  /// Whether something (or the end of the stream) can be read, waiting up to `wait`.
  bool readable(std::chrono::milliseconds wait) {
    pollfd fds{fd_, POLLIN, 0};
    return ::poll(&fds, 1, static_cast<int>(wait.count())) > 0;
  }

  /// What one read of up to `size` bytes brings: empty at the end of the stream, absent on an
  /// error or time-out.
  std::optional<std::string> receive(std::size_t size = 65536) {
    std::string buffer(size, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  /// Everything up to the end of the stream; absent when a read fails or times out first.
  std::optional<std::string> receive_all() {
    std::string all;
    for (;;) {
      const std::optional<std::string> piece = receive();
      if (!piece) {
        return std::nullopt;
      }
      if (piece->empty()) {
        return all;
      }
      all += *piece;
    }
  }

 private:
  int fd_;
};

/// A reply as read from the wire: status, headers (names as sent) and body.
struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) {
        return value;
      }
    }
    return std::nullopt;
  }
};

/// Splits what a connection received into its replies, each with a Content-Length; fails the
/// test on anything else.
inline std::vector<RawReply> split_replies(std::string_view data) {
  std::vector<RawReply> replies;
  while (!data.empty()) {
    const std::size_t head_end = data.find("\r\n\r\n");
    if (!data.starts_with("HTTP/1.1 ") || head_end == std::string_view::npos) {
      ADD_FAILURE() << "not a reply: " << data.substr(0, 200);
      return replies;
    }
    RawReply reply;
    reply.status = std::stoi(std::string(data.substr(9, 3)));
    std::string_view head = data.substr(0, head_end + 2);
    head.remove_prefix(head.find("\r\n") + 2);
    std::size_t length = 0;
    while (!head.empty()) {
      const std::string_view line = head.substr(0, head.find("\r\n"));
      head.remove_prefix(line.size() + 2);
      const std::size_t colon = line.find(": ");
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      if (line.substr(0, colon) == "Content-Length") {
        length = std::stoul(std::string(line.substr(colon + 2)));
      }
    }
    data.remove_prefix(head_end + 4);
    reply.body = data.substr(0, length);
    data.remove_prefix(std::min(length, data.size()));
    replies.push_back(std::move(reply));
  }
  return replies;
}

/// The reply's body as JSON; fails the test when there is no reply or it is not JSON.
inline nlohmann::json json_body(const httplib::Result& result) {
  if (!result) {
    ADD_FAILURE() << "no reply: " << httplib::to_string(result.error());
    return nullptr;
  }
  const nlohmann::json body = nlohmann::json::parse(result->body, nullptr, false);
  if (body.is_discarded()) {
    ADD_FAILURE() << "reply is not JSON: " << result->body.substr(0, 200);
  }
  return body;
}

/// "State" of every output, in order.
inline std::vector<int> states(const nlohmann::json& status) {
  std::vector<int> result;
  for (const nlohmann::json& output : status.at("Outputs")) {
    result.push_back(output.at("State").get<int>());
  }
  return result;
}

/// "Action" of every output, in order.
inline std::vector<int> actions(const nlohmann::json& status) {
  std::vector<int> result;
  for (const nlohmann::json& output : status.at("Outputs")) {
    result.push_back(output.at("Action").get<int>());
  }
  return result;
}

}  // namespace kavlo::test
