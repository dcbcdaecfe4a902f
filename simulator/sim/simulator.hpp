#pragma once

// A whole simulated device behind an HTTP or HTTPS server, built from the options. Once
// constructed it is bound to its address, so connections are accepted (queued) from then on;
// serve() answers them until stop().

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "sim/device_model.hpp"
#include "sim/handlers.hpp"
#include "sim/options.hpp"
#include "sim/request_log.hpp"
#include "sim/stop_signal.hpp"
#include "sim/tls.hpp"
#include "sim/users.hpp"

namespace httplib {
class Server;
}

namespace kavlo::sim {

/// The device URL for a host, port and path: IPv6 addresses in brackets.
[[nodiscard]] std::string device_url(bool tls, const std::string& host, int port,
                                     const std::string& path);

class Simulator {
 public:
  /// Reads the users files, makes or loads the TLS material, writes --ca-out and binds the
  /// listening socket. Requests are logged on `log`. Throws SetupError.
  Simulator(const Options& options, std::ostream& log);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] int port() const { return port_; }

  /// Answers requests until stop() is called; false when the server could not run.
  bool serve();

  /// Whether serve() is accepting connections; stop() takes effect only from then on.
  [[nodiscard]] bool serving() const;

  /// Makes serve() return soon, ending hanging and dripping replies; callable from any thread
  /// and more than once.
  void stop();

 private:
  StopSignal stop_;
  DeviceModel model_;
  UserTable users_;
  RequestRecorder recorder_;
  DeviceService service_;
  std::optional<ServerCredentials> credentials_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::string url_;
};

}  // namespace kavlo::sim
