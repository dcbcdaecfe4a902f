/*
 * Reads the load words of a get or set command against the target's plan, then tells each group
 * member which of its outputs those words select and, for set, what to do with each. The
 * constructor records either ALL or named loads with their actions (NOCHANGE for get), refusing
 * words that are not loads of the target, mixes of ALL and names, and set words that would give
 * one output two different actions. Afterwards concerns decides whether a member is contacted, ids
 * checks the selected outputs against the device's count, and actions builds on ids to pair each
 * chosen output with its action.
 */
#include "tool/load_words.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tool/arguments.hpp"

namespace kavlo::cli {

namespace {

constexpr const char* mixed_names = "Expecting either load names or 'ALL'";

// A word that reads as output IDs or ranges of them ("5", "1-4,7").
bool reads_as_ids(std::string_view word) {
  // Needs at least one digit, so a bare "-" or "," is refused as an unknown load rather than as
  // output IDs.
  return std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == ','; });
}

// Up to three of the loads by name, then how many more there are.
std::string some_of(const std::vector<std::string>& loads) {
  constexpr std::size_t shown = 3;
  std::string text;
  for (std::size_t i = 0; i < loads.size() && i < shown; ++i) {
    text += (i == 0 ? "" : ", ") + loads[i];
  }
  // With five loads this gives "a, b, c and 2 more".
  if (loads.size() > shown) {
    text += " and " + std::to_string(loads.size() - shown) + " more";
  }
  return text;
}

bool is_load_of(const config::Plan& plan, std::string_view word) {
  return std::find(plan.loads.begin(), plan.loads.end(), word) != plan.loads.end();
}

// The refusal of a word that is neither ALL nor a load of the target. A section name, the
// target's and the loads', comes from the file: its control characters are shown, not sent.
[[noreturn]] void refuse_word(const config::Plan& plan, const std::string& target,
                              const std::string& word) {
  // A target that is itself a load is told to give its own name; a target holding several loads
  // gets some of them listed.
  const bool target_is_load = is_load_of(plan, target);
  if (reads_as_ids(word)) {
    throw KavloException(visible_controls(
        target_is_load ? target + " is a load: give ALL or a load's name, not output IDs"
                       : target + " holds loads (" + some_of(plan.loads) +
                             "): give ALL or a load's name, not output IDs"));
  }
  throw KavloException(target_is_load
                           ? quoted_text(word) + " is not the load " + visible_controls(target) +
                                 ": give ALL or " + visible_controls(target)
                           : quoted_text(word) + " is not a load of " + visible_controls(target) +
                                 ": give ALL or one of its loads (" +
                                 visible_controls(some_of(plan.loads)) + ")");
}

ACTION action_word(const std::string& word) {
  try {
    return str2action(word);
  } catch (const InvalidAction& invalid) {
    // Refused before anything is sent, as the run's own failure.
    throw KavloException(invalid.what());
  }
}

std::string outputs_text(std::int64_t count) {
  return std::to_string(count) + (count == 1 ? " output" : " outputs");
}

}  // namespace

LoadWords::LoadWords(const config::Plan& plan, const CommandRequest& request) {
  // Only set can conflict, since get only reads and info always takes every output.
  switch (request.command) {
    case Command::get:
      read_get_words(plan, request);
      break;
    case Command::set:
      read_set_words(plan, request);
      refuse_conflicts(plan);
      break;
    case Command::info:
      all_ = true;
      break;
  }
}

bool LoadWords::read_id_word(const config::Plan& plan, const CommandRequest& request,
                             const std::string& word) {
  // ALL after a name, or a name after ALL, is refused; ALL given twice passes.
  if (is_all(word)) {
    if (!named_.empty()) {
      throw KavloException(mixed_names);
    }
    all_ = true;
    return true;
  }
  // An unknown word is refused before the mix check, so "ALL x" reports x as not a load rather
  // than the mix.
  if (!is_load_of(plan, word)) {
    refuse_word(plan, request.target, word);
  }
  if (all_) {
    throw KavloException(mixed_names);
  }
  return false;
}

void LoadWords::read_get_words(const config::Plan& plan, const CommandRequest& request) {
  // get with no words reads every output, as if ALL had been given.
  all_ = request.get.id.empty();
  for (const std::string& word : request.get.id) {
    if (!read_id_word(plan, request, word)) {
      // Read twice, shown once: each output is read once.
      named_.emplace(word, ACTION::NOCHANGE);
    }
  }
}

