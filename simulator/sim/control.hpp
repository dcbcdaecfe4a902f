#pragma once

// Checking of a control document: {"Outputs": [{"ID": 1, "Action": 1}, ...]}. The whole
// document is checked before anything is applied, so a bad entry anywhere changes nothing.

#include <string_view>
#include <vector>

#include "sim/device_model.hpp"

namespace kavlo::sim {

/// The commands of a control document for a device with `num_outputs` outputs, in document
/// order. Throws ControlError saying what is wrong. Members other than "ID" and "Action" are
/// ignored; an empty "Outputs" array gives no commands.
[[nodiscard]] std::vector<Command> parse_control_document(std::string_view body, int num_outputs);

}  // namespace kavlo::sim
