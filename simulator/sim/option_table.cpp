#include "sim/option_table.hpp"

#include <algorithm>

#include "sim/errors.hpp"

namespace kavlo::sim {

namespace {

constexpr std::size_t option_indent = 2;
constexpr std::size_t help_column = 25;
constexpr std::size_t choice_column = 27;
constexpr std::size_t note_indent = 2;

// Each line of `text` after `indent` spaces; the first line after what `out` holds already
// when `first_inline`. Empty lines stay empty.
void append_lines(std::string& out, std::string_view text, std::size_t indent, bool first_inline) {
  bool first = true;
  for (;;) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!(first && first_inline) && !line.empty()) {
      out.append(indent, ' ');
    }
    out.append(line);
    out += '\n';
    first = false;
    if (end == std::string_view::npos) {
      return;
    }
    text.remove_prefix(end + 1);
  }
}

void append_option(std::string& out, const OptionSpec& option) {
  std::string label(option_indent, ' ');
  if (!option.alias.empty()) {
    label.append(option.alias).append(", ");
  }
  label.append(option.name);
  if (!option.value_name.empty()) {
    label.append(" ").append(option.value_name);
  }
  // Two blanks at least between a label and its help, else the help starts on the next line.
  if (label.size() + 2 <= help_column) {
    label.resize(help_column, ' ');
    out += label;
    append_lines(out, option.help, help_column, true);
  } else {
    out += label + "\n";
    append_lines(out, option.help, help_column, false);
  }
  std::size_t widest = 0;
  for (const OptionChoice& choice : option.choices) {
    widest = std::max(widest, choice.name.size());
  }
  for (const OptionChoice& choice : option.choices) {
    std::string name(choice_column, ' ');
    name.append(choice.name);
    name.resize(choice_column + widest + 2, ' ');
    out += name;
    append_lines(out, choice.help, choice_column + widest + 2, true);
  }
}

const OptionSpec* find_option(const OptionTable& table, std::string_view name) {
  for (const OptionGroup& group : table.groups) {
    for (const OptionSpec& option : group.options) {
      if (!option.ends_parsing && option.name == name) {
        return &option;
      }
    }
  }
  return nullptr;
}

const OptionSpec* find_final_option(const OptionTable& table, std::string_view arg) {
  for (const OptionGroup& group : table.groups) {
    for (const OptionSpec& option : group.options) {
      if (option.ends_parsing &&
          (option.name == arg || (!option.alias.empty() && option.alias == arg))) {
        return &option;
      }
    }
  }
  return nullptr;
}

}  // namespace

bool parse_options(const OptionTable& table, std::span<const std::string> args) {
  for (std::size_t index = 0; index < args.size(); ++index) {
    const std::string_view arg = args[index];
    if (const OptionSpec* final_option = find_final_option(table, arg)) {
      final_option->set(arg, "");
      return false;
    }
    if (!arg.starts_with("--") || arg == "--") {
      throw UsageError("unexpected argument '" + std::string(arg) + "'");
    }
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const OptionSpec* option = find_option(table, name);
    if (option == nullptr) {
      throw UsageError("unknown option '" + std::string(name) + "'");
    }
    const bool takes_value = !option->value_name.empty();
    std::string_view value;
    if (equals != std::string_view::npos) {
      if (!takes_value) {
        throw UsageError("option " + std::string(name) + " takes no value");
      }
      value = arg.substr(equals + 1);
    } else if (takes_value) {
      if (index + 1 >= args.size()) {
        throw UsageError("option " + std::string(name) + " needs a value");
      }
      value = args[++index];
    }
    option->set(name, value);
  }
  return true;
}

std::string format_help(const OptionTable& table) {
  std::string out(table.intro);
  for (const OptionGroup& group : table.groups) {
    out += '\n';
    append_lines(out, group.heading, 0, false);
    for (const OptionSpec& option : group.options) {
      append_option(out, option);
    }
    if (!group.notes.empty()) {
      out += '\n';
      append_lines(out, group.notes, note_indent, false);
    }
  }
  return out;
}

}  // namespace kavlo::sim
