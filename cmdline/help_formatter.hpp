#pragma once

// Help and usage texts for a grammar, laid out like Python's argparse so that a program looks
// familiar.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rules.hpp"

namespace kavlo::cmdline {

/// Greedy wrapping of `text` (its blanks collapsed) into lines of at most `width` characters; a
/// word longer than a line is cut.
[[nodiscard]] std::vector<std::string> wrap(std::string_view text, long width);

/// The paragraphs of `text` (a blank line between two), each wrapped to `width` after `indent`
/// blanks; each line ends with a line break, and a blank line stands between two paragraphs.
[[nodiscard]] std::string paragraphs(std::string_view text, long indent, long width);

class HelpFormatter {
 public:
  /// Lays texts out for a terminal `columns` wide (two columns are left free).
  HelpFormatter(const Grammar& grammar, std::size_t columns);

  /// The usage line(s) of `level`, ending with a line break.
  [[nodiscard]] std::string usage(const Level& level) const;

  /// The whole help of `level`: usage, description, arguments, options, the groups of options
  /// (heading, options, notes) and epilog.
  [[nodiscard]] std::string help(const Level& level) const;

 private:
  struct Item {
    std::string invocation;
    std::string help;
    std::vector<Item> subitems;
  };

  // The program level lists the commands, when the grammar has any.
  [[nodiscard]] bool lists_commands(const Level& level) const {
    return &level == &grammar_.program && !grammar_.commands.empty();
  }
  [[nodiscard]] static Item option_item(const OptionRule& option);
  [[nodiscard]] std::string format_item(const Item& item, long indent, long help_position) const;
  [[nodiscard]] std::string usage_body(const Level& level) const;

  const Grammar& grammar_;
  long width_;
  long max_help_position_;
};

}  // namespace kavlo::cmdline
