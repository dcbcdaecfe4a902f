#pragma once

// What a run brings to the configuration: the target it names and the settings that the command
// line and the environment supplied, before the configuration file has had its say.

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kavlo::config {

/// Reads one environment variable: its value, or nothing when it isn't set.
using Environment = std::function<std::optional<std::string>(const std::string&)>;

/// The process's own environment.
[[nodiscard]] Environment process_environment();

/// A certificate setting: true (verify against the system's certificates), false (don't verify),
/// or the path of a file or directory of trusted certificates from the configuration.
using CertSetting = std::variant<bool, std::string>;

/// The warning switch: false, true (switched off by the user), or a text from the configuration,
/// where any non-empty text switches the warnings off.
using WarningSetting = std::variant<bool, std::string>;

/// Whether a warning setting switches the warnings off.
[[nodiscard]] inline bool warnings_disabled(const WarningSetting& setting) {
  if (const bool* flag = std::get_if<bool>(&setting)) {
    return *flag;
  }
  return !std::get<std::string>(setting).empty();
}

/// Where a device's user and password come from.
enum class CredentialSource {
  /// The typed value, else the environment, else the host section, else DEFAULT.
  usual,
  /// The device URL's host section alone, the rest left empty: never DEFAULT or the environment,
  /// which hold other devices' credentials. Typed values are not looked at.
  host_section_only,
};

/// The settings as given, before the configuration: a value equal to its default is unset.
struct TypedSettings {
  std::optional<std::string> user{};
  std::optional<std::string> password{};
  CertSetting cert = true;
  WarningSetting no_cert_warning = false;
  std::optional<std::string> timeout{};       ///< seconds, as typed
  std::optional<std::string> parallel{};      ///< as typed
  std::optional<std::string> wait_timeout{};  ///< seconds, as typed
  bool wait = false;  ///< the run waits for its switching: the wait timeout is checked
  std::optional<std::string> stagger{};  ///< seconds between switching steps, as typed
  std::optional<std::string> batch{};    ///< outputs per switching step, as typed
  bool switching = false;  ///< the run is a set: the stagger and batch keys are checked
  CredentialSource credentials = CredentialSource::usual;
};

/// Everything a run brings: the target, the typed settings, the file to read and the
/// environment.
struct Input {
  std::string target;  ///< a URL, a configured device name or a group
  TypedSettings typed;
  std::optional<std::string> config_path;  ///< the file asked for; else KAVLO_CONFIG names one
  Environment environment;
};

}  // namespace kavlo::config
