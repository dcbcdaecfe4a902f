#pragma once

// Loads: the outputs that feed one machine, on one device or several. A load section names them
// with an `outputs` key of words DEVICE:IDS, separated by blanks:
//
//     [web07]
//     outputs = pdu3:5 pdu4:5
//
//     [storage]
//     outputs = pdu[1-2]:1-4,7 http://192.0.2.9:8080:2
//
// DEVICE is what a group member may be (a device section or a URL, bracketed ranges expanded);
// IDS, after the word's last colon, is a list of output IDs and ranges. As the IDs hold no colon,
// a URL's port stays where it is: the word always ends in ":IDS".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.hpp"

namespace kavlo::config {

/// The most outputs one word of a load may name, and the highest ID it may name.
inline constexpr std::size_t max_load_outputs = 10'000;

/// One word of a load: a device word and the IDs of its outputs, each once, in the order listed.
struct LoadPart {
  std::string device;
  std::vector<std::size_t> ids;

  friend bool operator==(const LoadPart&, const LoadPart&) = default;
};

/// Whether `name` is a load: a section that sets `outputs` itself.
[[nodiscard]] bool is_load(const IniStore& config, std::string_view name);

/// Throws SectionKindError when the section `name` sets more than one of `url` (a device),
/// `devices` (a group) and `outputs` (a load) itself.
void check_section_kind(const IniStore& config, std::string_view name);

/// One word of the load `load` read: the device word before the last colon, as written, and the
/// IDs after it ("5", "1-4,7"). Throws LoadError naming the load for a word without a colon, an
/// empty device or ID list, an ID that is not a whole number from 1 to max_load_outputs, a
/// descending range, and more than max_load_outputs IDs.
[[nodiscard]] LoadPart parse_load_word(std::string_view load, std::string_view word);

/// The parts of the load `name`, in the order its words list them, each word's device with its
/// ranges expanded (see expand_ranges), a device the load names twice merged into its first part.
/// Throws LoadError for a load without words, a word parse_load_word refuses, and a device word
/// that is a group or a load; GroupError for a range that expand_ranges refuses; IniLookupError
/// for a value that can't be resolved.
[[nodiscard]] std::vector<LoadPart> load_parts(const IniStore& config, const std::string& name);

/// The loads of the file, in the order of their names.
[[nodiscard]] std::vector<std::string> load_names(const IniStore& config);

}  // namespace kavlo::config
