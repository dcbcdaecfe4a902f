#pragma once

// Suggestions for a mistyped name, as version control tools suggest a command: the names within a
// small edit distance of what was typed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::config {

/// The optimal string alignment distance of `a` and `b`: the fewest insertions, deletions,
/// substitutions and swaps of two neighbouring bytes that turn one into the other.
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

/// The names of `candidates` closest to `typed`, in the candidates' order: those at the smallest
/// distance, when that distance is at most 3 and less than half of `typed`'s length (so that a
/// short word doesn't match everything). None when no name is that close.
[[nodiscard]] std::vector<std::string> closest_names(std::string_view typed,
                                                     const std::vector<std::string>& candidates);

/// " (did you mean 'a'?)", " (did you mean 'a' or 'b'?)", with the names quoted as messages quote
/// texts from a file; empty for no names.
[[nodiscard]] std::string did_you_mean(const std::vector<std::string>& names);

}  // namespace kavlo::config
