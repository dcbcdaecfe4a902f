#pragma once

// A command line described as tables: each level (the program, each command) lists its options
// and positional arguments, and what taking each one does. The tables hold no program's data;
// each program fills a record of its own through the callbacks.

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavlo::cmdline {

/// The parts joined with `separator` between them.
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view separator);

/// Takes an option's value ("" for an option that takes none): a callable given the value, or
/// one given the flag as it was written ("-h", "--help") and the value.
class ApplyValue {
 public:
  ApplyValue() = default;
  ApplyValue(std::nullptr_t) {}  // NOLINT: implicit, as for a function
  template <typename F>
  requires std::invocable<const F&, const std::string&> ApplyValue(
      F apply)  // NOLINT: implicit, as a table writes it
      : apply_([apply = std::move(apply)](const std::string&, const std::string& value) {
          apply(value);
        }) {}
  template <typename F>
  requires std::invocable<const F&, const std::string&, const std::string&> ApplyValue(
      F apply)  // NOLINT: implicit, as a table writes it
      : apply_(std::move(apply)) {}

  void operator()(const std::string& flag, const std::string& value) const { apply_(flag, value); }
  explicit operator bool() const { return static_cast<bool>(apply_); }

 private:
  std::function<void(const std::string&, const std::string&)> apply_;
};
/// Takes the words of a positional argument.
using ApplyWords = std::function<void(std::vector<std::string>)>;

/// What an option does besides, or instead of, taking a value.
enum class Special { none, help, version };

/// One value of an option that takes a word from a fixed list, listed under the option's help.
struct Choice {
  std::string name;
  std::string help;
};

struct OptionRule {
  std::vector<std::string> flags;  ///< short flag first, as in the usage
  std::string metavar = {};        ///< empty for an option that takes no value
  std::string help = {};
  ApplyValue apply = {};
  Special special = Special::none;
  /// Once the option is taken, the rest of the line is not read (help and version end it
  /// always). By the exact rules, such an option stands alone: no "=value".
  bool ends_parsing = false;
  std::vector<Choice> choices = {};

  [[nodiscard]] bool takes_value() const { return !metavar.empty(); }

  /// "-u/--user", as error messages name the option.
  [[nodiscard]] std::string name() const { return join(flags, "/"); }
};

/// How many words a positional argument takes.
enum class Count { one, any, at_least_one };

struct PositionalRule {
  std::string metavar;
  std::string help;
  Count count = Count::one;
  ApplyWords apply;
};

/// Options listed under a heading of their own, with notes after them.
struct OptionGroup {
  std::string heading;  ///< without the colon that the help puts after it
  std::vector<OptionRule> options;
  std::string notes = {};  ///< paragraphs, a blank line between two
};

struct Level {
  std::string prog;  ///< "kavlo", or "kavlo DEVICE get" for a command
  std::vector<PositionalRule> positionals = {};
  std::vector<OptionRule> options = {};  ///< listed under "options"
  std::string epilog = {};
  std::string usage = {};        ///< the usage line as written, in place of the one the rules make
  std::string description = {};  ///< paragraphs between the usage and the options
  std::vector<OptionGroup> groups = {};  ///< further options, listed after `options`
};

/// Calls `visit` with each option of `level`: those under "options", then the groups'.
template <typename Visit>
void for_each_option(const Level& level, Visit&& visit) {
  for (const OptionRule& option : level.options) {
    visit(option);
  }
  for (const OptionGroup& group : level.groups) {
    for (const OptionRule& option : group.options) {
      visit(option);
    }
  }
}

/// The first option of `level` that `matches`, or nullptr.
template <typename Matches>
[[nodiscard]] const OptionRule* find_option(const Level& level, Matches&& matches) {
  const OptionRule* found = nullptr;
  for_each_option(level, [&](const OptionRule& option) {
    if (found == nullptr && matches(option)) {
      found = &option;
    }
  });
  return found;
}

struct CommandRule {
  std::vector<std::string> words;  ///< the name, then its aliases
  std::string help;
  Level level;
  std::function<void()> select;  ///< called when the command word is read
};

/// The program level takes its positional arguments and then, when `commands` is not empty, a
/// command word; everything after the command word belongs to that command's level.
struct Grammar {
  Level program;
  std::string command_metavar;
  std::string command_help;
  std::vector<CommandRule> commands;
  std::string version_line;
};

/// The `-h, --help` option every level has.
[[nodiscard]] OptionRule help_option();

}  // namespace kavlo::cmdline
