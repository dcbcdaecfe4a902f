#include "target.hpp"

#include <kavlo/redact.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "url_split.hpp"

namespace kavlo::exporter {

namespace {

PlannedDevice plan_device(const cli::Configuration& configuration, const std::string& word,
                          const cli::Options& typed) {
  PlannedDevice device{.label = redact_url(word), .settings = {}, .failure = {}};
  try {
    device.settings = configuration.resolve(word, typed);
  } catch (...) {
    device.failure = std::current_exception();
  }
  return device;
}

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

// The credentials of a URL target's host section, as if typed: typed values win over the
// environment and DEFAULT, and a key the section lacks stays empty rather than inherited.
cli::Options host_credentials(const cli::Configuration& configuration, const std::string& url) {
  const cli::IniStore& store = configuration.store();
  const std::string host = cli::host_key(url);
  cli::Options typed;
  typed.user = store.sets_option(host, "user") ? store.get(host, "user") : std::string();
  typed.password =
      store.sets_option(host, "password") ? store.get(host, "password") : std::string();
  return typed;
}

}  // namespace

bool is_configured_target(const cli::Configuration& configuration, const std::string& name) {
  return configuration.is_group(name) || configuration.store().sets_option(name, "url");
}

ProbePlan plan_probe(const cli::Configuration& configuration, const std::string& target,
                     const TargetPolicy& policy) {
  ProbePlan plan;
  if (configuration.is_group(target)) {
    const cli::Options typed;
    plan.parallel = configuration.parallel(target, typed);
    for (const std::string& word : configuration.group_members(target)) {
      plan.devices.push_back(plan_device(configuration, word, typed));
    }
    return plan;
  }
  if (configuration.store().sets_option(target, "url")) {
    plan.devices.push_back(plan_device(configuration, target, cli::Options{}));
    return plan;
  }
  if (policy.allow_urls && is_url(target)) {
    PlannedDevice device{.label = redact_url(target), .settings = {}, .failure = {}};
    try {
      device.settings = configuration.resolve(target, host_credentials(configuration, target));
    } catch (...) {
      device.failure = std::current_exception();
    }
    plan.devices.push_back(std::move(device));
    return plan;
  }
  throw TargetRefused("Target " + redact_url(target) +
                      " is not a device or group of the configuration");
}

}  // namespace kavlo::exporter
