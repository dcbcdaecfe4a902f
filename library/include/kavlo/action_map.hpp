#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "kavlo/action.hpp"

namespace kavlo {

/// An output ID as callers give it.
using OutputId = std::int64_t;

/// A map from output ID to action that keeps its entries in the order in which they were added;
/// that order becomes the order of the control document.
///
///     kavlo::ActionMap actions{{4, kavlo::ACTION::ON}, {2, kavlo::ACTION::OFF}};
///     actions.set(7, kavlo::ACTION::TOGGLE);  // appended after 2
class ActionMap {
 public:
  using value_type = std::pair<OutputId, ACTION>;
  using const_iterator = std::vector<value_type>::const_iterator;

  ActionMap() = default;
  /// Adds the entries in order; a repeated ID keeps its first place and takes the later action.
  ActionMap(std::initializer_list<value_type> entries);

  /// Adds an entry at the end, or changes the action of an ID already present in its place.
  void set(OutputId id, ACTION action);
  /// Whether `id` has an entry.
  [[nodiscard]] bool contains(OutputId id) const { return index_.contains(id); }
  /// The action for `id`, if it has an entry.
  [[nodiscard]] std::optional<ACTION> find(OutputId id) const;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }

  /// Equal when both hold the same entries in the same order.
  friend bool operator==(const ActionMap& a, const ActionMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  std::vector<value_type> entries_;
  std::map<OutputId, std::size_t> index_;
};

}  // namespace kavlo
