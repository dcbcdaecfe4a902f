/*
 * Turns each section's `protected` key into the protected outputs of a plan's members.
 * protect_plan first gathers one Protecting record per source: a device section with its own url
 * by the identity of that URL, a section without one by its name as a host, and a protected load
 * by one record for each part whose device reaches a URL. It then matches every running member
 * against these records by identity or host key and keeps each output ID once, under the first
 * section that named it. The two parsers check the values and throw SettingError naming the
 * section.
 */
#include "config/protect.hpp"

#include <kavlo/kavlo.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "config/device_url.hpp"
#include "config/errors.hpp"
#include "config/groups.hpp"
#include "config/loads.hpp"
#include "config/url_split.hpp"

namespace kavlo::config {

namespace {

std::string shown(std::string_view name) {
  // Section names may be URLs, so the name is redacted before it is quoted into a message.
  return quoted_text(redact_url(name));
}

[[noreturn]] void bad_ids(std::string_view section, std::string_view text, const std::string& why) {
  throw SettingError("Invalid protected " + quoted_text(text) + " in section " + shown(section) +
                     ": " + why);
}

std::size_t protected_id(std::string_view section, std::string_view text, std::string_view digits) {
  std::size_t value = 0;
  // The end check refuses trailing text, so "3x" fails; an empty half, as in "-4" or "1-", fails
  // on `digits.empty()`.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
      value == 0 || value > max_load_outputs) {
    bad_ids(
        section, text,
        quoted_text(digits) + " is not an output ID from 1 to " + std::to_string(max_load_outputs));
  }
  return value;
}

std::string lower(std::string_view text) {
  std::string folded(text);
  std::transform(folded.begin(), folded.end(), folded.begin(), [](char c) {
    // ASCII-only folding, independent of the locale.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return folded;
}

// The identity of the URL that a device word reaches, as Configuration::resolve completes it;
// none for a word that no run can reach.
std::optional<std::string> identity_of_word(const IniStore& config, const std::string& word) {
  try {
    // A word without a url key is taken as the URL itself, as Configuration::resolve takes it.
    const std::string url = config.has_option(word, "url") ? config.get(word, "url") : word;
    return device_url_identity(complete_url(url));
  } catch (const ConfigError&) {
    return std::nullopt;
  }
}

// The outputs that one section protects, and the devices it protects them on: those whose URL
// has `identity`, or for a host section those whose URL's network location is `host`, as the
// section's other keys apply to them.
struct Protecting {
  std::string section;
  std::vector<std::size_t> ids;
  std::optional<std::string> identity;
  std::optional<std::string> host;
};

}  // namespace

std::vector<std::size_t> parse_protected_ids(std::string_view section, std::string_view text) {
  std::set<std::size_t> ids;
  std::size_t start = 0;
  while (start < text.size()) {
    // Blanks and commas both separate, and runs of them give empty parts that are skipped, so "1,,
    // 3" reads as "1 3".
    const std::size_t end = std::min(text.find_first_of(" \t\r\n,", start), text.size());
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty()) {
      continue;
    }
    // With no dash, substr(0, npos) is the whole part and the range is one ID.
    const std::size_t dash = part.find('-');
    const std::size_t first = protected_id(section, text, part.substr(0, dash));
    const std::size_t last =
        dash == std::string_view::npos ? first : protected_id(section, text, part.substr(dash + 1));
    if (last < first) {
      bad_ids(section, text, "the range " + quoted_text(part) + " descends");
    }
    // For "1-4,7" this inserts 1, 2, 3, 4, then 7; the set drops overlaps such as "1-3 2".
    for (std::size_t id = first; id <= last; ++id) {
      ids.insert(id);
    }
  }
  // A value of only separators, or an empty one, reaches here.
  if (ids.empty()) {
    bad_ids(section, text, "expecting output IDs and ranges such as '1 3' or '1-4,7'");
  }
  return {ids.begin(), ids.end()};
}

bool parse_protected_flag(std::string_view section, std::string_view text) {
  const std::string folded = lower(text);
  if (folded == "yes" || folded == "true" || folded == "on" || folded == "1") {
    return true;
  }
  if (folded == "no" || folded == "false" || folded == "off" || folded == "0") {
    return false;
  }
  throw SettingError("Invalid protected " + quoted_text(text) + " in load " + shown(section) +
                     ": expecting yes or no");
}

void protect_plan(const IniStore& config, Plan& plan) {
  if (config.has_option(IniStore::default_section, "protected")) {
    throw SettingError(
        "protected is set in DEFAULT: name the outputs in a device's or a load's section");
  }
  std::vector<Protecting> sections;
  for (const std::string& section : config.section_names()) {
    // Only sections that set the key themselves count, so nothing is inherited.
    if (!config.sets_option(section, "protected")) {
      continue;
    }
    const std::string value = config.get(section, "protected");
    if (is_group(config, section)) {
      throw SettingError("Section " + shown(section) +
                         " is a group: protected belongs in a device's or a load's section");
    }
    if (is_load(config, section)) {
      // A load set to no is skipped before its parts are read.
      if (!parse_protected_flag(section, value)) {
        continue;
      }
      for (LoadPart& part : load_parts(config, section)) {
        if (auto identity = identity_of_word(config, part.device)) {
          sections.push_back({.section = section,
                              .ids = std::move(part.ids),
                              .identity = std::move(identity),
                              .host = std::nullopt});
        }
      }
      continue;
    }
    std::vector<std::size_t> ids = parse_protected_ids(section, value);
    // With no url key, the section name is matched as a host, so [pdu3] protects any running
    // device whose URL has host pdu3.
    if (config.sets_option(section, "url")) {
      sections.push_back({.section = section,
                          .ids = std::move(ids),
                          .identity = identity_of_word(config, section),
                          .host = std::nullopt});
    } else {
      sections.push_back(
          {.section = section, .ids = std::move(ids), .identity = std::nullopt, .host = section});
    }
  }
  for (PlannedMember& member : plan.members) {
    // Cleared first, so that calling this again on the same plan does not add twice.
    member.protected_outputs.clear();
    // A failed member or a repeat gets none; a repeat's outputs were merged into the member that
    // runs.
    if (!member.runs()) {
      continue;
    }
    const std::string identity = device_url_identity(member.settings->url);
    const std::string host = host_key(member.settings->url);
    std::map<std::size_t, const std::string*> outputs;
    for (const Protecting& protecting : sections) {
      // An empty host never matches a host section, and a nullopt identity never equals a string.
      if (protecting.identity == identity || (!host.empty() && protecting.host == host)) {
        for (const std::size_t id : protecting.ids) {
          // emplace keeps the first entry, and the map orders IDs ascending.
          outputs.emplace(id, &protecting.section);  // the first section keeps it
        }
      }
    }
    for (const auto& [id, section] : outputs) {
      member.protected_outputs.push_back({.id = id, .section = *section});
    }
  }
}

}  // namespace kavlo::config
