/*
 * Holds the exporter's command-line entry points: parse_seconds converts a duration value,
 * parse_options runs the option table over the arguments into a fresh ExporterOptions, and
 * usage_text lays out the help from that same table.
 */
#include "exporter/options.hpp"

#include <charconv>
#include <cmath>

#include "cmdline/help_formatter.hpp"
#include "cmdline/parser.hpp"
#include "exporter/option_table.hpp"

namespace kavlo::exporter {

std::chrono::milliseconds parse_seconds(const std::string& option, const std::string& text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // isfinite is needed because from_chars accepts "inf" and "nan".
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > 86400) {
    throw UsageError("invalid value for " + option +
                     ": expected a number of seconds greater than 0, at most 86400");
  }
  // Rounds up, so "0.0001" (0.1 ms) becomes 1 ms and no accepted value becomes zero. The largest
  // value, 86400, becomes 86,400,000 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

ExporterOptions parse_options(const std::vector<std::string>& args) {
  ExporterOptions options;
  // The parser's result is dropped, because the rules have already written into `options`. The
  // temporary grammar lives to the end of this statement.
  static_cast<void>(cmdline::parse_exact(option_table(options).program, args, refusals()));
  return options;
}

std::string usage_text(std::size_t width) {
  // This object only lets the table be built; the help layout never calls its rules.
  ExporterOptions options;
  const cmdline::Grammar grammar = option_table(options);
  return cmdline::HelpFormatter(grammar, width).help(grammar.program);
}

}  // namespace kavlo::exporter
