#pragma once

// kavlo-exporter's option table: every option, its help, and what its value sets. The same
// table parses the arguments and lays out the --help text.

#include "cmdline/parser.hpp"
#include "cmdline/rules.hpp"
#include "exporter/options.hpp"

namespace kavlo::exporter {

/// kavlo-exporter's command line, by the exact rules of kavlo::cmdline::parse_exact: each rule
/// checks its value and writes it into `options`, which must outlive the grammar. Rules throw
/// UsageError. Help and version are flags like the others: the whole line is still read.
[[nodiscard]] cmdline::Grammar option_table(ExporterOptions& options);

/// How kavlo-exporter words what the exact rules refuse: every word it can't take is an
/// unknown option.
[[nodiscard]] cmdline::Refusals refusals();

}  // namespace kavlo::exporter
