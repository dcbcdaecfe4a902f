#pragma once

/// Showing a device URL without its password.

#include <string>
#include <string_view>

namespace kavlo {

/// `url` with the secret part of its user info replaced by "***", and every other character
/// kept: the password after the user name ("admin:secret@" reads "admin:***@"), or the whole user
/// info when it has no colon ("secret@" and "admin%3Asecret@" read "***@"), since a lone word
/// may be a password or a token. With a scheme or without one ("admin:secret@host",
/// "//admin:secret@host"), percent-encoded passwords and IPv6 hosts alike. A URL without user
/// info comes back unchanged. Every message and trace line that names a device URL shows it
/// through this.
///
///     kavlo::redact_url("https://admin:secret@pdu.example/kavlo.json")
///     // "https://admin:***@pdu.example/kavlo.json"
///     kavlo::redact_url("https://token@pdu.example/")  // "https://***@pdu.example/"
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace kavlo
