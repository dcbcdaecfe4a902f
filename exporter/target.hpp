#pragma once

// Which devices a probe's target stands for, and how each is reached: a device section or a
// group of the configuration file, planned exactly as the kavlo tool plans it; a URL only when
// the exporter allows URL targets.

#include <stdexcept>
#include <string>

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

/// The devices of one probe: each member's `shown_word` is the `device` label of its series, and
/// its settings or the failure that kept them from being resolved. Every member is read, repeats
/// too: each is a series of its own.
using ProbePlan = config::Plan;

/// Whether `name` is a target of the configuration: a group, or a device section (one that sets
/// its own `url`).
[[nodiscard]] bool is_configured_target(const config::Configuration& configuration,
                                        const std::string& name);

/// The plan for `target`. Throws TargetRefused for a target that is neither configured nor an
/// allowed URL, and the configuration's own failures for a group that can't be expanded.
[[nodiscard]] ProbePlan plan_probe(const config::Configuration& configuration,
                                   const std::string& target, const TargetPolicy& policy);

}  // namespace kavlo::exporter
