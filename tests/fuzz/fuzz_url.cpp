// URL completion: any device text is completed (a URL without a path gains /kavlo.json, every
// other part stays) or refused as unsplittable; the completed URL is then usable by the client or
// refused as an invalid URL.

#include <cstdint>
#include <string>

#include <kavlo/kavlo.hpp>

#include "config/url_split.hpp"
#include "fuzz_check.hpp"
#include "url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavlo::fuzz::require;
  const std::string_view device = kavlo::fuzz::as_text(data, size);
  kavlo::config::UrlParts parts;
  std::string url;
  try {
    parts = kavlo::config::split_url(device);
    url = kavlo::config::complete_url(device);
  } catch (const kavlo::config::UrlSplitError&) {
    return 0;
  }
  require(kavlo::config::host_key(device) == parts.netloc, "the host key is the network location");
  const kavlo::config::UrlParts completed = kavlo::config::split_url(url);
  require(completed.scheme == parts.scheme && completed.netloc == parts.netloc &&
              completed.query == parts.query && completed.fragment == parts.fragment,
          "completion keeps scheme, network location, query and fragment");
  require(completed.path == (parts.path.empty() ? "/kavlo.json" : parts.path),
          "completion adds /kavlo.json to an empty path and keeps any other");
  require(kavlo::config::complete_url(url) == url, "a completed URL stays as it is");
  try {
    const kavlo::detail::Url target = kavlo::detail::parse_url(url);
    require(!target.host.empty() && target.port != 0 && target.target.starts_with('/'),
            "a usable URL has a host, a port and a target");
  } catch (const kavlo::InvalidUrl&) {
  }
  (void)kavlo::redact_url(url);
  return 0;
}
