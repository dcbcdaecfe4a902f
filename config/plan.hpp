#pragma once

// The plan for a target: the devices it stands for, in order, each with its checked settings or
// the configuration fault that stopped it, and the outputs of each that the run concerns. A
// single device is a plan of one member; a group, of its members.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/input.hpp"
#include "config/settings.hpp"

namespace kavlo::config {

/// One output that loads of the target name, and those loads, in the order the plan met them.
struct SelectedOutput {
  std::size_t id = 0;  ///< 1-based
  std::vector<std::string> loads;

  friend bool operator==(const SelectedOutput&, const SelectedOutput&) = default;
};

/// The outputs of one member that a run concerns: all of them when the target names the device
/// as a whole (itself, or through a group), and the outputs that its loads name, each once, in
/// the order the loads list them. A device that a target reaches only through loads has `all`
/// false.
struct OutputSelection {
  bool all = true;
  std::vector<SelectedOutput> ids;

  friend bool operator==(const OutputSelection&, const OutputSelection&) = default;
};

/// An output that the configuration protects, and the section that protects it (the first in
/// the order of section names, when several do).
struct ProtectedOutput {
  std::size_t id = 0;  ///< 1-based
  std::string section;

  friend bool operator==(const ProtectedOutput&, const ProtectedOutput&) = default;
};

/// One device of a plan.
struct PlannedMember {
  std::string word;        ///< the device word, as the target, its group or its load gives it
  std::string shown_word;  ///< the word as messages show it: a URL without its password
  /// The innermost group that brought the member into the target: the group whose `devices`
  /// lists it, or lists the load that names it; empty when no group does (a target that is one
  /// device, or the parts of a load that is the target).
  std::string group;
  std::optional<DeviceSettings> settings;  ///< set unless `failure` is
  std::exception_ptr failure;              ///< the configuration fault that stopped the member
  /// The outputs the run concerns. A repeat's selection is merged into its first member's too,
  /// which is the one that runs.
  OutputSelection outputs;
  /// The earlier member that reaches the same device (same device_url_identity), when there is
  /// one: a device that two words name runs once, under the first.
  std::optional<std::size_t> repeat_of;
  /// The device's protected outputs in ascending order of ID, filled by protect_plan for a member
  /// that runs; empty otherwise.
  std::vector<ProtectedOutput> protected_outputs;

  /// Whether the member runs: its settings were resolved and it repeats no earlier member.
  [[nodiscard]] bool runs() const { return settings && !repeat_of; }
};

/// The devices of a target and how many exchanges may be under way at once.
struct Plan {
  bool group = false;        ///< a group or a load: the members are reported by their words
  std::size_t parallel = 1;  ///< a group's bound (see Configuration::parallel); 1 for one device
  /// A set's steps (see Configuration::stagger); none for other commands and unstaggered sets.
  std::optional<Stagger> stagger;
  std::vector<PlannedMember> members;
  std::vector<std::string> loads;  ///< the loads the target reaches, in the order met

  /// Whether the target reaches any load.
  [[nodiscard]] bool has_loads() const { return !loads.empty(); }
};

/// Hears the steps of a member's resolving, for a failure's trace: its index and the step.
using PlanNote = std::function<void(std::size_t member, std::string step)>;

/// The plan for `target`: each device word as device_text reads it (a word that names nothing
/// fails as its member's failure); a group's members in the group's order (see group_members), a
/// load's parts in its order (see load_parts), a group's loads replaced by their parts where they
/// stand; the parallel bound of the group or load; the stagger of a set (`typed.switching`); then
/// each member resolved with `typed`; anything else one device. A member whose settings fail keeps
/// its failure and the others are planned on. Throws what group_members, load_parts and
/// Configuration::parallel throw, for a failure of the group or a load itself, and SectionKindError
/// for a target or member section that is more than one kind.
[[nodiscard]] Plan plan_target(const Configuration& configuration, const std::string& target,
                               const TypedSettings& typed, const PlanNote& note = {});

}  // namespace kavlo::config
