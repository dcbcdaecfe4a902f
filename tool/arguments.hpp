#pragma once

// Turns the words after `get` and `set` into output IDs and actions, checked against the number of
// outputs the device reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavlo/kavlo.hpp>

namespace kavlo::cli {

/// Whether an ID word is "all", in any case.
[[nodiscard]] bool is_all(std::string_view word);

/// The IDs named by `id_strs`: individual IDs in the order given (repeats kept), or every ID from
/// 1 to `num_outputs` for the word "all" in any case. Throws KavloException for a word that is
/// neither, and for "all" mixed with individual IDs.
[[nodiscard]] std::vector<OutputId> get_ids(const std::vector<std::string>& id_strs,
                                            std::int64_t num_outputs);

/// The ID ACTION words of `set`, read once when the command line is: each ID word's form and
/// each action word's action, or the message of its failure. Nothing is reported until the words
/// are checked against a device (actions()), so that every fault is reported where, and in the
/// order in which, a check of the words as typed reports it.
class SetRequest {
 public:
  SetRequest() = default;
  explicit SetRequest(std::vector<std::string> words);

  /// The words as typed.
  [[nodiscard]] const std::vector<std::string>& words() const noexcept { return words_; }

  /// Whether an action word names TOGGLE (one that names no action doesn't count).
  [[nodiscard]] bool asks_toggle() const;

  /// The actions for a device of `num_outputs` outputs, as get_output_actions gives them.
  [[nodiscard]] ActionMap actions(std::int64_t num_outputs) const;

 private:
  struct Pair {
    std::string id_word{};
    bool all = false;                // the ID word is "all", in any case
    std::optional<OutputId> id{};    // the ID word's number, not yet checked against a device
    std::optional<ACTION> action{};  // the action word's action, else:
    std::string action_failure{};    // the message of the word that names none
  };

  [[nodiscard]] static ACTION action_of(const Pair& pair);

  std::vector<std::string> words_;
  std::vector<Pair> pairs_;
};

/// The actions named by ID ACTION word pairs, in command-line order (ascending IDs for "all").
/// Throws KavloException for an odd number of words, a bad ID, "all" mixed with individual IDs
/// and a repeated ID; a bad action word throws InvalidAction (outside the error family).
[[nodiscard]] ActionMap get_output_actions(const std::vector<std::string>& ids_and_actions,
                                           std::int64_t num_outputs);

/// The action an action word names: a member name in any case, or a decimal code 0 to 6 (blanks
/// around it and a sign allowed). Throws InvalidAction "'<s>' is not a valid ACTION" otherwise.
[[nodiscard]] ACTION str2action(std::string_view s);

}  // namespace kavlo::cli
