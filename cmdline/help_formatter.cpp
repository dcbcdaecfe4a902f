/*
 * Lays out help and usage texts for a grammar's levels. `wrap` fills lines greedily from a text's
 * words, and `paragraphs` applies it to each blank-line-separated block. `help` gathers
 * positionals, the command list, options and option groups into `Item`s. It sets one help column
 * from the longest invocation, then `format_item` writes each item with its wrapped help and,
 * recursively, its subitems. `usage_body` builds the usage words and keeps them on one line when
 * they fit, otherwise it breaks them into aligned lines.
 */
#include "help_formatter.hpp"

#include <algorithm>

namespace kavlo::cmdline {

namespace {

// Negative counts give an empty string instead of being converted to a huge size_t.
std::string spaces(long count) {
  return std::string(static_cast<std::size_t>(std::max(count, 0L)), ' ');
}

// Signed, so that widths minus lengths can go below zero without unsigned wraparound.
long length(const std::string& text) {
  return static_cast<long>(text.size());
}

}  // namespace

// Greedy wrapping of `text` (its blanks collapsed) into lines of at most `width` characters;
// a word longer than a line is cut.
std::vector<std::string> wrap(std::string_view text, long width) {
  // Kept reversed so that back() is the next chunk and taking it is a cheap pop_back.
  std::vector<std::string> chunks;  // words and single blanks, last chunk first
  {
    std::vector<std::string> forward;
    std::size_t position = 0;
    while (true) {
      position = text.find_first_not_of(" \t\n\r\f\v", position);
      if (position == std::string_view::npos) {
        break;
      }
      // find_first_of gives npos for the last word, and min turns that into the text's end.
      const std::size_t end = std::min(text.find_first_of(" \t\n\r\f\v", position), text.size());
      if (!forward.empty()) {
        forward.emplace_back(" ");
      }
      forward.emplace_back(text.substr(position, end - position));
      position = end;
    }
    chunks.assign(forward.rbegin(), forward.rend());
  }

  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::string> line;
    long line_length = 0;
    // A blank left at the start of a later line is dropped, so continuation lines never begin with
    // a space.
    if (chunks.back() == " " && !lines.empty()) {
      chunks.pop_back();
    }
    // Example at width 10 with "alpha beta gamma": alpha (5), blank (6) and beta (10) fit, and the
    // next blank would make 11, so the line is "alpha beta" and gamma starts the next.
    while (!chunks.empty() && line_length + length(chunks.back()) <= width) {
      line_length += length(chunks.back());
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    // A word wider than any line fills what is left of this one; with width below 1 it takes one
    // character so every pass makes progress. At width 4, "abcdefghij" gives "abcd", "efgh", "ij".
    if (!chunks.empty() && length(chunks.back()) > width) {
      const auto space_left = static_cast<std::size_t>(width < 1 ? 1 : width - line_length);
      std::string& word = chunks.back();
      line.push_back(word.substr(0, space_left));
      word.erase(0, space_left);
    }
    // Only the last piece is dropped when blank (the cut of a long word may be that piece).
    if (!line.empty() && (line.back().empty() || line.back() == " ")) {
      line.pop_back();
    }
    if (!line.empty()) {
      lines.push_back(join(line, ""));
    }
  }
  return lines;
}

// Paragraphs (a blank line between two) wrapped to `width` after `indent` blanks, each line
// ending with a line break, a blank line between two paragraphs.
std::string paragraphs(std::string_view text, long indent, long width) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find("\n\n");
    // The wrap width is at least 11 so that a large indent still leaves room for words; a block
    // with no words adds neither lines nor a separating blank line.
    const std::vector<std::string> lines = wrap(text.substr(0, end), std::max(width - indent, 11L));
    if (!lines.empty()) {
      if (!out.empty()) {
        out += "\n";
      }
      for (const std::string& line : lines) {
        out += spaces(indent) + line + "\n";
      }
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
  }
  return out;
}

// Columns are capped before the cast to long and two are left free. With 80 columns, width_ is 78
// and the help column is at most 24. With 0 columns, width_ is -2 and the help column is at most
// 4.
HelpFormatter::HelpFormatter(const Grammar& grammar, std::size_t columns)
    : grammar_(grammar),
      width_(static_cast<long>(std::min<std::size_t>(columns, 1'000'000)) - 2),
      max_help_position_(std::min(24L, std::max(width_ - 20, 4L))) {}

std::string HelpFormatter::usage(const Level& level) const {
  // A level's own usage text replaces the generated one unchanged.
  if (!level.usage.empty()) {
    return level.usage + "\n";
  }
  return "usage: " + usage_body(level) + "\n";
}

