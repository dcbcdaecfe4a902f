#include "exporter/target.hpp"

#include <kavlo/redact.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace kavlo::exporter {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// A URL's scheme is read in any case, as the tool reads it ("HTTP://host/").
bool is_url(const std::string& target) {
  return starts_with_ignoring_case(target, "http://") ||
         starts_with_ignoring_case(target, "https://");
}

}  // namespace

bool is_configured_target(const config::Configuration& configuration, const std::string& name) {
  return configuration.is_group(name) || configuration.store().sets_option(name, "url");
}

ProbePlan plan_probe(const config::Configuration& configuration, const std::string& target,
                     const TargetPolicy& policy) {
  // Nothing is typed: every setting comes from the configuration (and the environment).
  const config::TypedSettings configured;
  if (configuration.is_group(target)) {
    // A bad parallel bound refuses the group before its members are expanded.
    static_cast<void>(configuration.parallel(target, configured));
    return config::plan_target(configuration, target, configured);
  }
  if (configuration.store().sets_option(target, "url")) {
    return config::plan_target(configuration, target, configured);
  }
  if (policy.allow_urls && is_url(target)) {
    return config::plan_target(configuration, target,
                               {.credentials = config::CredentialSource::host_section_only});
  }
  throw TargetRefused("Target " + redact_url(target) +
                      " is not a device or group of the configuration");
}

}  // namespace kavlo::exporter
