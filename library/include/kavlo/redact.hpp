#pragma once

/// Showing a device URL without its password.

#include <string>
#include <string_view>

namespace kavlo {

/// `url` with the password of its user info replaced by "***", and every other character kept:
/// with a scheme or without one ("admin:secret@host", "//admin:secret@host"), percent-encoded
/// passwords and IPv6 hosts alike. A URL without a password comes back unchanged. Every message
/// and trace line that names a device URL shows it through this.
///
///     kavlo::redact_url("https://admin:secret@pdu.example/kavlo.json")
///     // "https://admin:***@pdu.example/kavlo.json"
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace kavlo
