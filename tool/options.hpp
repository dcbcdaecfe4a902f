#pragma once

// The parsed command line: filled by the grammar, then read once by the driver into what the
// configuration is given (config_input.hpp) and what the devices are asked (request.hpp).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/input.hpp"

namespace kavlo::cli {

/// The command chosen on the command line.
enum class Command { get, set, info };

/// A certificate setting: -C sets false (see config::CertSetting).
using config::CertSetting;

/// The warning switch: --no-cert-warning sets true (see config::WarningSetting).
using config::warnings_disabled;
using config::WarningSetting;

struct Options {
  // Program level.
  std::string device;                      ///< DEVICE: a URL or a configured device name.
  std::optional<std::string> user;         ///< -u, --user
  std::optional<std::string> password;     ///< -p, --password
  CertSetting cert = true;                 ///< -C, --cert sets false
  std::optional<std::string> conf;         ///< -c, --config
  int verbose = 0;                         ///< -v, --verbose, counted
  WarningSetting no_cert_warning = false;  ///< --no-cert-warning sets true
  std::optional<std::string> timeout;      ///< --timeout SECONDS, as typed
  std::optional<std::string> parallel;     ///< --parallel N, as typed
  bool json = false;                       ///< --json
  Command func = Command::get;             ///< the command

  // get
  std::vector<std::string> id = {"ALL"};  ///< ID words
  std::string delim = "\t";               ///< -d, --delimiter
  bool no_header = false;                 ///< --no-header
  bool action_int = false;                ///< --action-int

  // set
  std::vector<std::string> id_and_action;   ///< ID ACTION words
  bool wait = false;                        ///< --wait
  std::optional<std::string> wait_timeout;  ///< --wait-timeout SECONDS, as typed
  bool force = false;                       ///< --force
  bool dry_run = false;                     ///< --dry-run
  std::optional<std::string> stagger;       ///< --stagger SECONDS, as typed
  std::optional<std::string> batch;         ///< --batch N, as typed

  friend bool operator==(const Options&, const Options&) = default;
};

/// The command's name, as traces show it.
[[nodiscard]] inline const char* command_word(Command command) {
  switch (command) {
    case Command::get:
      return "get";
    case Command::set:
      return "set";
    case Command::info:
      return "info";
  }
  return "?";
}

}  // namespace kavlo::cli
