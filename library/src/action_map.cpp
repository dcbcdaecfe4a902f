#include "kavlo/action_map.hpp"

namespace kavlo {

ActionMap::ActionMap(std::initializer_list<value_type> entries) {
  for (const auto& [id, action] : entries) {
    set(id, action);
  }
}

void ActionMap::set(OutputId id, ACTION action) {
  if (auto found = index_.find(id); found != index_.end()) {
    entries_[found->second].second = action;
    return;
  }
  index_.emplace(id, entries_.size());
  entries_.emplace_back(id, action);
}

std::optional<ACTION> ActionMap::find(OutputId id) const {
  if (auto found = index_.find(id); found != index_.end()) {
    return entries_[found->second].second;
  }
  return std::nullopt;
}

}  // namespace kavlo
