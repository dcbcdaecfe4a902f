#pragma once

// Groups of devices in the configuration file: a section with a `devices` key lists device words
// (device section names or URLs, or further groups), with numeric ranges in brackets expanded the
// way host lists are: "pdu[1-8]", "pdu[01-16].lab", "rack[1,3,5-7]".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.hpp"

namespace kavlo::config {

/// The most devices one group, or one word of it, may stand for.
inline constexpr std::size_t max_group_members = 10'000;

/// The words that `word` stands for, every bracketed range expanded, in ascending order of each
/// range and left to right. A bracket that holds anything but digits, commas and hyphens (an IPv6
/// literal such as "[::1]") is kept as it is. Zero padding is kept: "[01-16]" gives "01" to "16".
/// Throws GroupError for a range that is empty, descending or malformed, and for more
/// than max_group_members words; its message shows the word as quoted_text shows redact_url's
/// form of it, and leaves out a range's text that this form hides.
[[nodiscard]] std::vector<std::string> expand_ranges(std::string_view word);

/// The words of a `devices` value: separated by blanks or commas, except commas inside brackets.
[[nodiscard]] std::vector<std::string> split_device_list(std::string_view text);

/// Whether `name` is a group: a section that sets `devices` itself.
[[nodiscard]] bool is_group(const IniStore& config, std::string_view name);

/// One device word of a group, and the group whose `devices` lists it (the group asked for, or
/// one nested in it).
struct GroupMember {
  std::string word;
  std::string group;

  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

/// The device words of the group `name`, in the group's order: ranges expanded, groups named in it
/// replaced by their members (nested to any depth), each word kept once (where it first appears,
/// with the group that lists it there). Throws GroupError for a group that names itself
/// (directly or through others), a group without members, or more than max_group_members
/// members; IniLookupError for a value that can't be resolved.
[[nodiscard]] std::vector<GroupMember> group_entries(const IniStore& config,
                                                     const std::string& name);

/// The words of group_entries, without their groups.
[[nodiscard]] std::vector<std::string> group_members(const IniStore& config,
                                                     const std::string& name);

}  // namespace kavlo::config
