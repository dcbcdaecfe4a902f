#pragma once

// Which devices a probe's target stands for, and how each is reached: a device section, a group
// or a load of the configuration file, planned exactly as the kavlo tool plans it; a URL only
// when the exporter allows URL targets. And which outputs the loads of the file name, device by
// device, for the series that join output figures to load names.

#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/plan.hpp"
#include "config/settings.hpp"

namespace kavlo::exporter {

/// A target that the exporter will not probe. Its message names the target without any password
/// a URL holds.
class TargetRefused : public std::runtime_error {
 public:
  using Base = std::runtime_error;
  using Base::Base;
};

/// What a target may be besides a name the configuration holds.
struct TargetPolicy {
  /// Whether a target may be an http or https URL. Its credentials then come from its host's own
  /// section alone: never from DEFAULT or the environment, which hold other devices' credentials.
  bool allow_urls = false;
};

/// The devices of one probe: each member's `shown_word` is the `device` label of its series, its
/// settings or the failure that kept them from being resolved, and the outputs it exports. Every
/// member is read, repeats too: each is a series of its own.
using ProbePlan = config::Plan;

/// Whether `name` is a target of the configuration: a group, a load, or a device section (one
/// that sets its own `url`).
[[nodiscard]] bool is_configured_target(const config::Configuration& configuration,
                                        const std::string& name);

/// The plan for `target`. Throws TargetRefused for a target that is neither configured nor an
/// allowed URL, and the configuration's own failures for a group or load that can't be expanded.
[[nodiscard]] ProbePlan plan_probe(const config::Configuration& configuration,
                                   const std::string& target, const TargetPolicy& policy);

/// One output that a load of the configuration names.
struct LoadOutput {
  std::string load;
  std::size_t id = 0;

  friend bool operator==(const LoadOutput&, const LoadOutput&) = default;
};

/// The outputs that the loads of the configuration name, by the config::device_url_identity of
/// their device's URL; each device's in the order of the loads' names, then of their words.
using LoadIndex = std::map<std::string, std::vector<LoadOutput>>;

/// Hears of a load, or a word of one, that can't be resolved: the load's name and the failure.
using LoadLeftOut = std::function<void(const std::string& load, const std::string& message)>;

/// Every output that the loads of the configuration name, each load's devices resolved as a probe
/// of the load resolves them. A load whose words can't be read, or a word whose device can't be
/// resolved, is left out and told to `left_out`.
[[nodiscard]] LoadIndex index_loads(const config::Configuration& configuration,
                                    const LoadLeftOut& left_out = {});

}  // namespace kavlo::exporter
