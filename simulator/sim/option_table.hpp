#pragma once

// kavlo-sim's option table: every option, its help, and what its value sets. The same table
// parses the arguments and lays out the --help text, so an option can't be documented under one
// name and parsed under another.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cmdline/rules.hpp"
#include "sim/options.hpp"

namespace kavlo::sim {

/// Values of the fault options, joined to --fault once the whole line is read.
struct FaultDetails {
  std::optional<std::string> body;
  std::optional<std::string> content_type;
  std::optional<std::string> method;
  std::optional<std::chrono::duration<double>> drip_interval;
  std::optional<std::uint64_t> huge_size;
};

/// What the table's rules fill.
struct TableRecord {
  CommandLine command_line;
  FaultDetails details;
};

/// kavlo-sim's command line, by the exact rules of kavlo::cmdline::parse_exact: each rule
/// checks its value and writes it into `record`, which must outlive the grammar. Rules throw
/// UsageError.
[[nodiscard]] cmdline::Grammar option_table(TableRecord& record);

}  // namespace kavlo::sim
