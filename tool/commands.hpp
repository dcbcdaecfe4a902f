#pragma once

// The tool's three commands. Each runs against a device made with write credentials and no
// identity read yet, prints its result on `out`, and lets every failure pass to the driver.

#include <functional>
#include <iosfwd>
#include <string>

#include <kavlo/kavlo.hpp>

#include "options.hpp"

namespace kavlo::cli {

/// Tells the driver what a command is about to do, so that a failure's trace can say where it
/// arose.
using StepNote = std::function<void(std::string)>;

/// How a command prints the texts that the device sent (names, values, member names).
enum class DeviceText {
  as_sent,           ///< byte for byte, for files, pipes and scripts
  visible_controls,  ///< control characters other than tab escaped, for a terminal
};

/// Prints the state table of the requested outputs: two read exchanges, all records collected
/// before anything is printed.
void command_get(JsonDevice& device, const Options& args, std::ostream& out,
                 DeviceText text = DeviceText::as_sent, const StepNote& note = {});

/// Applies the requested actions: one read exchange, then one control exchange. Prints nothing.
void command_set(JsonDevice& device, const Options& args, std::ostream& out,
                 DeviceText text = DeviceText::as_sent, const StepNote& note = {});

/// Prints the device information: one read exchange. A member whose value is not an object fails
/// after its name has been printed.
void command_info(JsonDevice& device, const Options& args, std::ostream& out,
                  DeviceText text = DeviceText::as_sent, const StepNote& note = {});

/// The handler for `command`.
void run_command(Command command, JsonDevice& device, const Options& args, std::ostream& out,
                 DeviceText text = DeviceText::as_sent, const StepNote& note = {});

}  // namespace kavlo::cli
