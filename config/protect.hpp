#pragma once

// Protected outputs: those that a `set` may cut power to only with --force. A device section
// names them with a `protected` key of output IDs and ranges, separated by blanks or commas; a
// load section protects all of its outputs with `protected = yes`:
//
//     [pdu3]
//     url = https://192.0.2.3
//     protected = 1 3-4
//
//     [db01]
//     outputs = pdu3:7 pdu4:7
//     protected = yes
//
// Protection belongs to the device, not to the word that names it: an output is protected
// whether the run reaches it through its section, its URL in any spelling, a group or a load.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.hpp"
#include "config/plan.hpp"

namespace kavlo::config {

/// The output IDs of a device section's `protected` value ("1 3", "1-4,7"), each once, in
/// ascending order. Throws SettingError naming the section for an empty value, an ID that is not
/// a whole number from 1 to max_load_outputs, and a descending range.
[[nodiscard]] std::vector<std::size_t> parse_protected_ids(std::string_view section,
                                                           std::string_view text);

/// A load section's `protected` value: yes, true, on or 1 protects, no, false, off or 0 doesn't
/// (in any case). Throws SettingError naming the section for any other text.
[[nodiscard]] bool parse_protected_flag(std::string_view section, std::string_view text);

/// Fills each member's `protected_outputs` from every section of `config` that sets `protected`
/// itself: device sections (and sections that only a device word names) by the URL they reach,
/// compared as device_url_identity compares them, loads by their parts. Throws SettingError for a
/// value that parse_protected_ids or parse_protected_flag refuses, and for `protected` in a
/// group's section or in DEFAULT, where it would protect more than an operator reads there;
/// throws what load_parts throws for a protected load.
void protect_plan(const IniStore& config, Plan& plan);

}  // namespace kavlo::config