void LoadWords::read_set_words(const config::Plan& plan, const CommandRequest& request) {
  const std::vector<std::string>& words = request.set.words();
  // Words pair as load then action, e.g. "a off b on"; an odd count is refused before any word is
  // checked.
  if (words.size() % 2 != 0) {
    throw KavloException("Expecting ID ACTION pairs but got an odd number of arguments (" +
                         std::to_string(words.size()) + ")");
  }
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    const std::string& word = words[i];
    // A second ALL pair replaces the first one's action.
    if (read_id_word(plan, request, word)) {
      all_action_ = action_word(words[i + 1]);
      continue;
    }
    if (named_.contains(word)) {
      throw KavloException("Multiple actions given for load " + quoted_text(word) +
                           " but expecting only one");
    }
    // The load is checked before its action, so when both are wrong the load is reported.
    named_.emplace(word, action_word(words[i + 1]));
  }
}

void LoadWords::refuse_conflicts(const config::Plan& plan) const {
  if (all_) {
    return;
  }
  for (const config::PlannedMember& member : plan.members) {
    if (member.repeat_of) {
      continue;  // its outputs are its first member's
    }
    for (const config::SelectedOutput& output : member.outputs.ids) {
      // first is the earliest named load among the output's loads; each later named load must ask
      // the same action, so two loads sharing an output may both be named only if they agree.
      const std::string* first = nullptr;
      for (const std::string& load : output.loads) {
        const auto named = named_.find(load);
        if (named == named_.end()) {
          continue;
        }
        if (first == nullptr) {
          first = &load;
          continue;
        }
        const ACTION asked = named_.find(*first)->second;
        if (named->second != asked) {
          throw KavloException(visible_controls(
              "Output " + std::to_string(output.id) + " of " + member.shown_word + " is in " +
              *first + " (" + std::string(action_name(asked)) + ") and " + load + " (" +
              std::string(action_name(named->second)) + "): nothing was switched"));
        }
      }
    }
  }
}

// The first named load in the output's own order decides its action and the name used in errors
// when several named loads hold it.
const std::string* LoadWords::named_load(const config::SelectedOutput& output) const {
  for (const std::string& load : output.loads) {
    if (named_.contains(load)) {
      return &load;
    }
  }
  return nullptr;
}

bool LoadWords::concerns(const config::OutputSelection& selection) const {
  // False means the member is neither contacted nor reported.
  return all_ || std::any_of(selection.ids.begin(), selection.ids.end(),
                             [this](const config::SelectedOutput& output) {
                               return named_load(output) != nullptr;
                             });
}

std::vector<OutputId> LoadWords::ids(const config::OutputSelection& selection,
                                     std::int64_t num_outputs) const {
  std::vector<OutputId> ids;
  for (const config::SelectedOutput& output : selection.ids) {
    // Under ALL every selected output is kept; otherwise only those in a named load.
    const std::string* load = all_ ? nullptr : named_load(output);
    if (!all_ && load == nullptr) {
      continue;
    }
    const auto id = static_cast<OutputId>(output.id);
    // An ID above the device's count is refused, e.g. output 9 on a device with 8 outputs; under
    // ALL the message names the output's first load.
    if (id > num_outputs) {
      throw KavloException("Load " + (load != nullptr ? *load : output.loads.front()) +
                           " names output " + std::to_string(id) + " but the device has " +
                           outputs_text(num_outputs));
    }
    ids.push_back(id);
  }
  // A whole-device selection under ALL becomes 1 to num_outputs, e.g. 1 to 8, after the listed IDs
  // were checked.
  if (all_ && selection.all) {
    ids.clear();
    for (OutputId id = 1; id <= num_outputs; ++id) {
      ids.push_back(id);
    }
  }
  return ids;
}

ActionMap LoadWords::actions(const config::OutputSelection& selection,
                             std::int64_t num_outputs) const {
  ActionMap actions;
  // Checked against the device by ids(), which also gives ALL's order.
  const std::vector<OutputId> chosen = ids(selection, num_outputs);
  // Under ALL, each chosen output takes the single action of the ALL pair.
  if (all_) {
    for (const OutputId id : chosen) {
      actions.set(id, *all_action_);
    }
    return actions;
  }
  // The named outputs, in the order ids() gave them.
  for (const config::SelectedOutput& output : selection.ids) {
    // The action is that of the output's first named load; refuse_conflicts already ensured any
    // other named load agrees.
    if (const std::string* load = named_load(output)) {
      actions.set(static_cast<OutputId>(output.id), named_.find(*load)->second);
    }
  }
  return actions;
}

}  // namespace kavlo::cli
