#pragma once

// Whole simulated devices behind one HTTP or HTTPS server, built from the options: each device
// with its own state on its own port. Once constructed it is bound to its addresses, so
// connections are accepted (queued) from then on; serve() answers them until stop().

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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
  /// Reads the users files, makes or loads the TLS material, writes --ca-out and binds a
  /// listening socket per device, raising the limit on open files if they need it. Requests
  /// are logged on `log`. Throws SetupError, UsageError for a users file without users, and
  /// StoppedBeforeReady once `stop_at` has passed while the devices are being set up.
  Simulator(const Options& options, std::ostream& log,
            std::optional<std::chrono::steady_clock::time_point> stop_at = std::nullopt);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  /// The first device's URL and port.
  [[nodiscard]] const std::string& url() const { return urls_.front(); }
  [[nodiscard]] int port() const { return ports_.front(); }
  /// Every device's URL and port, in the order of the devices.
  [[nodiscard]] const std::vector<std::string>& urls() const { return urls_; }
  [[nodiscard]] const std::vector<int>& ports() const { return ports_; }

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
  // Device `number` (from 1) of those the options ask for.
  struct Device {
    Device(const Options& options, std::size_t number, Moment start, const UserTable& users,
           RequestRecorder& recorder, const StopSignal& stop, std::size_t max_body);

    DeviceModel model;
    DeviceService service;
  };

  void fail(const std::string& message);
  // The service of the device whose port the exchange's connection came to.
  DeviceService& service(const Exchange* exchange);

  StopSignal stop_;
  UserTable users_;
  RequestRecorder recorder_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::unique_ptr<HttpServer> server_;
  std::vector<int> ports_;
  std::vector<std::string> urls_;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
};

}  // namespace kavlo::sim
