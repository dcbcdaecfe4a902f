#pragma once

// What the command line gives the configuration layer.

#include "config/input.hpp"
#include "tool/options.hpp"

namespace kavlo::cli {

/// The settings of `args` as typed, for the configuration to complete.
[[nodiscard]] config::TypedSettings typed_settings(const Options& args);

/// The configuration's input for the run of `args` in the environment `environment`.
[[nodiscard]] config::Input config_input(const Options& args, config::Environment environment);

}  // namespace kavlo::cli
