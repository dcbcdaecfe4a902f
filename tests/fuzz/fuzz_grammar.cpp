// The command-line grammar: any argument vector gives the options record, help, the version or a
// usage error, each with its exit status and nothing else.
//
// Input: the first byte picks the help width, the rest are the arguments, separated by NUL.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "tool/grammar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavlo::fuzz::require;
  if (size < 1) {
    return 0;
  }
  const std::size_t width = 10 + data[0];
  std::vector<std::string> argv{"kavlo"};
  std::string_view rest = kavlo::fuzz::as_text(data + 1, size - 1);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    argv.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  const kavlo::cli::ParseResult result = kavlo::cli::parse_args(argv, width);
  if (result.options) {
    const kavlo::cli::Options& options = *result.options;
    require(result.exit_status == 0 && result.out.empty() && result.err.empty(),
            "a parsed command line prints nothing");
    require(options.verbose >= 0, "verbose counts up");
    if (options.func == kavlo::cli::Command::get) {
      require(!options.id.empty(), "get has at least one ID word");
    }
    if (options.func == kavlo::cli::Command::set) {
      require(!options.id_and_action.empty(), "set has at least one word");
    }
  } else if (result.exit_status == 0) {
    require(!result.out.empty() && result.err.empty(), "help and version print on stdout");
  } else {
    require(result.exit_status == 2, "a usage error ends with status 2");
    require(result.out.empty() && result.err.starts_with("usage: kavlo") &&
                result.err.find(": error: ") != std::string::npos && result.err.ends_with('\n'),
            "a usage error prints the usage and an error line on stderr");
  }
  return 0;
}
