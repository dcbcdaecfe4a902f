#pragma once

// Splits a device URL into what one HTTP exchange needs. Only http and https are spoken; user
// info in a URL is never used for authentication (the device object carries the credentials) and
// a fragment is never sent.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavlo::detail {

/// How the host of a URL is written; decides name checks and SNI in TLS.
enum class HostKind { name, ipv4, ipv6 };

/// The parts of a device URL.
struct Url {
  bool https = false;  ///< Whether the scheme is https (else http).
  std::string host;    ///< The host as written, IPv6 literals without their brackets.
  HostKind host_kind = HostKind::name;
  std::uint16_t port = 0;  ///< The given port, or 80/443 when none is given.
  std::string target;      ///< Path and query as written, "/" when the path is empty.

  /// The Host header's value: the host (IPv6 in brackets), with ":port" unless the scheme's
  /// default port.
  [[nodiscard]] std::string host_header() const;
};

/// Splits `url`. Throws InvalidUrl (naming the redacted URL) when it has no scheme, a scheme other
/// than http or https (in any case), no host, an unusable port or IPv6 literal, or blanks or
/// control characters.
[[nodiscard]] Url parse_url(std::string_view url);

}  // namespace kavlo::detail
