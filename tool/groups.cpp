/*
 * Turns a group's device list into its members: the list is split into words, each word's
 * bracketed numeric ranges become one word per number, and a resulting word that names a section
 * setting devices is expanded in turn while any other word is a member. Members keep the order in
 * which they first appear, and each appears once. A group reached again through another group adds
 * nothing the second time. A group that reaches itself, a group listing no words, a malformed
 * range and more than max_group_members devices are each refused with a KavloException.
 */
#include "groups.hpp"

#include <kavlo/kavlo.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>

namespace kavlo::cli {

namespace {

// Only a non-empty bracket content of digits, commas and dashes counts as a range; expand_ranges
// keeps any other bracket, including "[]", as literal text.
bool is_range_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ',' || c == '-';
  });
}

[[noreturn]] void bad_range(std::string_view word, std::string_view why) {
  throw KavloException("Invalid range in device word '" + std::string(word) +
                       "': " + std::string(why));
}

[[noreturn]] void too_many(std::string_view what) {
  throw KavloException(std::string(what) + " stands for more than " +
                       std::to_string(max_group_members) + " devices");
}

// Refuses an empty part, a value beyond uint64 and trailing text, so "3-4-5" fails on its high
// bound "4-5" instead of being read as a shorter range.
std::uint64_t number(std::string_view word, std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    bad_range(word, "'" + std::string(digits) + "' is not a number");
  }
  return value;
}

// The texts one bracket's content stands for: "1,3,5-7" gives 1, 3, 5, 6, 7; a bound written
// with a leading zero pads every number of its range to the bound's width.
std::vector<std::string> range_texts(std::string_view word, std::string_view content) {
  std::vector<std::string> texts;
  std::size_t start = 0;
  // The <= lets a trailing or doubled comma yield an empty part, which number() refuses, so "1,"
  // is an error rather than just 1.
  while (start <= content.size()) {
    const std::size_t comma = std::min(content.find(',', start), content.size());
    const std::string_view part = content.substr(start, comma - start);
    const std::size_t dash = part.find('-');
    const std::string_view low_text = part.substr(0, dash);
    const std::string_view high_text =
        dash == std::string_view::npos ? low_text : part.substr(dash + 1);
    const std::uint64_t low = number(word, low_text);
    const std::uint64_t high = number(word, high_text);
    if (high < low) {
      bad_range(word, "'" + std::string(part) + "' runs backwards");
    }
    // Both tests run before the loop, so a span such as 0-99999999999 is refused without
    // generating anything; the second refuses a part that would take the bracket's total past
    // max_group_members.
    if (high - low >= max_group_members || texts.size() + (high - low) >= max_group_members) {
      too_many("Device word '" + std::string(word) + "'");
    }
    // Only the low bound sets the width: "08-10" gives 08, 09, 10, while "8-010" gives 8, 9, 10
    // unpadded.
    const std::size_t width = low_text.size() > 1 && low_text.front() == '0' ? low_text.size() : 0;
    for (std::uint64_t n = low; n <= high; ++n) {
      std::string text = std::to_string(n);
      if (text.size() < width) {
        text.insert(0, width - text.size(), '0');
      }
      texts.push_back(std::move(text));
    }
    start = comma + 1;
  }
  return texts;
}

}  // namespace

