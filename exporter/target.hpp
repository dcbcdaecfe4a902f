#pragma once

// Which devices a probe's target stands for, and how each is reached: a device section or a
// group of the configuration file, resolved exactly as the kavlo tool resolves it; a URL only
// when the exporter allows URL targets.

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings.hpp"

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

/// One device of a probe: the `device` label of its series, and its settings, or the failure that
/// kept them from being resolved.
struct PlannedDevice {
  std::string label;
  std::optional<cli::DeviceSettings> settings;
  std::exception_ptr failure;
};

/// The devices of one target and how many may be read at once.
struct ProbePlan {
  std::vector<PlannedDevice> devices;
  std::size_t parallel = 1;
};

/// Whether `name` is a target of the configuration: a group, or a device section (one that sets
/// its own `url`).
[[nodiscard]] bool is_configured_target(const cli::Configuration& configuration,
                                        const std::string& name);

/// The plan for `target`. Throws TargetRefused for a target that is neither configured nor an
/// allowed URL, and the configuration's own failures for a group that can't be expanded.
[[nodiscard]] ProbePlan plan_probe(const cli::Configuration& configuration,
                                   const std::string& target, const TargetPolicy& policy);

}  // namespace kavlo::exporter
