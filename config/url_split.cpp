#include "config/url_split.hpp"

#include <algorithm>
#include <array>

namespace kavlo::config {

namespace {

// Schemes whose URLs may carry parameters after a ";" in the last path segment.
constexpr std::array<std::string_view, 15> params_schemes = {
    "",     "ftp",   "hdl", "prospero", "http", "imap", "https", "shttp",
    "rtsp", "rtspu", "sip", "sips",     "mms",  "sftp", "tel"};

// Schemes whose URLs have a network location, so that joining keeps the "//" even when the
// location is empty.
constexpr std::array<std::string_view, 25> netloc_schemes = {
    "",        "ftp",   "http",  "gopher", "nntp",     "telnet", "imap",  "wais",  "file",
    "mms",     "https", "shttp", "snews",  "prospero", "rtsp",   "rtspu", "rsync", "svn",
    "svn+ssh", "sftp",  "nfs",   "git",    "git+ssh",  "ws",     "wss"};

bool contains(const auto& list, std::string_view scheme) {
  return std::find(list.begin(), list.end(), scheme) != list.end();
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Leading control characters and blanks are never part of a URL, nor are tabs and line breaks
// anywhere in it (they come from copying and pasting, and hide what the URL really says).
std::string sanitise(std::string_view url) {
  const auto first = std::find_if(url.begin(), url.end(),
                                  [](char c) { return static_cast<unsigned char>(c) > 0x20; });
  std::string result;
  std::copy_if(first, url.end(), std::back_inserter(result),
               [](char c) { return c != '\t' && c != '\r' && c != '\n'; });
  return result;
}

// Splits at the first `separator`: the text before stays in `text`, the text after is returned.
std::string split_off(std::string& text, char separator) {
  const auto position = text.find(separator);
  if (position == std::string::npos) {
    return {};
  }
  std::string rest = text.substr(position + 1);
  text.erase(position);
  return rest;
}

}  // namespace

UrlParts split_url(std::string_view url_text) {
  std::string rest = sanitise(url_text);
  UrlParts parts;

  const auto colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 && is_ascii_letter(rest.front()) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon),
                  is_scheme_char)) {
    parts.scheme = rest.substr(0, colon);
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), ascii_lower);
    rest.erase(0, colon + 1);
  }

  if (rest.starts_with("//")) {
    const auto end = std::min(rest.find_first_of("/?#", 2), rest.size());
    parts.netloc = rest.substr(2, end - 2);
    rest.erase(0, end);
    const bool open = parts.netloc.find('[') != std::string::npos;
    const bool close = parts.netloc.find(']') != std::string::npos;
    if (open != close) {
      throw UrlSplitError("Invalid IPv6 URL");
    }
  }

  parts.fragment = split_off(rest, '#');
  parts.query = split_off(rest, '?');

  if (contains(params_schemes, parts.scheme)) {
    // Parameters belong to the last path segment only.
    const auto last_slash = rest.rfind('/');
    const auto semicolon = rest.find(';', last_slash == std::string::npos ? 0 : last_slash);
    if (semicolon != std::string::npos) {
      parts.params = rest.substr(semicolon + 1);
      rest.erase(semicolon);
    }
  }
  parts.path = std::move(rest);
  return parts;
}

std::string join_url(const UrlParts& parts) {
  std::string url = parts.path;
  if (!parts.params.empty()) {
    url += ';';
    url += parts.params;
  }
  if (!parts.netloc.empty()) {
    std::string joined = "//";
    joined += parts.netloc;
    if (!url.empty() && url.front() != '/') {
      joined += '/';
    }
    joined += url;
    url = std::move(joined);
  } else if (url.starts_with("//") ||  // a path that must not read as a network location
             (!parts.scheme.empty() && contains(netloc_schemes, parts.scheme) &&
              (url.empty() || url.front() == '/'))) {
    url.insert(0, "//");
  }
  if (!parts.scheme.empty()) {
    url = parts.scheme + ':' + url;
  }
  if (!parts.query.empty()) {
    url += '?' + parts.query;
  }
  if (!parts.fragment.empty()) {
    url += '#' + parts.fragment;
  }
  return url;
}

std::string host_key(std::string_view device) {
  return split_url(device).netloc;
}

std::string complete_url(std::string_view device) {
  UrlParts parts = split_url(device);
  if (parts.path.empty()) {
    parts.path = "/kavlo.json";
  }
  return join_url(parts);
}

}  // namespace kavlo::config
