#pragma once

// Splitting and joining device URLs the way kavlo reads them: the network location names the
// host section of the configuration, and a URL without a path gains the device's JSON endpoint.

#include <stdexcept>
#include <string>
#include <string_view>

#include "config/errors.hpp"

namespace kavlo::config {

/// A URL whose network location can't be split (a "[" without "]" or the reverse). A configuration
/// fault, not a member of the Kavlo error family.
class UrlSplitError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

/// The six parts of a URL: scheme (lower case), network location, path, parameters (after a ";"
/// in the last path segment), query and fragment. Absent parts are empty.
struct UrlParts {
  std::string scheme;
  std::string netloc;
  std::string path;
  std::string params;
  std::string query;
  std::string fragment;

  friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

/// Splits `url` into its parts. A scheme is recognised before the first ":" when it starts with
/// an ASCII letter and holds only letters, digits, "+", "-" and "."; the network location is
/// present only after "//". Leading control characters and blanks are dropped, and tabs and line
/// breaks anywhere are removed. Throws UrlSplitError "Invalid IPv6 URL" for unbalanced brackets.
[[nodiscard]] UrlParts split_url(std::string_view url);

/// Joins parts into a URL again; empty parameters, query and fragment are left out together
/// with their ";", "?" and "#".
[[nodiscard]] std::string join_url(const UrlParts& parts);

/// The network location of `device` as typed ("user@host:port" and the like), or empty when
/// `device` has none (a bare address or a device name). Throws like split_url.
[[nodiscard]] std::string host_key(std::string_view device);

/// The URL the tool talks to: `device` split and joined again, with the path "/kavlo.json" when
/// it has none. A URL that has a path, even "/", keeps it.
[[nodiscard]] std::string complete_url(std::string_view device);

}  // namespace kavlo::config
