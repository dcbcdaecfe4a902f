#include "config/plan.hpp"

#include <kavlo/redact.hpp>

#include <map>
#include <utility>

#include "config/device_url.hpp"

namespace kavlo::config {

Plan plan_target(const Configuration& configuration, const std::string& target,
                 const TypedSettings& typed, const PlanNote& note) {
  Plan plan;
  std::vector<std::string> words;
  if (configuration.is_group(target)) {
    plan.group = true;
    words = configuration.group_members(target);
    plan.parallel = configuration.parallel(target, typed);
  } else {
    words.push_back(target);
  }
  std::map<std::string, std::size_t> first_of_identity;
  plan.members.reserve(words.size());
  for (std::size_t index = 0; index < words.size(); ++index) {
    PlannedMember& member = plan.members.emplace_back();
    member.word = std::move(words[index]);
    member.shown_word = redact_url(member.word);
    try {
      member.settings = configuration.resolve(member.word, typed, [&note, index](std::string step) {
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
    }
  }
  return plan;
}

}  // namespace kavlo::config
