/*
 * Reads the ID and action words of the tool's commands. An ID word is either a decimal output
 * number, checked against the device's output count, or "all" in any case; the two forms can't be
 * mixed in one list, and get_ids and SetRequest::actions apply that rule with the same message.
 * SetRequest parses its words once at construction and keeps a failing action word's message
 * instead of throwing. actions() then reports every fault in pair order once the number of outputs
 * is known. str2action accepts an action name in any case or a single-digit signed code.
 */
#include "tool/arguments.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

namespace kavlo::cli {

namespace {

// Shared by get_ids and SetRequest::actions, so mixing is reported the same way by both.
constexpr const char* mixed_ids = "Expecting either individual outputs IDs or 'ALL'";

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// An ID word's number: decimal digits only, leading zeros allowed; none for a word too long to
// be any output's ID.
std::optional<OutputId> id_number(std::string_view word) {
  // An empty word, a sign or a blank is refused here, before from_chars sees it.
  if (word.empty() || !std::all_of(word.begin(), word.end(), is_ascii_digit)) {
    return std::nullopt;
  }
  OutputId id = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), id);
  // A digit string too long for OutputId, such as thirty digits, gives result_out_of_range and so
  // no number, rather than a wrapped value.
  if (error != std::errc{} || end != word.data() + word.size()) {
    return std::nullopt;
  }
  return id;
}

// The ID a number names on a device of `num_outputs` outputs: 1 to num_outputs.
std::optional<OutputId> in_range(std::optional<OutputId> id, std::int64_t num_outputs) {
  // Zero is never an ID, so "0" or "000" fails on any device; a count below 1 rejects every
  // number.
  if (!id || *id < 1 || *id > num_outputs) {
    return std::nullopt;
  }
  return id;
}

// An ID word names one output of a device of `num_outputs` outputs.
std::optional<OutputId> parse_id(std::string_view word, std::int64_t num_outputs) {
  return in_range(id_number(word), num_outputs);
}

[[noreturn]] void invalid_id(std::string_view word, std::int64_t num_outputs) {
  throw KavloException("Invalid output ID '" + std::string(word) + "', valid range is 1-" +
                       std::to_string(num_outputs) + " or 'ALL'");
}

bool is_blank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

