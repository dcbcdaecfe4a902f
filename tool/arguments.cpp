#include "arguments.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace kavlo::cli {

namespace {

constexpr const char* mixed_ids = "Expecting either individual outputs IDs or 'ALL'";

bool is_all(std::string_view word) {
  return word.size() == 3 && std::equal(word.begin(), word.end(), "all", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// An ID word is decimal digits only, leading zeros allowed, naming 1 to num_outputs.
std::optional<OutputId> parse_id(std::string_view word, std::int64_t num_outputs) {
  if (word.empty() || !std::all_of(word.begin(), word.end(), is_ascii_digit)) {
    return std::nullopt;
  }
  OutputId id = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), id);
  if (error != std::errc{} || end != word.data() + word.size() || id < 1 || id > num_outputs) {
    return std::nullopt;  // out of range, or too long to be any output's ID
  }
  return id;
}

[[noreturn]] void invalid_id(std::string_view word, std::int64_t num_outputs) {
  throw KavloException("Invalid output ID '" + std::string(word) + "', valid range is 1-" +
                       std::to_string(num_outputs) + " or 'ALL'");
}

bool is_blank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::vector<OutputId> get_ids(const std::vector<std::string>& id_strs, std::int64_t num_outputs) {
  std::vector<OutputId> ids;
  bool all_mode = false;
  bool individual_mode = false;
  for (const std::string& word : id_strs) {
    if (is_all(word)) {
      if (individual_mode) {
        throw KavloException(mixed_ids);
      }
      all_mode = true;
      ids.clear();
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
      invalid_id(word, num_outputs);
    }
  }
  return ids;
}

ActionMap get_output_actions(const std::vector<std::string>& ids_and_actions,
                             std::int64_t num_outputs) {
  if (ids_and_actions.size() % 2 != 0) {
    throw KavloException("Expecting ID ACTION pairs but got an odd number of arguments (" +
                         std::to_string(ids_and_actions.size()) + ")");
  }
  ActionMap actions;
  bool all_mode = false;
  bool individual_mode = false;
  for (std::size_t i = 0; i < ids_and_actions.size(); i += 2) {
    const std::string& id_word = ids_and_actions[i];
    const std::string& action_word = ids_and_actions[i + 1];
    if (is_all(id_word)) {
      if (individual_mode) {
        throw KavloException(mixed_ids);
      }
      all_mode = true;
      const ACTION action = str2action(action_word);
      actions = ActionMap();
      for (OutputId id = 1; id <= num_outputs; ++id) {
        actions.set(id, action);
      }
    } else if (auto id = parse_id(id_word, num_outputs)) {
      if (all_mode) {
        throw KavloException(mixed_ids);
      }
      individual_mode = true;
      // The repeat is reported before the second action word is read.
      if (actions.contains(*id)) {
        throw KavloException("Multiple actions given for id '" + std::to_string(*id) +
                             "' but expecting only one");
      }
      actions.set(*id, str2action(action_word));
    } else {
      invalid_id(id_word, num_outputs);
    }
  }
  return actions;
}

ACTION str2action(std::string_view s) {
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
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (!number.empty() && std::all_of(number.begin(), number.end(), is_ascii_digit)) {
    // Leading zeros may be many; any value above 6 is invalid, so only its size matters.
    const auto first_nonzero = number.find_first_not_of('0');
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
