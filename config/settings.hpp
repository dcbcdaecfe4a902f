#pragma once

// Resolving what a run needs from the command line, the environment and the configuration file,
// in that order of precedence, into one checked value per device.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "config/errors.hpp"
#include "config/ini.hpp"
#include "config/input.hpp"
#include "config/password_source.hpp"

namespace kavlo::config {

/// Where a setting is looked up after the typed value: the environment, then the device's host
/// section of the configuration, then its DEFAULT section.
struct Sources {
  const IniStore& config;
  const std::string& section;  ///< the host section; empty when the device has none
  const Environment& env;
};

/// One setting's lookup, for designated initialisers:
///
///     look_up<std::optional<std::string>>(
///         {.key = "user", .env_name = "KAVLO_USER", .typed = typed.user}, sources);
template <typename Value>
struct Lookup {
  const char* key;                 ///< the configuration key
  const char* env_name = nullptr;  ///< the environment variable that comes first, if any
  Value typed{};                   ///< the command line's value
  Value fallback{};                ///< the built-in value; a typed value equal to it is unset
};

/// The lookup rule for one setting: the command line's value when it differs from the fallback,
/// else the environment variable (when named and set, even empty), else the key of the host
/// section (when that section exists and it or DEFAULT sets the key), else the DEFAULT value,
/// else the fallback.
template <typename Value>
[[nodiscard]] Value look_up(const Lookup<Value>& lookup, const Sources& sources) {
  if (lookup.typed != lookup.fallback) {
    return lookup.typed;
  }
  if (lookup.env_name != nullptr) {
    if (std::optional<std::string> value = sources.env(lookup.env_name)) {
      return Value(std::move(*value));
    }
  }
  if (!sources.section.empty() && sources.config.has_option(sources.section, lookup.key)) {
    return Value(sources.config.get(sources.section, lookup.key));
  }
  if (sources.config.has_option(IniStore::default_section, lookup.key)) {
    return Value(sources.config.get(IniStore::default_section, lookup.key));
  }
  return lookup.fallback;
}

/// How long `set --wait` waits for the outputs to switch, and that bound as the user gave it, for
/// messages ("10", "0.5").
struct WaitBound {
  std::chrono::milliseconds duration{std::chrono::seconds(10)};
  std::string text = "10";

  friend bool operator==(const WaitBound&, const WaitBound&) = default;
};

/// A set switched in steps: the pause between one step's end and the next step's start, that
/// pause as the user gave it, and how many outputs that end on go in each step.
struct Stagger {
  std::chrono::milliseconds pause{};
  std::string text{};
  std::size_t batch = 1;

  friend bool operator==(const Stagger&, const Stagger&) = default;
};

/// Where the audit records of a device's control documents go: the system log, a file (one JSON
/// object a line), or nowhere.
struct AuditLog {
  enum class Kind { system_log, file, off };
  Kind kind = Kind::system_log;
  std::string path{};  ///< the file, for Kind::file

  friend bool operator==(const AuditLog&, const AuditLog&) = default;
};

/// The destination an `audit_log` text names: "syslog" (or nothing) the system log, "off" none,
/// any other text a file, relative to `base` unless absolute (see join_path).
[[nodiscard]] AuditLog parse_audit_log(const std::string& text, const std::string& base);

/// Everything one device's run needs, resolved and checked.
struct DeviceSettings {
  std::string url;        ///< the completed device URL
  std::string shown_url;  ///< the URL as messages show it: without its password
  Credentials credentials;
  Verify verify;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  bool cert_warnings = true;  ///< false when the warnings about certificates are switched off
  WaitBound wait_bound;       ///< --wait-timeout, else the `wait_timeout` key, else 10 s
  /// KAVLO_AUDIT_LOG when set and not empty (a relative file from the working directory), else
  /// the `audit_log` key (a relative file from the configuration file's directory), else the
  /// system log.
  AuditLog audit_log;

  /// Whether the run warns that the device's identity goes unchecked: an https URL with
  /// verification off and the warnings on.
  [[nodiscard]] bool warns_unverified() const;

  /// Whether the device is reached over HTTPS.
  [[nodiscard]] bool uses_tls() const;
};

/// The configuration file, read once; resolves devices against it.
class Configuration {
 public:
  /// Reads the file that `conf` names, else the one KAVLO_CONFIG names; none when both are unset
  /// or empty. Throws ConfigFileError "Failed reading config (<kind>)" when the file can't be
  /// opened, read or parsed, and IniEncodingError for a file that isn't UTF-8.
  Configuration(const std::optional<std::string>& conf, Environment env);

  /// The file that was read, if any.
  [[nodiscard]] const std::optional<std::string>& path() const noexcept { return path_; }

