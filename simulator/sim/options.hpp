#pragma once

// kavlo-sim's command line: the options record, its parser, and the help and version texts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/faults.hpp"
#include "sim/users.hpp"

namespace kavlo::sim {

inline constexpr std::uint16_t default_http_port = 8080;
inline constexpr std::uint16_t default_https_port = 8443;
inline constexpr int max_outputs = 1000;
inline constexpr std::size_t max_devices = 10000;

/// Devices `first` to `last` (from 1, both included).
struct DeviceRange {
  std::size_t first = 1;
  std::size_t last = 1;

  bool operator==(const DeviceRange&) const = default;
};

struct Options {
  // Listening
  std::string listen = "127.0.0.1";
  std::optional<std::uint16_t> port;  ///< absent: default_http_port, or default_https_port
  std::string path = "/kavlo.json";
  std::optional<std::filesystem::path> url_file;
  std::optional<std::chrono::duration<double>> stop_after;
  std::chrono::duration<double> send_timeout{5.0};  ///< for a client that takes none of a reply

  // Device
  std::size_t devices = 1;  ///< each on its own port: listen_port() on, or each a free one
  int outputs = 8;
  std::string name = "kavlo-sim";
  std::string serial = "KS-0000001";
  std::chrono::duration<double> pulse_delay{1.0};
  std::set<int> stuck_outputs;  ///< output IDs that ignore every action, on every device

  // Users
  std::vector<User> users;                         ///< from --user, in order
  std::vector<std::filesystem::path> users_files;  ///< read at start, after --user

  // Logging
  bool quiet = false;
  std::optional<std::filesystem::path> journal;

  // HTTPS
  bool tls = false;
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
  std::optional<std::filesystem::path> ca_out;

  std::optional<Fault> fault;
  std::vector<DeviceRange> fault_devices;  ///< the devices that get the fault; empty: all

  [[nodiscard]] std::uint16_t listen_port() const {
    return port.value_or(tls ? default_https_port : default_http_port);
  }

  /// The fault of `device` (from 1), if it has one.
  [[nodiscard]] std::optional<Fault> fault_of(std::size_t device) const {
    if (!fault || fault_devices.empty()) {
      return fault;
    }
    for (const DeviceRange& range : fault_devices) {
      if (device >= range.first && device <= range.last) {
        return fault;
      }
    }
    return std::nullopt;
  }
};

struct CommandLine {
  enum class Mode { run, help, version };
  Mode mode = Mode::run;
  Options options;
};

/// Parses the arguments after the program name. Every option takes its value as the next
/// argument or after "=". Throws UsageError.
[[nodiscard]] CommandLine parse_command_line(std::span<const std::string> args);

/// The --help text, wrapped for a terminal `width` columns wide.
[[nodiscard]] std::string help_text(std::size_t width);

/// "kavlo-sim (version X)" and a line break.
[[nodiscard]] std::string version_text();

}  // namespace kavlo::sim
