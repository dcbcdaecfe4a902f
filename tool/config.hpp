#pragma once

// Completing the parsed command line from the environment and the configuration file.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "ini.hpp"
#include "options.hpp"

namespace kavlo::cli {

/// Reads one environment variable: its value, or nothing when it isn't set.
using Environment = std::function<std::optional<std::string>(const std::string&)>;

/// The process's own environment.
[[nodiscard]] Environment process_environment();

/// The lookup rule for one setting: the command line's value when it differs from
/// `default_value`, else the environment variable `env_name` (when given and set, even empty),
/// else the key `name` of the host section `section` (when that section exists and it or
/// DEFAULT sets the key), else the DEFAULT value of `name`, else `default_value`.
template <typename Value>
[[nodiscard]] Value get_arg(const Value& arg, const IniStore& config, const std::string& name,
                            const std::optional<std::string>& env_name, const std::string& section,
                            const Value& default_value, const Environment& env) {
  if (arg != default_value) {
    return arg;
  }
  if (env_name) {
    if (std::optional<std::string> value = env(*env_name)) {
      return Value(std::move(*value));
    }
  }
  if (!section.empty() && config.has_option(section, name)) {
    return Value(config.get(section, name));
  }
  if (config.has_option(IniStore::default_section, name)) {
    return Value(config.get(IniStore::default_section, name));
  }
  return default_value;
}

/// Completes `args`: reads the configuration file (`conf`, else KAVLO_CONFIG), replaces a
/// configured device name by its `url`, and resolves `cert`, `user`, `password`,
/// `no_cert_warning` and `timeout` with get_arg against the device's host section. A configured
/// `cert` becomes a path relative to the configuration file's directory.
///
/// Throws kavlo::KavloException "Failed reading config (<kind>)" when the file can't be opened,
/// read or parsed; IniEncodingError for a file that isn't UTF-8; IniLookupError for a value
/// that can't be resolved; UrlSplitError for a device URL that can't be split.
[[nodiscard]] Options load_config(Options args, const Environment& env);

/// The directory part of `path` ("" when there is none; "/" stays "/").
[[nodiscard]] std::string directory_of(const std::string& path);

/// `base` joined with `path`; an absolute `path` stays unchanged and an empty `base` adds
/// nothing.
[[nodiscard]] std::string join_path(const std::string& base, const std::string& path);

}  // namespace kavlo::cli
