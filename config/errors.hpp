#pragma once

// The configuration's own failures. A configuration fault is not a device fault: none of these
// is a member of the library's error family, so that a program can tell the two apart by type.

#include <stdexcept>
#include <string>
#include <utility>

namespace kavlo::config {

/// Any failure of the configuration layer: a file that can't be read, a value that can't be
/// looked up or isn't valid, a group that can't be expanded, a URL that can't be split.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The configuration file can't be opened, read or parsed: "Failed reading config (<kind>)".
/// `detail()` holds the reader's own message (the file, and the line of a format error) for a
/// program that shows more than the kind; it names keys and sections, never a value.
class ConfigFileError : public ConfigError {
 public:
  explicit ConfigFileError(const std::string& message, std::string detail = {})
      : ConfigError(message), detail_(std::move(detail)) {}
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

/// A setting whose value is not valid: a timeout, a wait timeout or a parallel bound.
class SettingError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

/// A group, or a device word of one, that can't be expanded: a bad range, a group that names
/// itself or lists no devices, or one that stands for too many devices.
class GroupError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

/// A load, or a word of one, that can't be read: no colon, no IDs, a bad ID or range, too many
/// IDs, or a device word that names a group or a load.
class LoadError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

/// A section that is more than one of a device (`url`), a group (`devices`) and a load
/// (`outputs`).
class SectionKindError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

}  // namespace kavlo::config