bool is_all(std::string_view word) {
  // The size check comes first so std::equal never reads past "all". Each letter is lowered before
  // comparing, so "ALL" and "All" match but "alls" doesn't.
  return word.size() == 3 && std::equal(word.begin(), word.end(), "all", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::vector<OutputId> get_ids(const std::vector<std::string>& id_strs, std::int64_t num_outputs) {
  std::vector<OutputId> ids;
  bool all_mode = false;
  bool individual_mode = false;
  for (const std::string& word : id_strs) {
    // A second "all" clears and refills the list, so "all all" gives each ID once, while repeated
    // individual IDs are kept.
    if (is_all(word)) {
      if (individual_mode) {
        throw KavloException(mixed_ids);
      }
      all_mode = true;
      ids.clear();
      // With zero outputs, "all" yields an empty list.
      for (OutputId id = 1; id <= num_outputs; ++id) {
        ids.push_back(id);
      }
    } else if (auto id = parse_id(word, num_outputs)) {
      if (all_mode) {
        throw KavloException(mixed_ids);
      }
      individual_mode = true;
      ids.push_back(*id);
    } else {
      // This is also reached for a number out of range, such as "5" on a four-output device;
      // invalid_id always throws.
      invalid_id(word, num_outputs);
    }
  }
  return ids;
}

SetRequest::SetRequest(std::vector<std::string> words) : words_(std::move(words)) {
  // A trailing odd word gets no pair, so five words make two pairs; actions() reports the odd
  // count before anything else.
  for (std::size_t i = 0; i + 1 < words_.size(); i += 2) {
    Pair pair{.id_word = words_[i], .all = is_all(words_[i]), .id = id_number(words_[i])};
    // The failure is stored rather than thrown, so that actions() reports it only when it reaches
    // this pair, after any fault in earlier pairs.
    try {
      pair.action = str2action(words_[i + 1]);
    } catch (const InvalidAction& invalid) {
      pair.action_failure = invalid.what();
    }
    pairs_.push_back(std::move(pair));
  }
}

bool SetRequest::asks_toggle() const {
  return std::any_of(pairs_.begin(), pairs_.end(),
                     [](const Pair& pair) { return pair.action == ACTION::TOGGLE; });
}

ACTION SetRequest::action_of(const Pair& pair) {
  if (!pair.action) {
    // A new InvalidAction is thrown carrying the stored message of the word's failed parse.
    throw InvalidAction(pair.action_failure);
  }
  return *pair.action;
}

ActionMap SetRequest::actions(std::int64_t num_outputs) const {
  if (words_.size() % 2 != 0) {
    throw KavloException("Expecting ID ACTION pairs but got an odd number of arguments (" +
                         std::to_string(words_.size()) + ")");
  }
  ActionMap actions;
  bool all_mode = false;
  bool individual_mode = false;
  for (const Pair& pair : pairs_) {
    if (pair.all) {
      if (individual_mode) {
        throw KavloException(mixed_ids);
      }
      all_mode = true;
      const ACTION action = action_of(pair);
      // A later "all" replaces the earlier one's actions, so "all on all off" sets every output
      // OFF.
      actions = ActionMap();
      for (OutputId id = 1; id <= num_outputs; ++id) {
        actions.set(id, action);
      }
    } else if (auto id = in_range(pair.id, num_outputs)) {
      if (all_mode) {
        throw KavloException(mixed_ids);
      }
      individual_mode = true;
      // The repeat is reported before the second action word's fault.
      if (actions.contains(*id)) {
        throw KavloException("Multiple actions given for id '" + std::to_string(*id) +
                             "' but expecting only one");
      }
      actions.set(*id, action_of(pair));
    } else {
      // Reached by a word that is neither "all" nor a number, and by a number outside 1 to
      // num_outputs.
      invalid_id(pair.id_word, num_outputs);
    }
  }
  return actions;
}

ActionMap get_output_actions(const std::vector<std::string>& ids_and_actions,
                             std::int64_t num_outputs) {
  return SetRequest(ids_and_actions).actions(num_outputs);
}

ACTION str2action(std::string_view s) {
  // The upper-cased copy is used only for the name lookup; the numeric path and the error message
  // use s as typed.
  std::string upper(s);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (auto action = action_from_name(upper)) {
    return *action;
  }

  // Otherwise a whole decimal integer, with blanks around it and a sign allowed.
  std::string_view number = s;
  while (!number.empty() && is_blank(number.front())) {
    number.remove_prefix(1);
  }
  while (!number.empty() && is_blank(number.back())) {
    number.remove_suffix(1);
  }
  bool negative = false;
  // Only one sign is removed, so "+-1" leaves "-1", which then fails the digit check.
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (!number.empty() && std::all_of(number.begin(), number.end(), is_ascii_digit)) {
    // Leading zeros may be many; any value above 6 is invalid, so only its size matters.
    const auto first_nonzero = number.find_first_not_of('0');
    // "0007" becomes "7" and "000" becomes "0". Only a single remaining digit reaches
    // action_from_int, so "10" fails, and "-0" gives 0.
    const std::string_view digits =
        first_nonzero == std::string_view::npos ? "0" : number.substr(first_nonzero);
    if (digits.size() == 1) {
      const int value = digits.front() - '0';
      if (auto action = action_from_int(negative ? -value : value)) {
        return *action;
      }
    }
  }
  // Quoted with its control characters escaped, so that the message stays one readable line.
  throw InvalidAction(quoted_text(s) + " is not a valid " + std::string(action_type_name));
}

}  // namespace kavlo::cli
