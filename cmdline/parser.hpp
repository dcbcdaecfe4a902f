#pragma once

// Parses a command line against a grammar, by one of two sets of rules.
//
// argparse's: long options shortened to any prefix that fits one alone, short options bundled
// ("-vC") or with their value attached ("-uadmin"), "--opt=value", values that don't read as
// options, positional arguments and commands, "--" ending the options, help and version, usage
// errors gathered as argparse words them.
//
// The exact rules, for a program that takes options only: each written whole, its value the
// next word (whatever it holds) or after "="; the first word that doesn't fit is the error.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "rules.hpp"
#include "usage_error.hpp"

namespace kavlo::cmdline {

/// How a parse ended. When `finished` is false, every rule has been applied and the program goes
/// on; otherwise it prints `out` and `err` and ends with `exit_status`: 0 after help or version,
/// 2 after a usage error ("usage: ...", then "PROG: error: ...").
struct ParseOutcome {
  bool finished = false;
  int exit_status = 0;
  std::string out;
  std::string err;
};

/// Parses `words` (the arguments without the program's path) against `grammar`, wrapping help and
/// usage to `width` columns.
[[nodiscard]] ParseOutcome parse(const Grammar& grammar, std::vector<std::string> words,
                                 std::size_t width);

/// How a program words the refusals of the exact rules. Each gets the word or the option's name
/// concerned and gives the message; the defaults name them in quotes where they are the user's.
struct Refusals {
  using Wording = std::function<std::string(const std::string&)>;

  /// A word that is no option ("x", "-x", "--"), whole.
  Wording not_an_option = [](const std::string& word) {
    return "unexpected argument '" + word + "'";
  };
  /// A name that no option has (the word up to any "=").
  Wording unknown_option = [](const std::string& name) { return "unknown option '" + name + "'"; };
  /// An option that takes no value, given one after "=".
  Wording takes_no_value = [](const std::string& name) {
    return "option " + name + " takes no value";
  };
  /// An option that takes a value, given none.
  Wording needs_value = [](const std::string& name) { return "option " + name + " needs a value"; };
};

/// Applies the rules of `level` to `words` (the arguments without the program's path) by the
/// exact rules, in order. Returns false as soon as an option that ends parsing was taken, true
/// once every word was. Positional arguments and commands are not read. Throws UsageError, with
/// the messages of `refusals` and those of the rules' own callbacks.
[[nodiscard]] bool parse_exact(const Level& level, std::span<const std::string> words,
                               const Refusals& refusals = {});

/// The last component of `argv[0]`, or `fallback` when there is none.
[[nodiscard]] std::string program_name(const std::vector<std::string>& argv,
                                       const std::string& fallback);

}  // namespace kavlo::cmdline
