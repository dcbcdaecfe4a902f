#pragma once

// Parses a command line against a grammar, with argparse's rules: long options shortened to any
// prefix that fits one alone, short options bundled ("-vC") or with their value attached
// ("-uadmin"), "--opt=value", "--" ending the options, help and version, usage errors.

#include <cstddef>
#include <string>
#include <vector>

#include "rules.hpp"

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

/// The last component of `argv[0]`, or `fallback` when there is none.
[[nodiscard]] std::string program_name(const std::vector<std::string>& argv,
                                       const std::string& fallback);

}  // namespace kavlo::cmdline
