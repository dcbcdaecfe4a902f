#include "grammar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <kavlo/kavlo.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kavlo::cli {

namespace {

// ---------------------------------------------------------------------------------------------
// The grammar as tables: each level (the program, each command) lists its options and
// positional arguments with the field each one fills.

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      joined += separator;
    }
    joined += parts[i];
  }
  return joined;
}

using ApplyValue = void (*)(Options&, const std::string&);
using ApplyWords = void (*)(Options&, std::vector<std::string>);

enum class Special { none, help, version };

struct OptionRule {
  std::vector<std::string> flags;  // short flag first, as in the usage
  std::string metavar;             // empty for an option that takes no value
  std::string help;
  ApplyValue apply = nullptr;
  Special special = Special::none;

  [[nodiscard]] bool takes_value() const { return !metavar.empty(); }

  // "-u/--user", as error messages name the option.
  [[nodiscard]] std::string name() const { return join(flags, "/"); }
};

enum class Count { one, any, at_least_one };

struct PositionalRule {
  std::string metavar;
  std::string help;
  Count count = Count::one;
  ApplyWords apply = nullptr;
};

struct Level {
  std::string prog;  // "kavlo", or "kavlo DEVICE get" for a command
  std::vector<PositionalRule> positionals;
  std::vector<OptionRule> options;
  std::string epilog;
};

struct CommandRule {
  Command command;
  std::vector<std::string> words;  // the name, then its aliases
  std::string help;
  Level level;
};

// The program level takes DEVICE and then a command word; everything after the command word
// belongs to that command's level.
struct Grammar {
  Level program;
  std::string command_metavar;
  std::string command_help;
  std::vector<CommandRule> commands;
  std::string version_line;
};

OptionRule help_option() {
  return {{"-h", "--help"}, "", "show this help message and exit", nullptr, Special::help};
}

std::string set_words_help() {
  std::string names;
  for (const ACTION action : all_actions) {
    names += (names.empty() ? "'" : ", '") + std::string(action_name(action)) + "'";
  }
  return "output ID and action pairs (valid actions: [" + names + "])";
}

Grammar build_grammar(const std::string& prog) {
  Grammar grammar;
  grammar.version_line = prog + " (version " + std::string(kavlo::version) + ")\n";

  grammar.program.prog = prog;
  grammar.program.positionals = {
      {"DEVICE", "Kavlo device URL", Count::one,
       [](Options& o, std::vector<std::string> words) { o.device = std::move(words.front()); }},
  };
  grammar.program.options = {
      help_option(),
      {{"-u", "--user"},
       "U",
       "M2M API username",
       [](Options& o, const std::string& v) { o.user = v; }},
      {{"-p", "--password"},
       "P",
       "M2M API password",
       [](Options& o, const std::string& v) { o.password = v; }},
      {{"-C", "--cert"},
       "",
       "HTTPS Certificate",
       [](Options& o, const std::string&) { o.cert = false; }},
      {{"-c", "--config"},
       "CFG",
       "Configuration file",
       [](Options& o, const std::string& v) { o.conf = v; }},
      {{"-v", "--verbose"},
       "",
       "increase verbosity",
       [](Options& o, const std::string&) { ++o.verbose; }},
      {{"--no-cert-warning"},
       "",
       "Disable warnings about certificate's subjectAltName versus commonName",
       [](Options& o, const std::string&) { o.no_cert_warning = true; }},
      {{"--timeout"},
       "SECONDS",
       "seconds to wait for the device (default: 10)",
       [](Options& o, const std::string& v) { o.timeout = v; }},
      {{"--version"}, "", "show program's version number and exit", nullptr, Special::version},
  };
  grammar.program.epilog =
      "Report bugs to: kavlo@example.org, project repository and documentation: "
      "https://example.org/kavlo, Kavlo is free software under the MIT licence.";

  grammar.command_metavar = "COMMAND";
  grammar.command_help = "device command";
  const std::string command_prog = prog + " DEVICE ";

  Level get{
      command_prog + "get",
      {{"ID", "Output ID. All if not specified", Count::any,
        [](Options& o, std::vector<std::string> words) { o.id = std::move(words); }}},
      {help_option(),
       {{"-d", "--delimiter"}, "DELIM", "", [](Options& o, const std::string& v) { o.delim = v; }},
       {{"--no-header"},
        "",
        "don't print column description",
        [](Options& o, const std::string&) { o.no_header = true; }},
       {{"--action-int"},
        "",
        "print action as integer",
        [](Options& o, const std::string&) { o.action_int = true; }}},
      ""};
  Level set{
      command_prog + "set",
      {{"ID ACTION", set_words_help(), Count::at_least_one,
        [](Options& o, std::vector<std::string> words) { o.id_and_action = std::move(words); }}},
      {help_option()},
      ""};
  Level info{command_prog + "info", {}, {help_option()}, ""};

  grammar.commands = {
      {Command::get, {"get", "GET", "G", "g"}, "GET output state", std::move(get)},
      {Command::set, {"set", "SET", "S", "s"}, "SET output state", std::move(set)},
      {Command::info, {"info", "INFO", "I", "i"}, "show device info", std::move(info)},
  };
  return grammar;
}

