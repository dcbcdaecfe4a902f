/*
 * Works out how the exporter reaches a probe's target, and which load outputs each device carries.
 * plan_probe tries the target in a fixed order: first as a group or load, then as a section with
 * its own `url`, then as an allowed URL, and otherwise refuses it. index_loads goes through every
 * load's parts and resolves each device with empty typed settings, so the configuration and
 * environment supply everything. It files the outputs under the device URL's identity and reports
 * unreadable loads or devices through the optional callback.
 */
#include "exporter/target.hpp"

#include <kavlo/redact.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>

#include "config/device_url.hpp"
#include "config/loads.hpp"

namespace kavlo::exporter {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // Each char is cast to unsigned char because std::tolower is undefined for negative
           // values other than EOF.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// A URL's scheme is read in any case, as the tool reads it ("HTTP://host/").
bool is_url(const std::string& target) {
  return starts_with_ignoring_case(target, "http://") ||
         starts_with_ignoring_case(target, "https://");
}

// The settings of a configured target: nothing is typed, every setting comes from the
// configuration (and the environment).
config::TypedSettings configured() {
  return {};
}

}  // namespace

bool is_configured_target(const config::Configuration& configuration, const std::string& name) {
  return configuration.is_group(name) || config::is_load(configuration.store(), name) ||
         configuration.store().sets_option(name, "url");
}

ProbePlan plan_probe(const config::Configuration& configuration, const std::string& target,
                     const TargetPolicy& policy) {
  // A name that is both a group or load and a url section is planned as a group or load.
  if (configuration.is_group(target) || config::is_load(configuration.store(), target)) {
    // A bad parallel bound refuses the group or load before its members are expanded.
    static_cast<void>(configuration.parallel(target, configured()));
    return config::plan_target(configuration, target, configured());
  }
  if (configuration.store().sets_option(target, "url")) {
    return config::plan_target(configuration, target, configured());
  }
  if (policy.allow_urls && is_url(target)) {
    return config::plan_target(configuration, target,
                               {.credentials = config::CredentialSource::host_section_only});
  }
  throw TargetRefused("Target " + redact_url(target) +
                      " is not a device, group or load of the configuration");
}

LoadIndex index_loads(const config::Configuration& configuration, const LoadLeftOut& left_out) {
  // `left_out` may be an empty std::function, and calling an empty one throws
  // std::bad_function_call.
  const auto tell = [&left_out](const std::string& load, const std::string& message) {
    if (left_out) {
      left_out(load, message);
    }
  };
  LoadIndex index;
  for (const std::string& load : config::load_names(configuration.store())) {
    std::vector<config::LoadPart> parts;
    try {
      parts = config::load_parts(configuration.store(), load);
    } catch (const std::exception& failure) {
      tell(load, failure.what());
      // Only this load is skipped; the loop goes on with the next name.
      continue;
    }
    for (const config::LoadPart& part : parts) {
      std::string identity;
      try {
        identity =
            config::device_url_identity(configuration.resolve(part.device, configured()).url);
      } catch (const std::exception& failure) {
        tell(load, redact_url(part.device) + ": " + failure.what());
        // One unresolvable device drops only its own part; the load's other parts are still
        // indexed.
        continue;
      }
      // operator[] creates an empty list for a new identity. Parts of the same device from several
      // loads append in load order.
      std::vector<LoadOutput>& outputs = index[identity];
      for (const std::size_t id : part.ids) {
        outputs.push_back({.load = load, .id = id});
      }
    }
  }
  return index;
}

}  // namespace kavlo::exporter