std::vector<std::string> expand_ranges(std::string_view word) {
  // Starts from one empty prefix, so a word without ranges comes back as itself alone.
  std::vector<std::string> words = {""};
  std::size_t position = 0;
  while (position < word.size()) {
    const std::size_t open = word.find('[', position);
    const std::size_t close =
        open == std::string_view::npos ? std::string_view::npos : word.find(']', open);
    // Without a matching ']' the rest of the word is literal; a bracket holding anything but range
    // text, as in "a[x]", is copied through its ']' and the search resumes after it.
    if (close == std::string_view::npos ||
        !is_range_text(word.substr(open + 1, close - open - 1))) {
      // Literal text up to the next bracket that may hold a range (or to the end).
      const std::size_t end = open == std::string_view::npos
                                  ? word.size()
                                  : (close == std::string_view::npos ? word.size() : close + 1);
      for (std::string& prefix : words) {
        prefix += word.substr(position, end - position);
      }
      position = end;
      continue;
    }
    const std::vector<std::string> texts =
        range_texts(word, word.substr(open + 1, close - open - 1));
    // The product is checked before anything is built, so two ranges that together exceed the
    // limit are refused without creating their combinations.
    if (words.size() * texts.size() > max_group_members) {
      too_many("Device word '" + std::string(word) + "'");
    }
    std::vector<std::string> expanded;
    expanded.reserve(words.size() * texts.size());
    // Prefix-major order: "a[1-2]b[3-4]" gives a1b3, a1b4, a2b3, a2b4.
    for (const std::string& prefix : words) {
      for (const std::string& text : texts) {
        expanded.push_back(prefix + std::string(word.substr(position, open - position)) + text);
      }
    }
    words = std::move(expanded);
    position = close + 1;
  }
  return words;
}

std::vector<std::string> split_device_list(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  int depth = 0;
  for (const char c : text) {
    // Commas inside brackets belong to a range, so "pdu[1,3] x" splits into "pdu[1,3]" and "x";
    // whitespace separates at any depth.
    const bool separator = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
                           c == '\v' || (c == ',' && depth == 0);
    if (separator) {
      if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
      continue;
    }
    // A stray ']' never drives depth below zero, so a later top-level comma still separates.
    depth += c == '[' ? 1 : (c == ']' && depth > 0 ? -1 : 0);
    word += c;
  }
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

bool is_group(const IniStore& config, std::string_view name) {
  return config.sets_option(name, "devices");
}

namespace {

// Adds the members of `name`; `path` holds the groups being expanded, outermost
// first, to find a group that names itself.
struct Collected {
  std::vector<std::string> members;
  std::set<std::string> words;   // the members, to keep each once
  std::set<std::string> groups;  // groups expanded already: once adds all they have to add
};

void collect(const IniStore& config, const std::string& name, std::vector<std::string>& path,
             Collected& collected) {
  // A group already expanded, such as one shared by two subgroups, has all its members in the sets
  // already, so it is skipped.
  if (collected.groups.contains(name)) {
    return;
  }
  // A name still on the path means a cycle; the message lists the path from that name's first
  // appearance, e.g. 'a' -> 'b' -> 'a'.
  if (std::find(path.begin(), path.end(), name) != path.end()) {
    std::string cycle;
    for (auto it = std::find(path.begin(), path.end(), name); it != path.end(); ++it) {
      cycle += "'" + *it + "' -> ";
    }
    throw KavloException("Group '" + name + "' names itself: " + cycle + "'" + name + "'");
  }
  path.push_back(name);
  const std::vector<std::string> words = split_device_list(config.get(name, "devices"));
  if (words.empty()) {
    throw KavloException("Group '" + name + "' lists no devices");
  }
  for (const std::string& listed : words) {
    for (std::string& word : expand_ranges(listed)) {
      // Words produced by a range can themselves name groups and are expanded as such.
      if (is_group(config, word)) {
        collect(config, word, path, collected);
      } else if (collected.words.insert(word).second) {
        // Checked only for a new member, on the one that would exceed the limit, and reported
        // against the outermost group.
        if (collected.members.size() == max_group_members) {
          too_many("Group '" + path.front() + "'");
        }
        collected.members.push_back(std::move(word));
      }
    }
  }
  // Leaving the path before marking the group done lets a sibling that reaches it later skip it
  // instead of seeing a cycle.
  path.pop_back();
  collected.groups.insert(name);
}

}  // namespace

// Each call starts with an empty path and empty sets, so nothing carries over from another group.
std::vector<std::string> group_members(const IniStore& config, const std::string& name) {
  std::vector<std::string> path;
  Collected collected;
  collect(config, name, path, collected);
  return std::move(collected.members);
}

}  // namespace kavlo::cli
