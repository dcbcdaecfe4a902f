#pragma once

// The tool's whole run: parse the command line, resolve the settings, create the device, run the
// command, and turn every failure into one message on the error stream and exit status 1.

#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "config/input.hpp"
#include "tool/options.hpp"
#include "tool/report.hpp"

namespace kavlo::cli {

/// Everything a run reads from and writes to its process.
struct RunContext {
  std::vector<std::string> argv;
  config::Environment environment;
  std::ostream& out;
  std::ostream& err;
  bool out_is_terminal = false;  ///< device texts then show their control characters escaped
};

/// Prints the trace of `failure` on `file` when `args` is not available or its verbose count is 1
/// or more: its kind, the steps that led to it, and its message. Prints nothing otherwise.
void print_traceback(const std::optional<Options>& args, const Trace& trace,
                     const std::exception_ptr& failure, std::ostream& file);

/// One run of the tool; returns the exit status: 0 on success and after help or version, 2 for a
/// usage error, 1 for any other failure.
[[nodiscard]] int run(const RunContext& context);

/// The process's run: its arguments, its environment, standard output and error. A run that
/// succeeded but could not write all of its standard output prints "kavlo: write error: " and the
/// cause on the standard error, and returns 1.
[[nodiscard]] int main(int argc, char** argv);

}  // namespace kavlo::cli
