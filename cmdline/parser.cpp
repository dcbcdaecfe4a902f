#include "parser.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "help_formatter.hpp"

namespace kavlo::cmdline {

namespace {

// A command line that doesn't fit the grammar, found at `level` (whose usage argparse's rules
// show).
class LevelUsageError : public UsageError {
 public:
  LevelUsageError(const Level& level, const std::string& message)
      : UsageError(message), level_(&level) {}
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

bool has_flag(const OptionRule& option, std::string_view flag) {
  return std::find(option.flags.begin(), option.flags.end(), flag) != option.flags.end();
}

const OptionRule* find_flag(const Level& level, std::string_view flag) {
  return find_option(level, [flag](const OptionRule& option) { return has_flag(option, flag); });
}

// How a word reads at `level`. Throws LevelUsageError for a long option prefix that fits several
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
    for_each_option(level, [&](const OptionRule& option) {
      for (const std::string& flag : option.flags) {
        if (flag.starts_with(prefix)) {
          candidates.push_back({&option, flag, attached});
        }
      }
    });
  } else {
    // A short option with its value (or further short options) attached.
    const std::string short_flag = word.substr(0, 2);
    for_each_option(level, [&](const OptionRule& option) {
      for (const std::string& flag : option.flags) {
        if (flag == short_flag) {
          candidates.push_back({&option, flag, word.substr(2)});
        } else if (flag.starts_with(word)) {
          candidates.push_back({&option, flag, std::nullopt});
        }
      }
    });
  }
  if (candidates.size() > 1) {
    std::vector<std::string> flags;
    flags.reserve(candidates.size());
    for (const OptionWord& candidate : candidates) {
      flags.push_back(candidate.flag);
    }
    throw LevelUsageError(level, "ambiguous option: " + word + " could match " + join(flags, ", "));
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

  // The text that help or version prints, or nothing when the rules have all been applied.
  // Throws LevelUsageError.
  [[nodiscard]] std::optional<std::string> parse() {
    if (std::optional<std::string> text = parse_level(grammar_.program, 0)) {
      return text;
    }
    if (!unrecognized_.empty()) {
      throw LevelUsageError(grammar_.program,
                            "unrecognized arguments: " + join(unrecognized_, " "));
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> parse_level(const Level& level, std::size_t begin) {
    // Only the program level reads a command word, and only when the grammar has commands.
    const bool program = &level == &grammar_.program && !grammar_.commands.empty();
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
        level.positionals[next_positional].apply(std::move(run));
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
        if (std::optional<std::string> finished = take_option(level, word.option, index)) {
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
          positional.apply({text});
          ++next_positional;
        } else {
          run.push_back(text);
        }
        continue;
      }
      if (program) {
        const CommandRule* command = find_command(text);
        if (command == nullptr) {
          throw LevelUsageError(level, "argument " + grammar_.command_metavar +
                                           ": invalid choice: '" + text + "' (choose from " +
                                           command_choices() + ")");
        }
        if (command->select) {
          command->select();
        }
        if (std::optional<std::string> finished = parse_level(command->level, index + 1)) {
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
      throw LevelUsageError(level, "the following arguments are required: " + join(missing, ", "));
    }
    return std::nullopt;
  }

  // Applies the option at `index` (and the further short options attached to it), moving
  // `index` past the value it takes. Returns the text to print for help or version.
  std::optional<std::string> take_option(const Level& level, OptionWord word, std::size_t& index) {
    struct Taken {
      const OptionRule* rule;
      std::string flag;
      std::string value;
    };
    std::vector<Taken> taken;
    while (true) {
      const OptionRule* rule = word.rule;
      if (!rule->takes_value()) {
        taken.push_back({rule, word.flag, std::string()});
        if (!word.attached) {
          break;
        }
        // "-vC": the attached text holds further short options.
        const OptionRule* next = nullptr;
        if (word.flag[1] != '-' && !word.attached->empty()) {
          next = find_flag(level, std::string("-") + word.attached->front());
        }
        if (next == nullptr) {
          throw LevelUsageError(level, "argument " + rule->name() +
                                           ": ignored explicit argument '" + *word.attached + "'");
        }
        std::optional<std::string> rest;
        if (word.attached->size() > 1) {
          rest = word.attached->substr(1);
        }
        word = {next, std::string("-") + word.attached->front(), std::move(rest)};
        continue;
      }
      if (word.attached) {
        taken.push_back({rule, word.flag, *word.attached});
        break;
      }
      // The value as a word of its own: a word that reads as an option can't be one.
      if (index + 1 < words_.size() && words_[index + 1] != "--" &&
          classify(level, words_[index + 1]).kind == WordKind::positional) {
        taken.push_back({rule, word.flag, words_[++index]});
        break;
      }
      throw LevelUsageError(level, "argument " + rule->name() + ": expected one argument");
    }

    for (const auto& [rule, flag, value] : taken) {
      switch (rule->special) {
        case Special::help:
          return formatter_.help(level);
        case Special::version:
          return grammar_.version_line;
        case Special::none:
          if (rule->apply) {
            rule->apply(flag, value);
          }
          if (rule->ends_parsing) {
            return std::string();
          }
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

}  // namespace

ParseOutcome parse(const Grammar& grammar, std::vector<std::string> words, std::size_t width) {
  const HelpFormatter formatter(grammar, width);
  ParseOutcome outcome;
  try {
    Parser parser(grammar, formatter, std::move(words));
    if (std::optional<std::string> text = parser.parse()) {
      outcome.finished = true;
      outcome.out = std::move(*text);
    }
  } catch (const LevelUsageError& error) {
    outcome.finished = true;
    outcome.exit_status = 2;
    outcome.err =
        formatter.usage(error.level()) + error.level().prog + ": error: " + error.what() + "\n";
  }
  return outcome;
}

bool parse_exact(const Level& level, std::span<const std::string> words, const Refusals& refusals) {
  for (std::size_t index = 0; index < words.size(); ++index) {
    const std::string& word = words[index];
    const OptionRule* rule = find_flag(level, word);
    std::string flag = word;
    std::string value;
    if (rule != nullptr) {
      if (rule->takes_value()) {
        if (index + 1 >= words.size()) {
          throw UsageError(refusals.needs_value(word));
        }
        value = words[++index];
      }
    } else {
      if (!word.starts_with("--") || word == "--") {
        throw UsageError(refusals.not_an_option(word));
      }
      const std::size_t equals = word.find('=');
      flag = word.substr(0, equals);
      // An option that ends parsing stands alone: with a value, it is no option of ours.
      rule = find_option(level, [&flag](const OptionRule& option) {
        return !option.ends_parsing && option.special == Special::none && has_flag(option, flag);
      });
      if (rule == nullptr) {
        throw UsageError(refusals.unknown_option(flag));
      }
      if (!rule->takes_value()) {
        throw UsageError(refusals.takes_no_value(flag));
      }
      value = word.substr(equals + 1);
    }
    if (rule->apply) {
      rule->apply(flag, value);
    }
    if (rule->ends_parsing || rule->special != Special::none) {
      return false;
    }
  }
  return true;
}

std::string program_name(const std::vector<std::string>& argv, const std::string& fallback) {
  if (argv.empty()) {
    return fallback;
  }
  const std::string& path = argv.front();
  return path.substr(path.rfind('/') + 1);  // npos + 1 == 0
}

}  // namespace kavlo::cmdline