// Each flag is shown with the metavar when the option takes a value, e.g. "-u USER, --user USER";
// the option's choices become subitems.
HelpFormatter::Item HelpFormatter::option_item(const OptionRule& option) {
  std::vector<std::string> invocations;
  for (const std::string& flag : option.flags) {
    invocations.push_back(option.takes_value() ? flag + " " + option.metavar : flag);
  }
  Item item{join(invocations, ", "), option.help, {}};
  for (const Choice& choice : option.choices) {
    item.subitems.push_back({choice.name, choice.help, {}});
  }
  return item;
}

std::string HelpFormatter::help(const Level& level) const {
  std::vector<Item> positionals;
  for (const PositionalRule& positional : level.positionals) {
    positionals.push_back({positional.metavar, positional.help, {}});
  }
  // The commands form one item under the command metavar, with one subitem per command: its first
  // word followed by the rest in parentheses.
  if (lists_commands(level)) {
    Item commands{grammar_.command_metavar, grammar_.command_help, {}};
    for (const CommandRule& command : grammar_.commands) {
      const std::vector<std::string> aliases(command.words.begin() + 1, command.words.end());
      commands.subitems.push_back(
          {command.words.front() + " (" + join(aliases, ", ") + ")", command.help, {}});
    }
    positionals.push_back(std::move(commands));
  }
  std::vector<Item> options;
  for (const OptionRule& option : level.options) {
    options.push_back(option_item(option));
  }
  std::vector<std::vector<Item>> groups;
  for (const OptionGroup& group : level.groups) {
    std::vector<Item>& items = groups.emplace_back();
    for (const OptionRule& option : group.options) {
      items.push_back(option_item(option));
    }
  }

  // Each invocation counts 2 more than its length, and the column adds 2 beyond that, capped. A
  // longest invocation of 20 gives min(24, 24) = 24.
  long longest = 0;
  const auto measure = [&longest](const std::vector<Item>& items) {
    for (const Item& item : items) {
      longest = std::max(longest, length(item.invocation) + 2);
      for (const Item& subitem : item.subitems) {
        longest = std::max(longest, length(subitem.invocation) + 2);
      }
    }
  };
  measure(positionals);
  measure(options);
  for (const std::vector<Item>& items : groups) {
    measure(items);
  }
  const long help_position = std::min(longest + 2, max_help_position_);

  std::string text = usage(level) + "\n";
  if (!level.description.empty()) {
    text += paragraphs(level.description, 0, width_) + "\n";
  }
  const auto section = [&](std::string_view heading, const std::vector<Item>& items) {
    if (items.empty()) {
      return;
    }
    text += std::string(heading) + ":\n";
    for (const Item& item : items) {
      text += format_item(item, 2, help_position);
    }
    text += "\n";
  };
  section("positional arguments", positionals);
  section("options", options);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // groups was filled in the same order as level.groups, so the index pairs each heading and
    // notes with its items.
    const OptionGroup& group = level.groups[i];
    text += paragraphs(group.heading + ":", 0, width_);
    for (const Item& item : groups[i]) {
      text += format_item(item, 2, help_position);
    }
    if (!group.notes.empty()) {
      text += '\n';
      text += paragraphs(group.notes, 2, width_);
    }
    text += "\n";
  }
  if (!level.epilog.empty()) {
    // The epilog is wrapped as one block: wrap collapses its line breaks and blank lines as well.
    text += join(wrap(level.epilog, std::max(width_, 11L)), "\n") + "\n";
  }
  // Trailing blank lines are trimmed so that the text ends with a single line break.
  while (text.ends_with("\n\n")) {
    text.pop_back();
  }
  return text;
}

std::string HelpFormatter::format_item(const Item& item, long indent, long help_position) const {
  // With help_position 24 and indent 2, action_width is 20. "-h, --help" (10 characters) is padded
  // by 10 plus 2 blanks, so its help starts at column 24. A longer invocation takes a line of its
  // own, and its help starts on the next line at the help column.
  const long help_width = std::max(width_ - help_position, 11L);
  const long action_width = help_position - indent - 2;
  std::string text = spaces(indent) + item.invocation;
  long first_indent = 0;
  if (item.help.empty()) {
    text += "\n";
  } else if (length(item.invocation) <= action_width) {
    text += spaces(action_width - length(item.invocation)) + "  ";
  } else {
    text += "\n";
    first_indent = help_position;
  }
  const std::vector<std::string> lines = wrap(item.help, help_width);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += spaces(i == 0 ? first_indent : help_position) + lines[i] + "\n";
  }
  for (const Item& subitem : item.subitems) {
    // Subitems are indented two further but keep the same help column.
    text += format_item(subitem, indent + 2, help_position);
  }
  return text;
}

