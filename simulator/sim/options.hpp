#pragma once

// kavlo-sim's command line: the options record, its parser, and the help and version texts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/faults.hpp"
#include "sim/users.hpp"

namespace kavlo::sim {

inline constexpr std::uint16_t default_http_port = 8080;
inline constexpr std::uint16_t default_https_port = 8443;
inline constexpr int max_outputs = 1000;

struct Options {
  // Listening
  std::string listen = "127.0.0.1";
  std::optional<std::uint16_t> port;  ///< absent: default_http_port, or default_https_port
  std::string path = "/kavlo.json";
  std::optional<std::filesystem::path> url_file;
  std::optional<std::chrono::duration<double>> stop_after;

  // Device
  int outputs = 8;
  std::string name = "kavlo-sim";
  std::string serial = "KS-0000001";
  std::chrono::duration<double> pulse_delay{1.0};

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

  [[nodiscard]] std::uint16_t listen_port() const {
    return port.value_or(tls ? default_https_port : default_http_port);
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

/// The --help text.
[[nodiscard]] std::string help_text();

/// "kavlo-sim (version X)" and a line break.
[[nodiscard]] std::string version_text();

}  // namespace kavlo::sim