// ---------------------------------------------------------------------------------------------
// Help and usage, laid out like Python's argparse so that the tool looks familiar.

std::string spaces(long count) {
  return std::string(static_cast<std::size_t>(std::max(count, 0L)), ' ');
}

long length(const std::string& text) {
  return static_cast<long>(text.size());
}

// Greedy wrapping of `text` (its blanks collapsed) into lines of at most `width` characters;
// a word longer than a line is cut.
std::vector<std::string> wrap(std::string_view text, long width) {
  std::vector<std::string> chunks;  // words and single blanks, last chunk first
  {
    std::vector<std::string> forward;
    std::size_t position = 0;
    while (true) {
      position = text.find_first_not_of(" \t\n\r\f\v", position);
      if (position == std::string_view::npos) {
        break;
      }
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
    if (chunks.back() == " " && !lines.empty()) {
      chunks.pop_back();
    }
    while (!chunks.empty() && line_length + length(chunks.back()) <= width) {
      line_length += length(chunks.back());
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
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

class HelpFormatter {
 public:
  HelpFormatter(const Grammar& grammar, std::size_t columns)
      : grammar_(grammar),
        width_(static_cast<long>(std::min<std::size_t>(columns, 1'000'000)) - 2),
        max_help_position_(std::min(24L, std::max(width_ - 20, 4L))) {}

  // The usage line(s), ending with a line break.
  [[nodiscard]] std::string usage(const Level& level) const {
    return "usage: " + usage_body(level) + "\n";
  }

  [[nodiscard]] std::string help(const Level& level) const {
    std::vector<Item> positionals;
    for (const PositionalRule& positional : level.positionals) {
      positionals.push_back({positional.metavar, positional.help, {}});
    }
    if (is_program(level)) {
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
      std::vector<std::string> invocations;
      for (const std::string& flag : option.flags) {
        invocations.push_back(option.takes_value() ? flag + " " + option.metavar : flag);
      }
      options.push_back({join(invocations, ", "), option.help, {}});
    }

    long longest = 0;
    for (const auto* items : {&positionals, &options}) {
      for (const Item& item : *items) {
        longest = std::max(longest, length(item.invocation) + 2);
        for (const Item& subitem : item.subitems) {
          longest = std::max(longest, length(subitem.invocation) + 2);
        }
      }
    }
    const long help_position = std::min(longest + 2, max_help_position_);

    std::string text = usage(level) + "\n";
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
    if (!level.epilog.empty()) {
      text += join(wrap(level.epilog, std::max(width_, 11L)), "\n") + "\n";
    }
    while (text.ends_with("\n\n")) {
      text.pop_back();
    }
    return text;
  }

 private:
  struct Item {
    std::string invocation;
    std::string help;
    std::vector<Item> subitems;
  };

  [[nodiscard]] bool is_program(const Level& level) const { return &level == &grammar_.program; }

  [[nodiscard]] std::string format_item(const Item& item, long indent, long help_position) const {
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
      text += format_item(subitem, indent + 2, help_position);
    }
    return text;
  }

  // The words of the usage: options first, then the positional arguments.
  [[nodiscard]] std::string usage_body(const Level& level) const {
    std::vector<std::string> option_parts;
    for (const OptionRule& option : level.options) {
      const std::string& flag = option.flags.front();
      option_parts.push_back("[" + (option.takes_value() ? flag + " " + option.metavar : flag) +
                             "]");
    }
    std::vector<std::string> positional_parts;
    for (const PositionalRule& positional : level.positionals) {
      switch (positional.count) {
        case Count::one:
          positional_parts.push_back(positional.metavar);
          break;
        case Count::any:
          positional_parts.push_back("[" + positional.metavar + " ...]");
          break;
        case Count::at_least_one: {
          // A metavar of several words wraps like several words.
          std::size_t start = 0;
          for (std::size_t blank;
               (blank = positional.metavar.find(' ', start)) != std::string::npos;
               start = blank + 1) {
            positional_parts.push_back(positional.metavar.substr(start, blank - start));
          }
          positional_parts.push_back(positional.metavar.substr(start));
          positional_parts.push_back("[" + positional.metavar + " ...]");
          break;
        }
      }
    }
    if (is_program(level)) {
      positional_parts.push_back(grammar_.command_metavar);
      positional_parts.emplace_back("...");
    }

    const std::string prefix = "usage: ";
    std::vector<std::string> all = {level.prog};
    all.insert(all.end(), option_parts.begin(), option_parts.end());
    all.insert(all.end(), positional_parts.begin(), positional_parts.end());
    const std::string single_line = join(all, " ");
    const long text_width = width_;
    if (length(prefix) + length(single_line) <= text_width) {
      return single_line;
    }

    // Too long for one line: options and positional arguments wrap separately, aligned after
    // the program name when that is short, else below it.
    const auto lines_of = [text_width](const std::vector<std::string>& parts,
                                       const std::string& indent, const std::string* first_prefix) {
      std::vector<std::string> lines;
      std::vector<std::string> line;
      long line_length = (first_prefix != nullptr ? length(*first_prefix) : length(indent)) - 1;
      for (const std::string& part : parts) {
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
        lines.front().erase(0, indent.size());
      }
      return lines;
    };
    const auto append = [](std::vector<std::string>& lines, const std::vector<std::string>& more) {
      lines.insert(lines.end(), more.begin(), more.end());
    };

    std::vector<std::string> lines;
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

  const Grammar& grammar_;
  long width_;
  long max_help_position_;
};

// ---------------------------------------------------------------------------------------------
// Parsing

// A command line that doesn't fit the grammar, found at `level` (whose usage is shown).
class UsageError : public std::runtime_error {
 public:
  UsageError(const Level& level, const std::string& message)
      : std::runtime_error(message), level_(&level) {}
  [[nodiscard]] const Level& level() const noexcept { return *level_; }

 private:
  const Level* level_;
};

// An option word, resolved: the option, the flag it was written as, and a value attached to
// it ("-uadmin", "--user=admin").
struct OptionWord {
  const OptionRule* rule = nullptr;
  std::string flag;
  std::optional<std::string> attached;
};

enum class WordKind { positional, option, unknown_option };

struct Word {
  WordKind kind = WordKind::positional;
  OptionWord option;
};

// "-1" and "-1.5" are values, not options (no option of ours looks like a number).
bool is_negative_number(std::string_view word) {
  if (word.size() < 2 || word.front() != '-') {
    return false;
  }
  const std::string_view digits = word.substr(1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto dot = digits.find('.');
  if (dot == std::string_view::npos) {
    return std::all_of(digits.begin(), digits.end(), is_digit);
  }
  const std::string_view whole = digits.substr(0, dot);
  const std::string_view fraction = digits.substr(dot + 1);
  return !fraction.empty() && std::all_of(whole.begin(), whole.end(), is_digit) &&
         std::all_of(fraction.begin(), fraction.end(), is_digit);
}

const OptionRule* find_flag(const Level& level, std::string_view flag) {
  for (const OptionRule& option : level.options) {
    if (std::find(option.flags.begin(), option.flags.end(), flag) != option.flags.end()) {
      return &option;
    }
  }
  return nullptr;
}

// How a word reads at `level`. Throws UsageError for a long option prefix that fits several
// options.
Word classify(const Level& level, const std::string& word) {
  if (word.size() < 2 || word.front() != '-') {
    return {};  // also "" and "-"
  }
  if (const OptionRule* rule = find_flag(level, word)) {
    return {WordKind::option, {rule, word, std::nullopt}};
  }
  if (const auto equals = word.find('='); equals != std::string::npos) {
    if (const OptionRule* rule = find_flag(level, std::string_view(word).substr(0, equals))) {
      return {WordKind::option, {rule, word.substr(0, equals), word.substr(equals + 1)}};
    }
  }

  std::vector<OptionWord> candidates;
  if (word[1] == '-') {
    // A long option may be shortened to any prefix that fits it alone.
    const auto equals = word.find('=');
    const std::string prefix = word.substr(0, equals);
    const std::optional<std::string> attached =
        equals == std::string::npos ? std::nullopt : std::optional(word.substr(equals + 1));
    for (const OptionRule& option : level.options) {
      for (const std::string& flag : option.flags) {
        if (flag.starts_with(prefix)) {
          candidates.push_back({&option, flag, attached});
        }
      }
    }
  } else {
    // A short option with its value (or further short options) attached.
    const std::string short_flag = word.substr(0, 2);
    for (const OptionRule& option : level.options) {
      for (const std::string& flag : option.flags) {
        if (flag == short_flag) {
          candidates.push_back({&option, flag, word.substr(2)});
        } else if (flag.starts_with(word)) {
          candidates.push_back({&option, flag, std::nullopt});
        }
      }
    }
  }
  if (candidates.size() > 1) {
    std::vector<std::string> flags;
    for (const OptionWord& candidate : candidates) {
      flags.push_back(candidate.flag);
    }
    throw UsageError(level, "ambiguous option: " + word + " could match " + join(flags, ", "));
  }
  if (candidates.size() == 1) {
    return {WordKind::option, std::move(candidates.front())};
  }
  if (is_negative_number(word) || word.find(' ') != std::string::npos) {
    return {};
  }
  return {WordKind::unknown_option, {}};
}

// Walks the words once, level by level; help and version end the walk with a text to print.
class Parser {
 public:
  Parser(const Grammar& grammar, const HelpFormatter& formatter, std::vector<std::string> words)
      : grammar_(grammar), formatter_(formatter), words_(std::move(words)) {}

  // The record, or the text that help or version prints. Throws UsageError.
  [[nodiscard]] std::optional<std::string> parse(Options& options) {
    if (std::optional<std::string> text = parse_level(grammar_.program, 0, options)) {
      return text;
    }
    if (!unrecognized_.empty()) {
      throw UsageError(grammar_.program, "unrecognized arguments: " + join(unrecognized_, " "));
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> parse_level(const Level& level, std::size_t begin, Options& options) {
    const bool program = &level == &grammar_.program;
    // An ambiguous prefix anywhere before "--" is an error before anything else happens (help
    // included); the program level reads the command's words too.
    for (std::size_t index = begin; index < words_.size() && words_[index] != "--"; ++index) {
      static_cast<void>(classify(level, words_[index]));
    }
    std::size_t next_positional = 0;
    std::vector<std::string> run;  // words of a positional that takes several
    bool options_ended = false;
    bool command_seen = false;

    // A positional that takes several words takes one run of them; an option ends the run.
    const auto end_run = [&] {
      if (!run.empty()) {
        level.positionals[next_positional].apply(options, std::move(run));
        run.clear();
        ++next_positional;
      }
    };

    for (std::size_t index = begin; index < words_.size(); ++index) {
      const std::string& text = words_[index];
      if (!options_ended && text == "--") {
        // The marker belongs to the positional arguments that follow it; where none can
        // follow, it is a word too many like any other.
        options_ended = true;
        if (!program && next_positional >= level.positionals.size()) {
          unrecognized_.push_back(text);
        }
        continue;
      }
      const Word word = options_ended ? Word{} : classify(level, text);
      if (word.kind == WordKind::option) {
        end_run();
        if (std::optional<std::string> finished = take_option(level, word.option, index, options)) {
          return finished;
        }
        continue;
      }
      if (word.kind == WordKind::unknown_option) {
        end_run();
        unrecognized_.push_back(text);
        continue;
      }
      if (next_positional < level.positionals.size()) {
        const PositionalRule& positional = level.positionals[next_positional];
        if (positional.count == Count::one) {
          positional.apply(options, {text});
          ++next_positional;
        } else {
          run.push_back(text);
        }
        continue;
      }
      if (program) {
        const CommandRule* command = find_command(text);
        if (command == nullptr) {
          throw UsageError(level, "argument " + grammar_.command_metavar + ": invalid choice: '" +
                                      text + "' (choose from " + command_choices() + ")");
        }
        options.func = command->command;
        if (std::optional<std::string> finished = parse_level(command->level, index + 1, options)) {
          return finished;
        }
        command_seen = true;
        break;
      }
      unrecognized_.push_back(text);
    }
    end_run();

    std::vector<std::string> missing;
    for (std::size_t i = next_positional; i < level.positionals.size(); ++i) {
      if (level.positionals[i].count != Count::any) {
        missing.push_back(level.positionals[i].metavar);
      }
    }
    if (program && !command_seen) {
      missing.push_back(grammar_.command_metavar);
    }
    if (!missing.empty()) {
      throw UsageError(level, "the following arguments are required: " + join(missing, ", "));
    }
    return std::nullopt;
  }

  // Applies the option at `index` (and the further short options attached to it), moving
  // `index` past the value it takes. Returns the text to print for help or version.
  std::optional<std::string> take_option(const Level& level, OptionWord word, std::size_t& index,
                                         Options& options) {
    std::vector<std::pair<const OptionRule*, std::string>> taken;
    while (true) {
      const OptionRule* rule = word.rule;
      if (!rule->takes_value()) {
        taken.emplace_back(rule, std::string());
        if (!word.attached) {
          break;
        }
        // "-vC": the attached text holds further short options.
        const OptionRule* next = nullptr;
        if (word.flag[1] != '-' && !word.attached->empty()) {
          next = find_flag(level, std::string("-") + word.attached->front());
        }
        if (next == nullptr) {
          throw UsageError(level, "argument " + rule->name() + ": ignored explicit argument '" +
                                      *word.attached + "'");
        }
        std::optional<std::string> rest;
        if (word.attached->size() > 1) {
          rest = word.attached->substr(1);
        }
        word = {next, std::string("-") + word.attached->front(), std::move(rest)};
        continue;
      }
      if (word.attached) {
        taken.emplace_back(rule, *word.attached);
        break;
      }
      // The value as a word of its own: a word that reads as an option can't be one.
      if (index + 1 < words_.size() && words_[index + 1] != "--" &&
          classify(level, words_[index + 1]).kind == WordKind::positional) {
        taken.emplace_back(rule, words_[++index]);
        break;
      }
      throw UsageError(level, "argument " + rule->name() + ": expected one argument");
    }

    for (const auto& [rule, value] : taken) {
      switch (rule->special) {
        case Special::help:
          return formatter_.help(level);
        case Special::version:
          return grammar_.version_line;
        case Special::none:
          rule->apply(options, value);
          break;
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] const CommandRule* find_command(const std::string& word) const {
    for (const CommandRule& command : grammar_.commands) {
      if (std::find(command.words.begin(), command.words.end(), word) != command.words.end()) {
        return &command;
      }
    }
    return nullptr;
  }

  [[nodiscard]] std::string command_choices() const {
    std::vector<std::string> choices;
    for (const CommandRule& command : grammar_.commands) {
      for (const std::string& word : command.words) {
        choices.push_back("'" + word + "'");
      }
    }
    return join(choices, ", ");
  }

  const Grammar& grammar_;
  const HelpFormatter& formatter_;
  std::vector<std::string> words_;
  std::vector<std::string> unrecognized_;
};

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return "kavlo";
  }
  const std::string& path = argv.front();
  return path.substr(path.rfind('/') + 1);  // npos + 1 == 0
}

// COLUMNS as a positive integer (blanks around it and a "+" allowed), or nothing.
std::optional<std::size_t> positive_columns(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  if (error == std::errc::result_out_of_range) {
    return std::numeric_limits<std::size_t>::max();  // still a positive integer
  }
  if (error != std::errc() || value == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

ParseResult parse_args(const std::vector<std::string>& argv, std::size_t width) {
  const Grammar grammar = build_grammar(program_name(argv));
  const HelpFormatter formatter(grammar, width);
  std::vector<std::string> words;
  if (!argv.empty()) {
    words.assign(argv.begin() + 1, argv.end());
  }

  ParseResult result;
  try {
    Options options;
    Parser parser(grammar, formatter, std::move(words));
    if (std::optional<std::string> text = parser.parse(options)) {
      result.out = std::move(*text);
      return result;
    }
    result.options = std::move(options);
  } catch (const UsageError& error) {
    result.exit_status = 2;
    result.err =
        formatter.usage(error.level()) + error.level().prog + ": error: " + error.what() + "\n";
  }
  return result;
}

std::size_t terminal_width() {
  // Read once per run, before anything else could change the environment.
  if (const char* columns = std::getenv("COLUMNS")) {  // NOLINT(concurrency-mt-unsafe)
    if (const std::optional<std::size_t> value = positive_columns(columns)) {
      return *value;
    }
  }
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

}  // namespace kavlo::cli