// The words of the usage: options first, then the positional arguments.
std::string HelpFormatter::usage_body(const Level& level) const {
  std::vector<std::string> option_parts;
  // Each option appears once, bracketed, by its first flag.
  for_each_option(level, [&option_parts](const OptionRule& option) {
    const std::string& flag = option.flags.front();
    option_parts.push_back("[" + (option.takes_value() ? flag + " " + option.metavar : flag) + "]");
  });
  std::vector<std::string> positional_parts;
  for (const PositionalRule& positional : level.positionals) {
    switch (positional.count) {
      case Count::one:
        positional_parts.push_back(positional.metavar);
        break;
      case Count::any:
        positional_parts.push_back("[" + positional.metavar + " ...]");
        break;
      // "HOST" becomes "HOST [HOST ...]"; a metavar "ID NAME" becomes "ID", "NAME", "[ID NAME
      // ...]".
      case Count::at_least_one: {
        // A metavar of several words wraps like several words.
        std::size_t start = 0;
        for (std::size_t blank; (blank = positional.metavar.find(' ', start)) != std::string::npos;
             start = blank + 1) {
          positional_parts.push_back(positional.metavar.substr(start, blank - start));
        }
        positional_parts.push_back(positional.metavar.substr(start));
        positional_parts.push_back("[" + positional.metavar + " ...]");
        break;
      }
    }
  }
  if (lists_commands(level)) {
    positional_parts.push_back(grammar_.command_metavar);
    positional_parts.emplace_back("...");
  }

  const std::string prefix = "usage: ";
  std::vector<std::string> all = {level.prog};
  all.insert(all.end(), option_parts.begin(), option_parts.end());
  all.insert(all.end(), positional_parts.begin(), positional_parts.end());
  std::string single_line = join(all, " ");
  const long text_width = width_;
  // The check counts "usage: " because usage() prepends it.
  if (length(prefix) + length(single_line) <= text_width) {
    return single_line;
  }

  // Too long for one line: options and positional arguments wrap separately, aligned after
  // the program name when that is short, else below it.
  const auto lines_of = [text_width](const std::vector<std::string>& parts,
                                     const std::string& indent, const std::string* first_prefix) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // One less than the prefix, because each part adds its length plus one blank. With the
    // 7-character prefix, "kavlo" brings the count to 12.
    long line_length = (first_prefix != nullptr ? length(*first_prefix) : length(indent)) - 1;
    for (const std::string& part : parts) {
      // A break happens before a part that would overflow, but never on an empty line, so an
      // overlong part still stands on a line of its own.
      if (line_length + 1 + length(part) > text_width && !line.empty()) {
        lines.push_back(indent + join(line, " "));
        line.clear();
        line_length = length(indent) - 1;
      }
      line.push_back(part);
      line_length += length(part) + 1;
    }
    if (!line.empty()) {
      lines.push_back(indent + join(line, " "));
    }
    if (first_prefix != nullptr && !lines.empty()) {
      // The first line loses its indent because "usage: " is put in front of it.
      lines.front().erase(0, indent.size());
    }
    return lines;
  };
  const auto append = [](std::vector<std::string>& lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
  };

  std::vector<std::string> lines;
  // Short program name (at most 75% of the width, e.g. 58.5 of 78): options are aligned after the
  // name, and positionals start their own lines at the same indent.
  if (static_cast<double>(length(prefix) + length(level.prog)) <=
      0.75 * static_cast<double>(text_width)) {
    const std::string indent = spaces(length(prefix) + length(level.prog) + 1);
    std::vector<std::string> first = {level.prog};
    if (!option_parts.empty()) {
      append(first, option_parts);
      lines = lines_of(first, indent, &prefix);
      append(lines, lines_of(positional_parts, indent, nullptr));
    } else {
      append(first, positional_parts);
      lines = lines_of(first, indent, &prefix);
    }
  } else {
    // Long program name: it stands alone, and the rest is indented by the prefix width. Options
    // and positionals are split only when together they need more than one line.
    const std::string indent = spaces(length(prefix));
    std::vector<std::string> parts = option_parts;
    append(parts, positional_parts);
    lines = lines_of(parts, indent, nullptr);
    if (lines.size() > 1) {
      lines = lines_of(option_parts, indent, nullptr);
      append(lines, lines_of(positional_parts, indent, nullptr));
    }
    lines.insert(lines.begin(), level.prog);
  }
  return join(lines, "\n");
}

}  // namespace kavlo::cmdline
