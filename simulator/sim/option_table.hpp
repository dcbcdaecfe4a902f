#pragma once

// A small command-line engine: a program describes its options once, in a table of groups,
// and the same table parses the arguments and lays out the --help text. So an option can't be
// documented under one name and parsed under another.
//
// Help layout: each group's heading at the margin, then its options, two columns wide:
//
//   --port N               port to listen on, 0 for any free one (default 8080,
//                          or 8443 with --tls)
//   --fault-method GET|POST
//                          limit the fault to one method (HEAD counts as GET)
//
// and its notes indented by two. Texts keep the line breaks they are written with.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::sim {

/// One value of an option that takes a word from a fixed list, shown under the option.
struct OptionChoice {
  std::string_view name;
  std::string_view help;  ///< lines separated by '\n'
};

struct OptionSpec {
  /// Called with the option's name as typed and its value ("" for a flag). Throws UsageError.
  using Setter = std::function<void(std::string_view option, std::string_view value)>;

  std::string_view name;             ///< "--port"
  std::string_view value_name = {};  ///< "N" in the help; empty for a flag, which takes no value
  std::string_view help;             ///< lines separated by '\n'
  Setter set;
  std::string_view alias = {};  ///< a short form such as "-h"
  std::vector<OptionChoice> choices = {};
  /// --help and --version: the rest of the line is not read, and the option stands alone
  /// (no "=value").
  bool ends_parsing = false;
};

struct OptionGroup {
  std::string_view heading;  ///< lines separated by '\n', ending in ':'
  std::vector<OptionSpec> options;
  std::string_view notes = {};  ///< paragraphs after the options, blank lines between them
};

struct OptionTable {
  std::string_view intro;  ///< the help text's start, up to the first group
  std::vector<OptionGroup> groups;
};

/// Runs the setter of each option in `args`, whose options take their value as the next
/// argument or after '='. Returns false as soon as an option that ends parsing is met, true
/// once every argument was taken. Throws UsageError for an argument that is not an option,
/// an unknown option, a flag given a value and a missing value.
[[nodiscard]] bool parse_options(const OptionTable& table, std::span<const std::string> args);

/// The help text of `table`.
[[nodiscard]] std::string format_help(const OptionTable& table);

}  // namespace kavlo::sim
