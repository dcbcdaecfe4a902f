#pragma once

// What a device word of a target stands for: a URL, a section of the configuration file, or, in a
// group that sets a scheme, a host. A word that is none of these is refused with a message that
// says where it was found and which name was probably meant.

#include <optional>
#include <string>

#include "config/errors.hpp"
#include "config/ini.hpp"

namespace kavlo::config {

/// A device word that names nothing: no URL, and no device, group or load of the configuration.
class UnknownDeviceError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

/// Where a device word was found, for messages and for the keys that make a host a URL.
struct WordOrigin {
  std::string group;  ///< the group whose `devices` lists the word; empty when no group does
  std::string load;   ///< the load whose `outputs` names the word; empty when no load does
};

/// The text that `word` stands for, to be resolved as a device: the word itself when it is a URL
/// (it starts with a scheme and "://") or a device section of the configuration; else the URL of
/// a host (a name or address and an optional port) when the load that names the word, or else
/// the group that lists it, or DEFAULT sets `scheme` (each key is taken from that section, else
/// DEFAULT; DEFAULT alone for the target itself): scheme://word, then ":" and `port` when the
/// word has no port and the key is set, then `path` when set. A host's own section may hold its
/// credentials, as a URL's does. `file` is the configuration file that was read, if any, for
/// messages.
///
/// Throws UnknownDeviceError for any other word, naming the file and the group or load that
/// holds the word and suggesting a near section name; SettingError for a scheme other than http
/// or https, a port that is not a whole number from 1 to 65535, or a path that doesn't start
/// with "/"; IniLookupError for a value that can't be looked up.
[[nodiscard]] std::string device_text(const IniStore& config,
                                      const std::optional<std::string>& file,
                                      const std::string& word, const WordOrigin& origin);

}  // namespace kavlo::config
