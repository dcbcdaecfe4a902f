#pragma once

// The exporter's HTTP server: /probe, /metrics, / and POST /-/reload. An event-loop front reads
// each request head within bounds of size and time, so that slow or idle clients hold no worker;
// requests then run on a fixed set of worker threads. Probes take a place among at most
// `max_probes`, and a probe that finds none is refused at once (503) rather than queued behind
// devices that hang.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "exporter/options.hpp"

namespace kavlo::exporter {

/// How long a probe may take: the scrape's timeout (from the request's header, else
/// `options.scrape_timeout`) less `options.timeout_offset`, but at least half the timeout.
[[nodiscard]] std::chrono::milliseconds probe_budget(std::optional<std::string_view> header,
                                                     const ExporterOptions& options);

/// Why a load of the configuration file failed, as the exporter tells it: the failure's message,
/// and for a file that can't be read or parsed, the reader's own (the file, and where it broke).
[[nodiscard]] std::string load_failure(const std::exception& failure);

class Server {
 public:
  /// `log` hears one line per failed device (unless quiet) and per refused target; it must
  /// outlive the server.
  Server(ExporterOptions options, config::Configuration configuration, std::ostream& log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  /// Binds the listening socket; the address bound, "ADDR:PORT". Throws std::runtime_error when
  /// it can't bind.
  [[nodiscard]] std::string bind();
  /// Serves until stop(); false when serving failed.
  bool serve();
  /// Ends serve(); callable from any thread.
  void stop();
  /// Reads the configuration file again and puts it in place for the probes that start after;
  /// callable from any thread. When the file can't be loaded, the configuration stays as it was
  /// and the result is the cause, as logged.
  std::optional<std::string> reload();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kavlo::exporter
