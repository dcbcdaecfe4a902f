#include "config/plan.hpp"

#include <kavlo/redact.hpp>

#include <algorithm>
#include <map>
#include <utility>

#include "config/device_url.hpp"
#include "config/device_word.hpp"
#include "config/errors.hpp"
#include "config/groups.hpp"
#include "config/loads.hpp"

namespace kavlo::config {

namespace {

// Adds the outputs of `from` to `into`: the whole device when either has it, and each output
// once, with every load that names it.
void merge(OutputSelection& into, const OutputSelection& from) {
  into.all = into.all || from.all;
  for (const SelectedOutput& output : from.ids) {
    const auto same =
        std::find_if(into.ids.begin(), into.ids.end(),
                     [&output](const SelectedOutput& o) { return o.id == output.id; });
    if (same == into.ids.end()) {
      into.ids.push_back(output);
      continue;
    }
    for (const std::string& load : output.loads) {
      if (std::find(same->loads.begin(), same->loads.end(), load) == same->loads.end()) {
        same->loads.push_back(load);
      }
    }
  }
}

// A device word of a target before it is resolved: the outputs the target asks of it, and where
// it was found.
struct PlannedWord {
  std::string word;
  OutputSelection selection;
  WordOrigin origin;
};

// The device words of a target before they are resolved: each word once, with the outputs that
// the target asks of it.
class WordList {
 public:
  explicit WordList(const IniStore& config) : config_(config) {}

  // Adds a group member or the target (`group` is the group that lists it, if any): a load's
  // parts, else the device as a whole.
  void add(const std::string& word, const std::string& group, Plan& plan) {
    check_section_kind(config_, word);
    if (!is_load(config_, word)) {
      add_device(word, {}, {.group = group, .load = {}});
      return;
    }
    if (std::find(plan.loads.begin(), plan.loads.end(), word) == plan.loads.end()) {
      plan.loads.push_back(word);
    }
    for (LoadPart& part : load_parts(config_, word)) {
      OutputSelection selection{.all = false, .ids = {}};
      for (const std::size_t id : part.ids) {
        selection.ids.push_back({.id = id, .loads = {word}});
      }
      add_device(std::move(part.device), selection, {.group = group, .load = word});
    }
  }

  [[nodiscard]] std::vector<PlannedWord>& words() { return words_; }

 private:
  void add_device(std::string word, const OutputSelection& selection, WordOrigin origin) {
    const auto [found, fresh] = index_.emplace(word, words_.size());
    if (!fresh) {
      merge(words_[found->second].selection, selection);
      return;
    }
    if (words_.size() == max_group_members) {
      throw GroupError("The target stands for more than " + std::to_string(max_group_members) +
                       " devices");
    }
    words_.push_back(
        {.word = std::move(word), .selection = selection, .origin = std::move(origin)});
  }

  const IniStore& config_;
  std::map<std::string, std::size_t> index_;
  std::vector<PlannedWord> words_;
};

}  // namespace

Plan plan_target(const Configuration& configuration, const std::string& target,
                 const TypedSettings& typed, const PlanNote& note) {
  Plan plan;
  const IniStore& store = configuration.store();
  WordList words(store);
  if (configuration.is_group(target) || is_load(store, target)) {
    check_section_kind(store, target);
    plan.group = true;
    if (configuration.is_group(target)) {
      for (const GroupMember& member : group_entries(store, target)) {
        words.add(member.word, member.group, plan);
      }
    } else {
      words.add(target, {}, plan);
    }
    plan.parallel = configuration.parallel(target, typed);
  } else {
    check_section_kind(store, target);
    words.add(target, {}, plan);
  }
  // Checked only for a set, so that a bad key in a shared DEFAULT section doesn't stop get and
  // info.
  if (typed.switching) {
    plan.stagger = configuration.stagger(target, typed);
  }
  std::map<std::string, std::size_t> first_of_identity;
  plan.members.reserve(words.words().size());
  for (std::size_t index = 0; index < words.words().size(); ++index) {
    PlannedWord& word = words.words()[index];
    PlannedMember& member = plan.members.emplace_back();
    member.word = std::move(word.word);
    member.shown_word = redact_url(member.word);
    member.outputs = std::move(word.selection);
    member.group = word.origin.group;
    try {
      const std::string device = device_text(store, configuration.path(), member.word, word.origin);
      member.settings = configuration.resolve(device, typed, [&note, index](std::string step) {
        if (note) {
          note(index, std::move(step));
        }
      });
    } catch (...) {
      member.failure = std::current_exception();
      continue;
    }
    const auto [first, fresh] =
        first_of_identity.emplace(device_url_identity(member.settings->url), index);
    if (!fresh) {
      member.repeat_of = first->second;
      merge(plan.members[first->second].outputs, member.outputs);
    }
  }
  return plan;
}

}  // namespace kavlo::config
