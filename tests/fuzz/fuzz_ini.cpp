// The INI reader: any text is read or refused with a format or encoding failure, and every key
// of every section can be looked up (references included) or refused with a lookup failure.

#include <cstdint>
#include <string>
#include <vector>

#include "config/ini.hpp"
#include "fuzz_check.hpp"

namespace {

using kavlo::config::IniStore;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\f\v");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\f\v");
  return text.substr(first, last - first + 1);
}

// Section and key names as the lines of `text` seem to hold them; a guess is enough, since the
// store is asked about each and must answer for any name.
void collect_names(std::string_view text, std::vector<std::string>& sections,
                   std::vector<std::string>& keys) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with('[')) {
      sections.emplace_back(line.substr(1, line.rfind(']') - 1));
    } else if (const auto separator = line.find_first_of("=:");
               separator != std::string_view::npos) {
      keys.emplace_back(trim(line.substr(0, separator)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kavlo::fuzz::as_text(data, size);
  IniStore store({{"user", ""}, {"password", ""}, {"no_cert_warning", ""}});
  try {
    store.read_text(text, "fuzz.ini");
  } catch (const kavlo::config::IniFormatError&) {
    return 0;
  } catch (const kavlo::config::IniEncodingError&) {
    return 0;
  }
  std::vector<std::string> sections{std::string(IniStore::default_section), "missing"};
  std::vector<std::string> keys{"user", "password", "url", "cert"};
  collect_names(text, sections, keys);
  // Bounded, so that a large file costs time linear in its size.
  sections.resize(std::min<std::size_t>(sections.size(), 16));
  keys.resize(std::min<std::size_t>(keys.size(), 64));
  for (const std::string& section : sections) {
    for (const std::string& key : keys) {
      const bool present = store.has_option(section, key);
      try {
        (void)store.get(section, key);
        kavlo::fuzz::require(present, "a value is found only for a key that is present");
      } catch (const kavlo::config::IniLookupError&) {
      }
    }
  }
  return 0;
}
