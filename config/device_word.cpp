#include "config/device_word.hpp"

#include <kavlo/kavlo.hpp>

#include <algorithm>
#include <charconv>

#include "config/groups.hpp"
#include "config/loads.hpp"
#include "config/suggest.hpp"
#include "config/url_split.hpp"

namespace kavlo::config {

namespace {

bool is_scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// Whether the device URL that `text` completes to starts with "scheme://", as the client requires.
bool has_scheme(const std::string& text) {
  const std::size_t end = text.find("://");
  if (end == std::string::npos || end == 0) {
    return false;
  }
  for (std::size_t i = 0; i < end; ++i) {
    if (!is_scheme_char(text[i], i == 0)) {
      return false;
    }
  }
  return true;
}

// A host name or address, with an optional port: no user information, path, query, fragment,
// blank or control character.
bool is_host_word(const std::string& word) {
  return !word.empty() && std::none_of(word.begin(), word.end(), [](char c) {
    return c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' ||
           static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
  });
}

// Whether `word` already ends in ":PORT" (after an IPv6 literal's bracket, if it has one).
bool has_port(const std::string& word) {
  const std::size_t close = word.rfind(']');
  const std::size_t colon = word.rfind(':');
  return colon != std::string::npos && (close == std::string::npos || colon > close) &&
         (word.front() == '[' || word.find(':') == colon);
}

// The section whose keys make a host of a word: the load that names it, else the group that
// lists it; empty (DEFAULT alone) for the target itself.
const std::string& keys_section(const WordOrigin& origin) {
  return origin.load.empty() ? origin.group : origin.load;
}

// What a message calls the section of keys_section.
std::string shown_section(const WordOrigin& origin) {
  if (!origin.load.empty()) {
    return "load " + quoted_text(origin.load);
  }
  if (!origin.group.empty()) {
    return "group " + quoted_text(origin.group);
  }
  return "DEFAULT";
}

// The value of `key` in the section's own keys, else DEFAULT's; none when neither sets it.
std::optional<std::string> group_key(const IniStore& config, const std::string& section,
                                     const char* key) {
  if (!section.empty() && config.sets_option(section, key)) {
    return config.get(section, key);
  }
  if (config.has_option(IniStore::default_section, key)) {
    return config.get(IniStore::default_section, key);
  }
  return std::nullopt;
}

std::optional<std::string> host_url(const IniStore& config, const std::string& word,
                                    const WordOrigin& origin) {
  const std::string& group = keys_section(origin);
  const std::optional<std::string> scheme = group_key(config, group, "scheme");
  if (!scheme || !is_host_word(word)) {
    return std::nullopt;
  }
  if (*scheme != "http" && *scheme != "https") {
    throw SettingError("Invalid scheme " + quoted_text(*scheme) + " for " + shown_section(origin) +
                       ": expecting http or https");
  }
  std::string url = *scheme + "://" + word;
  if (const std::optional<std::string> port = group_key(config, group, "port");
      port && !has_port(word)) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (port->empty() || error != std::errc{} || end != port->data() + port->size() || value < 1 ||
        value > 65535) {
      throw SettingError("Invalid port " + quoted_text(*port) + " for " + shown_section(origin) +
                         ": expecting a whole number from 1 to 65535");
    }
    url += ':' + *port;
  }
  if (const std::optional<std::string> path = group_key(config, group, "path")) {
    if (!path->starts_with('/')) {
      throw SettingError("Invalid path " + quoted_text(*path) + " for " + shown_section(origin) +
                         ": expecting a path that starts with /");
    }
    url += *path;
  }
  return url;
}

// The sections a target may name: devices, groups and loads.
std::vector<std::string> target_names(const IniStore& config) {
  std::vector<std::string> names;
  for (const std::string& name : config.section_names()) {
    if (config.has_option(name, "url") || is_group(config, name) || is_load(config, name)) {
      names.push_back(name);
    }
  }
  return names;
}

[[noreturn]] void refuse(const IniStore& config, const std::optional<std::string>& file,
                         const std::string& word, const WordOrigin& origin) {
  // The word comes from the user or a file: a password in it stays hidden, as everywhere.
  std::string message = quoted_text(redact_url(word));
  if (!origin.load.empty()) {
    message += " in load " + quoted_text(origin.load);
  } else if (!origin.group.empty()) {
    message += " in group " + quoted_text(origin.group);
  }
  if (!file) {
    throw UnknownDeviceError(message +
                             " is no device URL (expected http:// or https://), and no "
                             "configuration file was given (-c or KAVLO_CONFIG) to name a "
                             "device, group or load");
  }
  if (config.has_section(word)) {
    throw UnknownDeviceError(message + " is no device URL, and its section in " + *file +
                             " sets no url, devices or outputs");
  }
  message += " is no device URL and no device, group or load of " + *file;
  const std::string suggestion = did_you_mean(closest_names(word, target_names(config)));
  if (!suggestion.empty()) {
    throw UnknownDeviceError(message + suggestion);
  }
  // A word with a dot or a port looks like a host: say how a group takes hosts.
  if (is_host_word(word) && word.find_first_of(".:") != std::string::npos) {
    message += origin.group.empty() && origin.load.empty()
                   ? " (a URL starts with http:// or https://)"
                   : " (a host needs scheme = http or https in its " +
                         std::string(origin.load.empty() ? "group" : "load") + " or in DEFAULT)";
  }
  throw UnknownDeviceError(message);
}

}  // namespace

std::string device_text(const IniStore& config, const std::optional<std::string>& file,
                        const std::string& word, const WordOrigin& origin) {
  if (config.has_option(word, "url")) {
    return word;
  }
  std::string completed;
  try {
    completed = complete_url(word);
  } catch (const UrlSplitError&) {
    return word;  // refused as it stands when it is resolved
  }
  if (has_scheme(completed)) {
    return word;
  }
  // A host's own section, if it has one, holds its credentials: it doesn't stop the word being a
  // host.
  if (std::optional<std::string> url = host_url(config, word, origin)) {
    return *url;
  }
  refuse(config, file, word, origin);
}

}  // namespace kavlo::config
