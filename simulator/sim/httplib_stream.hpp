#pragma once

// The stream that httplib reads a request from and writes its reply to.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "sim/connection_state.hpp"
#include "sim/exchange.hpp"
#include "sim/server_limits.hpp"

namespace kavlo::sim {

/// A connection as httplib reads and writes it, for one request: first the bytes the event loop
/// has read, then the socket, with every wait bounded in time and ended by a stop (`stop_fd`
/// readable). httplib may read the `head` bytes of the request head and, when the head came
/// whole, a body within ServerLimits::max_body. A reply that the exchange wants sent slowly is
/// kept in the connection's output, for the event loop to send.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, Exchange& exchange, int stop_fd, const ServerLimits& limits,
                   std::size_t head, bool head_whole);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override;

 private:
  ssize_t fill();

  Connection& c_;
  Exchange& exchange_;
  int stop_fd_;
  std::chrono::milliseconds write_timeout_;
  std::size_t budget_;  // bytes httplib may take for this request
  std::size_t given_ = 0;
  bool head_whole_;
};

}  // namespace kavlo::sim
