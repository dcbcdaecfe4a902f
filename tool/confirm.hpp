#pragma once

// `set --wait` in the tool's words: the typed ID ACTION words as the library's confirmed switch
// (kavlo::switch_and_confirm) takes them, its steps in the words of a trace, and its misses as
// the lines the tool prints.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "config/settings.hpp"
#include "tool/arguments.hpp"

namespace kavlo::cli {

/// Whether the ID ACTION words ask for a TOGGLE anywhere (a word that names no action asks
/// nothing; it fails later, where the words are checked).
[[nodiscard]] bool asks_toggle(const std::vector<std::string>& id_and_action);

/// The member to switch and confirm within the bound the settings resolved.
[[nodiscard]] ConfirmMember wait_member(FleetMember member, const config::WaitBound& bound);

/// The actions that the ID ACTION words ask of a member, checked against its number of outputs
/// as `set` checks them.
[[nodiscard]] Fleet::DecideActions wait_actions(const SetRequest& request);

/// wait_actions for the ID ACTION words as typed.
[[nodiscard]] Fleet::DecideActions wait_actions(const std::vector<std::string>& id_and_action);

/// Hears of a step for the member of that index, for its failure's trace.
using MemberNote = std::function<void(std::size_t index, const std::string& step)>;

/// The options of a `set --wait` with these words: the outputs read once before switching when
/// they ask for a TOGGLE, each step heard by `note` in the words of the trace ("switching the
/// outputs"), and `stop`'s signals caught when given.
[[nodiscard]] ConfirmOptions wait_options(const SetRequest& request, std::size_t parallel,
                                          const MemberNote& note, StopSignals* stop = nullptr);

/// wait_options for the ID ACTION words as typed.
[[nodiscard]] ConfirmOptions wait_options(const std::vector<std::string>& id_and_action,
                                          std::size_t parallel, const MemberNote& note,
                                          StopSignals* stop = nullptr);

/// The error stream's lines of the outputs that missed, one each.
[[nodiscard]] std::vector<std::string> miss_lines(const ConfirmResult& result);

}  // namespace kavlo::cli
