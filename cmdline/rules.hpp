#pragma once

// A command line described as tables: each level (the program, each command) lists its options
// and positional arguments, and what taking each one does. The tables hold no program's data;
// each program fills a record of its own through the callbacks.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::cmdline {

/// The parts joined with `separator` between them.
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view separator);

/// Takes an option's value ("" for an option that takes none).
using ApplyValue = std::function<void(const std::string&)>;
/// Takes the words of a positional argument.
using ApplyWords = std::function<void(std::vector<std::string>)>;

/// What an option does besides, or instead of, taking a value.
enum class Special { none, help, version };

struct OptionRule {
  std::vector<std::string> flags;  ///< short flag first, as in the usage
  std::string metavar;             ///< empty for an option that takes no value
  std::string help;
  ApplyValue apply;
  Special special = Special::none;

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

struct Level {
  std::string prog;  ///< "kavlo", or "kavlo DEVICE get" for a command
  std::vector<PositionalRule> positionals;
  std::vector<OptionRule> options;
  std::string epilog;
};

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
