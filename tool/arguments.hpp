#pragma once

// Turns the words after `get` and `set` into output IDs and actions, checked against the number of
// outputs the device reports.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <kavlo/kavlo.hpp>

namespace kavlo::cli {

/// The IDs named by `id_strs`: individual IDs in the order given (repeats kept), or every ID from
/// 1 to `num_outputs` for the word "all" in any case. Throws KavloException for a word that is
/// neither, and for "all" mixed with individual IDs.
[[nodiscard]] std::vector<OutputId> get_ids(const std::vector<std::string>& id_strs,
                                            std::int64_t num_outputs);

/// The actions named by ID ACTION word pairs, in command-line order (ascending IDs for "all").
/// Throws KavloException for an odd number of words, a bad ID, "all" mixed with individual IDs
/// and a repeated ID; a bad action word throws InvalidAction (outside the error family).
[[nodiscard]] ActionMap get_output_actions(const std::vector<std::string>& ids_and_actions,
                                           std::int64_t num_outputs);

/// The action an action word names: a member name in any case, or a decimal code 0 to 6 (blanks
/// around it and a sign allowed). Throws InvalidAction "'<s>' is not a valid ACTION" otherwise.
[[nodiscard]] ACTION str2action(std::string_view s);

}  // namespace kavlo::cli
