#pragma once

// kavlo-exporter's command line.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cmdline/usage_error.hpp"

namespace kavlo::exporter {

/// A command line that doesn't fit; exit status 2.
using UsageError = cmdline::UsageError;

inline constexpr int default_port = 9750;

struct ExporterOptions {
  std::string listen_host = "127.0.0.1";  ///< --listen ADDR:PORT
  int listen_port = default_port;
  std::optional<std::string> config{};  ///< --config FILE, else KAVLO_CONFIG
  bool allow_url_targets = false;       ///< --allow-url-targets
  std::size_t max_probes = 16;          ///< --max-probes N: probes under way at once
  /// --timeout-offset SECONDS: how long before the scrape's timeout a probe answers.
  std::chrono::milliseconds timeout_offset{500};
  /// --scrape-timeout SECONDS: the scrape timeout when a request names none.
  std::chrono::milliseconds scrape_timeout{10'000};
  std::optional<std::string> address_file{};              ///< --address-file FILE
  std::optional<std::chrono::milliseconds> stop_after{};  ///< --stop-after SECONDS
  bool quiet = false;  ///< --quiet: no log line per failed device
  bool help = false;
  bool version = false;
};

/// The options of `args` (without the program name). Throws UsageError.
[[nodiscard]] ExporterOptions parse_options(const std::vector<std::string>& args);

/// The text of --help, wrapped for a terminal `width` columns wide.
[[nodiscard]] std::string usage_text(std::size_t width);

/// The seconds of `text` as a duration: a number greater than 0, at most a day. Throws
/// UsageError naming `option`.
[[nodiscard]] std::chrono::milliseconds parse_seconds(const std::string& option,
                                                      const std::string& text);

}  // namespace kavlo::exporter
