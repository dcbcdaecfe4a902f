#pragma once

// A whole simulated device behind an HTTP or HTTPS server, built from the options. Once
// constructed it is bound to its address, so connections are accepted (queued) from then on;
// serve() answers them until stop().

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "sim/device_model.hpp"
#include "sim/handlers.hpp"
#include "sim/http_server.hpp"
#include "sim/options.hpp"
#include "sim/request_log.hpp"
#include "sim/stop_signal.hpp"
#include "sim/users.hpp"

namespace kavlo::sim {

/// The device URL for a host, port and path: IPv6 addresses in brackets.
[[nodiscard]] std::string device_url(bool tls, const std::string& host, int port,
                                     const std::string& path);

class Simulator {
 public:
  /// Reads the users files, makes or loads the TLS material, writes --ca-out and binds the
  /// listening socket. Requests are logged on `log`. Throws SetupError, and UsageError for a
  /// users file without users.
  Simulator(const Options& options, std::ostream& log);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] int port() const { return port_; }

  /// Answers requests until stop() is called; false when the server could not run or a
  /// failure stopped it (see failure()).
  bool serve();

  /// Why the simulator stopped by itself: a journal that can't be written.
  [[nodiscard]] std::optional<std::string> failure() const;

  /// Whether serve() is accepting connections; stop() takes effect only from then on.
  [[nodiscard]] bool serving() const;

  /// Makes serve() return soon, ending hanging and dripping replies; callable from any thread
  /// and more than once.
  void stop();

 private:
  void fail(const std::string& message);

  StopSignal stop_;
  DeviceModel model_;
  UserTable users_;
  RequestRecorder recorder_;
  DeviceService service_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::string url_;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
};

}  // namespace kavlo::sim
