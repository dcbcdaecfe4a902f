#pragma once

// One spelling for the many ways of writing one device URL, so that a group that names a device
// twice, in two spellings, runs it once.

#include <string>
#include <string_view>

namespace kavlo::config {

/// `url` (a completed device URL) as one text for all its spellings that reach the same device
/// in the same way: scheme and host in lower case, user information dropped, the port without
/// leading zeros and left out when it is the scheme's default, an IPv4 address in its dotted
/// form ("127.1" and "0x7f.0.0.1" read as 127.0.0.1, as the name lookup reads them), an IPv6
/// address in its shortest form (one that maps an IPv4 address written as that address), an empty
/// path as "/kavlo.json", the fragment (never sent) dropped. A text that isn't such a URL is kept
/// as it is. Host names are not looked up: "localhost" and "127.0.0.1" stay apart.
[[nodiscard]] std::string device_url_identity(std::string_view url);

}  // namespace kavlo::config
