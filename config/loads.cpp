/*
 * Reads load sections: an `outputs` value is split into words, each word is parsed into a device
 * and its output IDs, device ranges are expanded, and a device named twice is merged into its
 * first part. LoadWord carries the load and the word being read, so that every refusal, including
 * each bad ID that add_ids meets, throws a LoadError naming both. check_section_kind is a separate
 * check that refuses a section setting more than one kind's key.
 */
#include "config/loads.hpp"

#include <kavlo/kavlo.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include "config/errors.hpp"
#include "config/groups.hpp"

namespace kavlo::config {

namespace {

// A name or word as messages show it: quoted, without a URL's secret, control characters escaped.
std::string shown(std::string_view word) {
  return quoted_text(redact_url(word));
}

// The words of an `outputs` value: separated by blanks only, since an ID list holds commas.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
      continue;
    }
    word += c;
  }
  // The text need not end in a blank, so the last word is still pending here.
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

// Holds views only: it must not outlive the load and word strings it was built from.
class LoadWord {
 public:
  LoadWord(std::string_view load, std::string_view word) : load_(load), word_(word) {}

  [[noreturn]] void bad(const std::string& why) const {
    throw LoadError("Invalid output word " + shown(word_) + " in load " + shown(load_) + ": " +
                    why);
  }

  [[nodiscard]] std::size_t id(std::string_view digits) const {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Each test refuses a different word: "" is empty, "x" fails from_chars, "5x" stops short of
    // the end, "0" is zero and "10001" is above the limit; an overflowing number fails as out of
    // range.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
        value == 0 || value > max_load_outputs) {
      // Appended, not "'" + text: GCC 12 warns of an overlap that can't happen (-Wrestrict) in
      // the inlined insert at the front.
      std::string why(1, '\'');
      why.append(digits).append("' is not an output ID from 1 to ");
      why.append(std::to_string(max_load_outputs));
      bad(why);
    }
    return value;
  }

 private:
  std::string_view load_;
  std::string_view word_;
};

// Adds the IDs of `part` (a single ID or a range) to `ids`, each once.
void add_ids(const LoadWord& word, std::string_view part, std::vector<std::size_t>& ids,
             std::set<std::size_t>& seen) {
  // Only the first dash splits: in "1-2-3" the end "2-3" stops at its dash and is refused, and
  // "-5" leaves an empty first ID.
  const std::size_t dash = part.find('-');
  const std::size_t first = word.id(part.substr(0, dash));
  const std::size_t last = dash == std::string_view::npos ? first : word.id(part.substr(dash + 1));
  if (last < first) {
    word.bad("the range '" + std::string(part) + "' descends");
  }
  for (std::size_t id = first; id <= last; ++id) {
    // The set spans the whole word, so in "1-4,3" the 3 is added once, and the cap counts distinct
    // IDs only.
    if (seen.insert(id).second) {
      if (ids.size() == max_load_outputs) {
        word.bad("it names more than " + std::to_string(max_load_outputs) + " outputs");
      }
      ids.push_back(id);
    }
  }
}

}  // namespace

bool is_load(const IniStore& config, std::string_view name) {
  return config.sets_option(name, "outputs");
}

void check_section_kind(const IniStore& config, std::string_view name) {
  std::vector<std::string> kinds;
  if (config.sets_option(name, "url")) {
    kinds.emplace_back("a device (url)");
  }
  if (config.sets_option(name, "devices")) {
    kinds.emplace_back("a group (devices)");
  }
  if (config.sets_option(name, "outputs")) {
    kinds.emplace_back("a load (outputs)");
  }
  if (kinds.size() > 1) {
    std::string listed = kinds.front();
    for (std::size_t i = 1; i < kinds.size(); ++i) {
      // Three kinds read "a device (url), a group (devices) and a load (outputs)".
      listed += (i + 1 == kinds.size() ? " and " : ", ") + kinds[i];
    }
    throw SectionKindError("Section " + shown(name) + " is " + listed +
                           ": a section is one of them");
  }
}

LoadPart parse_load_word(std::string_view load, std::string_view word) {
  const LoadWord checked(load, word);
  const std::size_t colon = word.rfind(':');
  if (colon == std::string_view::npos) {
    checked.bad("it has no ':IDS' after its device");
  }
  LoadPart part{.device = std::string(word.substr(0, colon)), .ids = {}};
  if (part.device.empty()) {
    checked.bad("it names no device");
  }
  const std::string_view id_list = word.substr(colon + 1);
  if (id_list.empty()) {
    checked.bad("it names no outputs after its last ':'");
  }
  std::set<std::size_t> seen;
  std::size_t start = 0;
  // With `<=`, a trailing or doubled comma yields an empty part that id refuses. For "1-4,7": the
  // first part is "1-4" and start becomes 4; then find gives npos, clamped to 5, so the part is
  // "7" and start becomes 6, which ends the loop.
  while (start <= id_list.size()) {
    const std::size_t comma = std::min(id_list.find(',', start), id_list.size());
    add_ids(checked, id_list.substr(start, comma - start), part.ids, seen);
    start = comma + 1;
  }
  return part;
}

std::vector<LoadPart> load_parts(const IniStore& config, const std::string& name) {
  const std::vector<std::string> words = split_blanks(config.get(name, "outputs"));
  if (words.empty()) {
    throw LoadError("Load " + shown(name) + " names no outputs");
  }
  std::vector<LoadPart> parts;
  std::map<std::string, std::size_t> part_of_device;
  for (const std::string& word : words) {
    LoadPart part = parse_load_word(name, word);
    // Every device that a range expands to gets the same parsed IDs.
    for (std::string& device : expand_ranges(part.device)) {
      if (is_group(config, device) || is_load(config, device)) {
        throw LoadError("Load " + shown(name) + " names " + shown(device) + ", which is " +
                        (is_load(config, device) ? "a load" : "a group") +
                        ": a load names outputs of devices");
      }
      // The map keeps each device's first part index. A repeat appends only the IDs that part
      // lacks, in order: "pdu1:1,2 pdu1:2,3" gives pdu1 the IDs 1, 2, 3.
      const auto [found, fresh] = part_of_device.emplace(device, parts.size());
      if (fresh) {
        parts.push_back({.device = std::move(device), .ids = part.ids});
        continue;
      }
      std::vector<std::size_t>& ids = parts[found->second].ids;
      for (const std::size_t id : part.ids) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
          ids.push_back(id);
        }
      }
    }
  }
  return parts;
}

std::vector<std::string> load_names(const IniStore& config) {
  std::vector<std::string> names;
  for (std::string& name : config.section_names()) {
    if (is_load(config, name)) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace kavlo::config
