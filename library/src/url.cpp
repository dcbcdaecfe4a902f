#include "url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>

#include "kavlo/exceptions.hpp"
#include "kavlo/redact.hpp"

namespace kavlo::detail {
namespace {

constexpr std::string_view scheme_separator = "://";
constexpr std::string_view redacted_password = "***";

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
  return !text.empty() && is_ascii_alpha(text.front()) &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
         });
}

// The length of the scheme when `url` starts with "scheme://", else npos.
std::size_t scheme_length(std::string_view url) {
  const std::size_t end = url.find(scheme_separator);
  if (end == std::string_view::npos || !is_scheme(url.substr(0, end))) {
    return std::string_view::npos;
  }
  return end;
}

// Where the authority (user info, host, port) starts and ends in `url`.
struct AuthorityBounds {
  std::size_t begin;
  std::size_t end;
};

AuthorityBounds authority_bounds(std::string_view url) {
  const std::size_t scheme = scheme_length(url);
  std::size_t begin = scheme == std::string_view::npos ? 0 : scheme + scheme_separator.size();
  // "//host/path" is a URL without a scheme: its authority follows the slashes.
  if (scheme == std::string_view::npos && url.starts_with("//")) {
    begin = 2;
  }
  const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  return {begin, end};
}

// Where the user info of `url` may stand, for hiding it: as authority_bounds, but past blanks
// before the scheme and any number of slashes after its colon, since a mistyped
// " http://admin:pw@host", "http:/admin:pw@host" or "http:///admin:pw@host" holds a password all
// the same.
AuthorityBounds redaction_bounds(std::string_view url) {
  std::size_t begin = std::min(url.find_first_not_of(" \t\n\r\f\v"), url.size());
  const std::size_t colon = url.find(':', begin);
  if (colon != std::string_view::npos && colon + 1 < url.size() && url[colon + 1] == '/' &&
      is_scheme(url.substr(begin, colon - begin))) {
    begin = colon + 1;
  }
  begin = std::min(url.find_first_not_of('/', begin), url.size());
  const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  return {begin, end};
}

bool has_blank_or_control(std::string_view url) {
  return std::any_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

template <int Family>
bool is_address(const std::string& text) {
  unsigned char storage[sizeof(in6_addr)];
  return inet_pton(Family, text.c_str(), storage) == 1;
}

}  // namespace

std::string Url::host_header() const {
  std::string value = host_kind == HostKind::ipv6 ? "[" + host + "]" : host;
  if (port != (https ? 443 : 80)) {
    value += ':';
    value += std::to_string(port);
  }
  return value;
}

Url parse_url(std::string_view text) {
  const auto invalid = [text](std::string_view reason) {
    return InvalidUrl("Invalid device URL '" + kavlo::redact_url(text) +
                      "': " + std::string(reason));
  };

  // Such characters would end up in the request line or the Host header.
  if (has_blank_or_control(text)) {
    throw invalid("it contains a blank or a control character");
  }
  const std::size_t scheme_end = scheme_length(text);
  if (scheme_end == std::string_view::npos) {
    throw invalid("no scheme, expected http:// or https://");
  }
  std::string scheme(text.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
  if (scheme != "http" && scheme != "https") {
    throw invalid("scheme '" + scheme + "' is neither http nor https");
  }

  Url url;
  url.https = scheme == "https";
  const AuthorityBounds bounds = authority_bounds(text);
  std::string_view authority = text.substr(bounds.begin, bounds.end - bounds.begin);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view port_part;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      throw invalid("unterminated IPv6 address");
    }
    url.host = std::string(authority.substr(1, close - 1));
    url.host_kind = HostKind::ipv6;
    port_part = authority.substr(close + 1);
    if (!is_address<AF_INET6>(url.host)) {
      throw invalid("invalid IPv6 address '" + url.host + "'");
    }
    if (!port_part.empty() && !port_part.starts_with(':')) {
      throw invalid("unexpected text after the IPv6 address");
    }
  } else {
    const std::size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    port_part = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    url.host_kind = is_address<AF_INET>(url.host) ? HostKind::ipv4 : HostKind::name;
  }
  if (url.host.empty()) {
    throw invalid("no host");
  }

  url.port = url.https ? 443 : 80;
  // An empty port after the colon means the default one.
  if (port_part.size() > 1) {
    const std::string_view digits = port_part.substr(1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool all_digits = std::all_of(digits.begin(), digits.end(), is_ascii_digit);
    if (!all_digits || error != std::errc{} || end != digits.data() + digits.size() || value == 0 ||
        value > 65535) {
      throw invalid("invalid port '" + std::string(digits) + "'");
    }
    url.port = static_cast<std::uint16_t>(value);
  }

  std::string_view target = text.substr(bounds.end);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.starts_with('?')) {
    url.target = '/';
  }
  url.target += target;
  return url;
}

}  // namespace kavlo::detail

namespace kavlo {

std::string redact_url(std::string_view url) {
  using detail::AuthorityBounds;
  const AuthorityBounds bounds = detail::redaction_bounds(url);
  const std::string_view authority = url.substr(bounds.begin, bounds.end - bounds.begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) {
    return std::string(url);
  }
  // A user name stands before a colon; without one (a lone word, or a colon written "%3A") the
  // whole user info may be the password.
  const std::size_t colon = authority.substr(0, at).find(':');
  const std::size_t kept = colon == std::string_view::npos ? 0 : colon + 1;
  std::string result(url.substr(0, bounds.begin + kept));
  result += detail::redacted_password;
  result += url.substr(bounds.begin + at);
  return result;
}

}  // namespace kavlo
