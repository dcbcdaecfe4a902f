#pragma once

// The words of `get` and `set` on a target that reaches loads: ALL, or the names of the target's
// loads (each with an action, for set), instead of output IDs. They are read and checked against
// the plan before anything is sent; each member's outputs and actions then follow from the
// outputs that the plan selected of it (config::OutputSelection).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "config/plan.hpp"
#include "tool/request.hpp"

namespace kavlo::cli {

class LoadWords {
 public:
  /// The words of `request` on `plan`, a plan that reaches loads: for get the ID words, for set
  /// the ID ACTION words, in which each ID word is ALL (in any case) or the name of a load of the
  /// target, ALL and names not mixed. Throws KavloException, naming what it refuses, for an
  /// output ID (a word of digits), a name that is not one of the target's loads, ALL mixed with
  /// names, and with set: an odd number of words, a word that names no action, a load given two
  /// actions, and two loads that ask different actions of one output of a member.
  LoadWords(const config::Plan& plan, const CommandRequest& request);

  /// Whether a member with `selection` has outputs to read or switch: with ALL every member has,
  /// with names a member that one of the named loads reaches.
  [[nodiscard]] bool concerns(const config::OutputSelection& selection) const;

  /// The IDs to read of a member with `selection` and `num_outputs` outputs: with ALL every ID
  /// when the member is named as a whole, else its loads' outputs in the loads' order; with names
  /// the outputs of the named loads. Throws KavloException for an output of a load past
  /// `num_outputs` (with ALL on a member named as a whole too): the device lacks it.
  [[nodiscard]] std::vector<OutputId> ids(const config::OutputSelection& selection,
                                          std::int64_t num_outputs) const;

  /// The actions for a member with `selection` and `num_outputs` outputs: each output that ids()
  /// names, with the action of ALL or of the load that names it.
  [[nodiscard]] ActionMap actions(const config::OutputSelection& selection,
                                  std::int64_t num_outputs) const;

 private:
  // The first named load of an output, when one names it.
  [[nodiscard]] const std::string* named_load(const config::SelectedOutput& output) const;

  void read_get_words(const config::Plan& plan, const CommandRequest& request);
  void read_set_words(const config::Plan& plan, const CommandRequest& request);
  // Whether `word` is ALL, else (it is a load of the target) false; refuses any other word, and
  // ALL mixed with names.
  bool read_id_word(const config::Plan& plan, const CommandRequest& request,
                    const std::string& word);
  void refuse_conflicts(const config::Plan& plan) const;

  bool all_ = false;
  std::optional<ACTION> all_action_;  // set ALL: the action
  // The named loads, with their action for set (NOCHANGE for get).
  std::map<std::string, ACTION, std::less<>> named_;
};

}  // namespace kavlo::cli
