#include "config/groups.hpp"

#include <kavlo/kavlo.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>

#include "config/errors.hpp"

namespace kavlo::config {

namespace {

bool is_range_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ',' || c == '-';
  });
}

// A device word or group name as messages show it: quoted, without the secret of a URL's user
// info, and with control characters escaped (the word comes from a file, not from the user).
std::string shown(std::string_view word) {
  return quoted_text(redact_url(word));
}

// 'part', appended rather than "'" + text: GCC 12 warns of an overlap that can't happen
// (-Wrestrict) in the inlined insert at the front.
std::string quoted_part(std::string_view part) {
  std::string text(1, '\'');
  text.append(part).push_back('\'');
  return text;
}

// The word whose bracket is being expanded, for messages. A part of the bracket is named only
// when the shown word holds the bracket: one inside a URL's user info may be part of a password.
class RangeWord {
 public:
  RangeWord(std::string_view word, std::string_view content) : word_(word), content_(content) {}

  [[nodiscard]] std::string_view word() const { return word_; }

  [[noreturn]] void bad(std::string_view part, std::string_view why) const {
    const bool names_part =
        redact_url(word_).find("[" + std::string(content_) + "]") != std::string::npos;
    throw GroupError("Invalid range in device word " + shown(word_) + ": " +
                     (names_part ? quoted_part(part) : std::string("a range")) + " " +
                     std::string(why));
  }

 private:
  std::string_view word_;
  std::string_view content_;
};

[[noreturn]] void too_many(const std::string& what) {
  throw GroupError(what + " stands for more than " + std::to_string(max_group_members) +
                   " devices");
}

std::uint64_t number(const RangeWord& word, std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    word.bad(digits, "is not a number");
  }
  return value;
}

// The texts one bracket's content stands for: "1,3,5-7" gives 1, 3, 5, 6, 7; a bound written
// with a leading zero pads every number of its range to the bound's width.
std::vector<std::string> range_texts(std::string_view word_text, std::string_view content) {
  const RangeWord word(word_text, content);
  std::vector<std::string> texts;
  std::size_t start = 0;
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
      word.bad(part, "runs backwards");
    }
    // Counted before the range is built. `span` is one less than the range's count, so that a
    // range up to the largest number wraps neither the count nor the loop; both terms of the sum
    // are below the bound, so it can't wrap either.
    const std::uint64_t span = high - low;
    if (span >= max_group_members || texts.size() + span >= max_group_members) {
      too_many("Device word " + shown(word.word()));
    }
    const std::size_t width = low_text.size() > 1 && low_text.front() == '0' ? low_text.size() : 0;
    for (std::uint64_t offset = 0; offset <= span; ++offset) {
      std::string text = std::to_string(low + offset);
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
  std::vector<std::string> words = {""};
  std::size_t position = 0;
  while (position < word.size()) {
    const std::size_t open = word.find('[', position);
    const std::size_t close =
        open == std::string_view::npos ? std::string_view::npos : word.find(']', open);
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
    if (words.size() * texts.size() > max_group_members) {
      too_many("Device word " + shown(word));
    }
    std::vector<std::string> expanded;
    expanded.reserve(words.size() * texts.size());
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
    const bool separator = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
                           c == '\v' || (c == ',' && depth == 0);
    if (separator) {
      if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
      continue;
    }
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

// One group being expanded: its listed words, and the expansion of the one being added.
struct Frame {
  std::string name;
  std::vector<std::string> listed;
  std::size_t next_listed = 0;
  std::vector<std::string> expanded;
  std::size_t next_expanded = 0;
};

// Walks the groups depth first with a stack of its own, not the call stack: a chain of groups
// nested as deeply as a file allows must not overflow the thread's stack (an exporter's worker
// has less than the main thread).
class MemberWalk {
 public:
  explicit MemberWalk(const IniStore& config) : config_(config) {}

  std::vector<GroupMember> members_of(const std::string& root) {
    enter(root);
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next_expanded == frame.expanded.size()) {
        if (frame.next_listed == frame.listed.size()) {
          leave();
        } else {
          frame.expanded = expand_ranges(frame.listed[frame.next_listed++]);
          frame.next_expanded = 0;
        }
        continue;
      }
      std::string word = std::move(frame.expanded[frame.next_expanded++]);
      if (is_group(config_, word)) {
        enter(word);  // `frame` is not used again: the push may move it
      } else {
        add(std::move(word));
      }
    }
    return std::move(members_);
  }

 private:
  // Starts expanding `name`, unless it was expanded already: once adds all it has to add.
  void enter(const std::string& name) {
    if (done_.contains(name)) {
      return;
    }
    if (on_path_.contains(name)) {
      std::string cycle;
      auto it = std::find_if(stack_.begin(), stack_.end(),
                             [&name](const Frame& frame) { return frame.name == name; });
      for (; it != stack_.end(); ++it) {
        cycle += shown(it->name) + " -> ";
      }
      throw GroupError("Group " + shown(name) + " names itself: " + cycle + shown(name));
    }
    std::vector<std::string> listed = split_device_list(config_.get(name, "devices"));
    if (listed.empty()) {
      throw GroupError("Group " + shown(name) + " lists no devices");
    }
    on_path_.insert(name);
    stack_.push_back({.name = name, .listed = std::move(listed), .expanded = {}});
  }

  void leave() {
    on_path_.erase(stack_.back().name);
    done_.insert(std::move(stack_.back().name));
    stack_.pop_back();
  }

  // Adds a device word where it first appears, with the group that lists it there.
  void add(std::string word) {
    if (!words_.insert(word).second) {
      return;
    }
    if (members_.size() == max_group_members) {
      too_many("Group " + shown(stack_.front().name));
    }
    members_.push_back({.word = std::move(word), .group = stack_.back().name});
  }

  const IniStore& config_;
  std::vector<Frame> stack_;       // the groups being expanded, outermost first
  std::set<std::string> on_path_;  // their names, to find a group that names itself
  std::set<std::string> done_;     // groups expanded already
  std::set<std::string> words_;    // the members, to keep each once
  std::vector<GroupMember> members_;
};

}  // namespace

std::vector<GroupMember> group_entries(const IniStore& config, const std::string& name) {
  return MemberWalk(config).members_of(name);
}

std::vector<std::string> group_members(const IniStore& config, const std::string& name) {
  std::vector<std::string> words;
  for (GroupMember& member : group_entries(config, name)) {
    words.push_back(std::move(member.word));
  }
  return words;
}

}  // namespace kavlo::config