  /// The configuration's sections and keys, as read.
  [[nodiscard]] const IniStore& store() const noexcept { return config_; }

  /// Whether `device` names a group of devices (a section with a `devices` key of its own).
  [[nodiscard]] bool is_group(const std::string& device) const;

  /// The device words of the group `name`, in order (see group_members).
  [[nodiscard]] std::vector<std::string> group_members(const std::string& name) const;

  /// How many exchanges a run over the group `name` may have under way at once: --parallel, else
  /// the `parallel` key of the group's section or DEFAULT, else default_parallel. Throws
  /// SettingError for a value that is not a whole number from 1 to max_parallel.
  [[nodiscard]] std::size_t parallel(const std::string& name, const TypedSettings& typed) const;

  /// How a set on `name` (a group, a load or one device) is staggered: --stagger, else the
  /// `stagger` key of its section or DEFAULT; none when neither is given. Its batch is --batch,
  /// else the `batch` key, else 1. Throws SettingError for a stagger that parse_stagger refuses
  /// and, when there is a stagger, for a batch that parse_batch refuses.
  [[nodiscard]] std::optional<Stagger> stagger(const std::string& name,
                                               const TypedSettings& typed) const;

  /// The settings of `device` (a URL or a configured device name): a device name's `url`
  /// replaces it, then every other setting is looked up against its host section. A configured
  /// `cert` is a path relative to the configuration file's directory. Throws IniLookupError for a
  /// value that can't be resolved, UrlSplitError for a URL that can't be split, and
  /// SettingError for a timeout or wait timeout (checked only when `typed.wait`) that is not a
  /// number of seconds greater than 0, at most a day, for a typed parallel bound that
  /// parse_parallel refuses, and for a password that can't be had.
  /// `note` hears of the steps that follow the lookups, for a failure's trace.
  ///
  /// The password is -p, else KAVLO_PASSWORD (even empty), else what the host section's own
  /// password key gives, else DEFAULT's, else empty. A password key is `password` (the value),
  /// `password_command` (the first line that command prints, run once per run for each
  /// distinct command of a section, within the device's timeout) or `password_file` (the
  /// file's first line, relative to the configuration file's directory); a section that sets
  /// more than one of them is a SettingError. With CredentialSource::host_section_only the host
  /// section alone counts, and its command runs at each resolve.
  [[nodiscard]] DeviceSettings resolve(const std::string& device, const TypedSettings& typed,
                                       const std::function<void(std::string)>& note = {}) const;

 private:
  std::optional<std::string> path_;
  Environment env_;
  IniStore config_;
  /// Whether the file's DEFAULT sets `password`, rather than the built-in empty one.
  bool file_sets_default_password_ = false;
  /// Shared by copies, which read the same file; resolve may run on several threads at once.
  std::shared_ptr<PasswordCommands> commands_ = std::make_shared<PasswordCommands>();
};

/// Exchanges under way at once in a group run, unless set otherwise; and the most that may be set.
inline constexpr std::size_t default_parallel = 32;
inline constexpr std::size_t max_parallel = 1024;

/// The timeout that a --timeout or configured text asks for, in milliseconds. Throws
/// SettingError for a text that is not a number of seconds greater than 0, at most a day.
[[nodiscard]] std::chrono::milliseconds parse_timeout(const std::string& text);

/// The bound that a --wait-timeout or configured text asks for. Throws SettingError for a text
/// that is not a number of seconds greater than 0, at most a day.
[[nodiscard]] WaitBound parse_wait_timeout(const std::string& text);

/// How many exchanges a --parallel or configured text asks for. Throws SettingError for a text
/// that is not a whole number from 1 to max_parallel.
[[nodiscard]] std::size_t parse_parallel(const std::string& text);

/// The pause between steps that a --stagger or configured text asks for, in milliseconds rounded
/// up. Throws SettingError for a text that is not a number of seconds greater than 0, at most
/// max_stagger_seconds.
[[nodiscard]] std::chrono::milliseconds parse_stagger(const std::string& text);

/// How many outputs a step holds, as a --batch or configured text asks. Throws SettingError for a
/// text that is not a whole number from 1 to max_batch.
[[nodiscard]] std::size_t parse_batch(const std::string& text);

/// The longest pause between two steps of a staggered set, and the largest batch.
inline constexpr double max_stagger_seconds = 3600;
inline constexpr std::size_t max_batch = 1024;

/// The directory part of `path` ("" when there is none; "/" stays "/").
[[nodiscard]] std::string directory_of(const std::string& path);

/// `base` joined with `path`; an absolute `path` stays unchanged and an empty `base` adds
/// nothing.
[[nodiscard]] std::string join_path(const std::string& base, const std::string& path);

}  // namespace kavlo::config
