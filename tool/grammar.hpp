#pragma once

// The kavlo command line: program options, DEVICE, and one command (get, set, info) with its own
// options and arguments; help, version and usage errors.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tool/options.hpp"

namespace kavlo::cli {

/// What parsing gives: the record, or (when `options` is empty) the texts to print on the
/// standard output and the error stream and the status to end with: 0 after help or version,
/// 2 after a usage error.
struct ParseResult {
  std::optional<Options> options;
  int exit_status = 0;
  std::string out;
  std::string err;
};

/// Parses a command line. `argv[0]` is the invocation path; its last component names the program
/// in the usage and the version line. `width` is the terminal width that help and usage are
/// wrapped to (two columns are left free).
[[nodiscard]] ParseResult parse_args(const std::vector<std::string>& argv, std::size_t width);

/// The width to wrap help to: COLUMNS when it holds a positive integer, else the width of the
/// terminal on the standard output, else 80.
[[nodiscard]] std::size_t terminal_width();

}  // namespace kavlo::cli
