/*
 * Reduces a device URL to one text: split it, keep only http or https with a host, drop user
 * information, split host from port, normalize the host through the system's address parsers, then
 * rebuild it. Text that fails any step comes back unchanged.
 */
#include "config/device_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include "config/url_split.hpp"

namespace kavlo::config {

namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host as the client reaches it: an address in one form, a name in lower case. Empty when
// it can't be an address or name the client takes.
std::string host_identity(std::string host, bool bracketed) {
  // Lowercases before parsing, so names compare without case and hex IPv6 digits come out in one
  // case.
  std::transform(host.begin(), host.end(), host.begin(), ascii_lower);
  if (bracketed) {
    in6_addr address{};
    if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) {
      return {};
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
      return ::inet_ntop(AF_INET, &address.s6_addr[12], text.data(), text.size());
    }
    return '[' + std::string(::inet_ntop(AF_INET6, &address, text.data(), text.size())) + ']';
  }
  // The lookup reads numbers in every form that inet_aton takes.
  in_addr address{};
  // Names fail here and are kept lowercased; a number such as "0x7f000001" gives 127.0.0.1.
  if (::inet_aton(host.c_str(), &address) == 1) {
    std::array<char, INET_ADDRSTRLEN> text{};
    return ::inet_ntop(AF_INET, &address, text.data(), text.size());
  }
  return host;
}

}  // namespace

std::string device_url_identity(std::string_view url) {
  UrlParts parts;
  try {
    parts = split_url(url);
  } catch (const UrlSplitError&) {
    return std::string(url);
  }
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.netloc.empty()) {
    return std::string(url);
  }
  std::string_view authority = parts.netloc;
  // The last '@' ends the user information, so "a@b@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host;
  std::string_view port;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // A bracket that is never closed, or one followed by anything but ':', is no host and port.
    if (close == std::string_view::npos ||
        (close + 1 < authority.size() && authority[close + 1] != ':')) {
      return std::string(url);
    }
    host = authority.substr(1, close - 1);
    // Skips "]:"; min keeps the start in range when nothing follows the bracket, which leaves the
    // port empty.
    port = authority.substr(std::min(close + 2, authority.size()));
    bracketed = true;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
  }
  host = host_identity(std::move(host), bracketed);
  // all_digits is true for an empty port, so "host:" and "host" both pass.
  if (host.empty() || !all_digits(port)) {
    return std::string(url);
  }
  // Keeps one zero: ":000" becomes ":0", and ":080" becomes ":80", which is then dropped as http's
  // default.
  while (port.size() > 1 && port.front() == '0') {
    port.remove_prefix(1);
  }
  std::string identity = parts.scheme + "://" + host;
  if (!port.empty() && port != (parts.scheme == "https" ? "443" : "80")) {
    identity += ':';
    identity += port;
  }
  identity += parts.path.empty() ? "/kavlo.json" : parts.path;
  if (!parts.params.empty()) {
    identity += ';' + parts.params;
  }
  if (!parts.query.empty()) {
    identity += '?' + parts.query;
  }
  return identity;
}

}  // namespace kavlo::config
