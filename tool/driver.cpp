#include "tool/driver.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

#include <kavlo/kavlo.hpp>

#include "config/plan.hpp"
#include "config/protect.hpp"
#include "tool/audit.hpp"
#include "tool/config_input.hpp"
#include "tool/dispatch.hpp"
#include "tool/grammar.hpp"
#include "tool/output_file.hpp"
#include "tool/report.hpp"
#include "tool/request.hpp"

namespace kavlo::cli {

namespace {

// The run proper; failures pass out to `run`, which reports them.
int run_steps(const RunContext& context, std::optional<Options>& args, Trace& trace) {
  trace.note("parsing the command line");
  ParseResult parsed = parse_args(context.argv, terminal_width());
  if (!parsed.options) {
    context.out << parsed.out << std::flush;
    context.err << parsed.err << std::flush;
    return parsed.exit_status;
  }
  args = std::move(parsed.options);

  trace.note(args->conf ? "reading the configuration file " + *args->conf
                        : "reading the configuration");
  const config::Input input = config_input(*args, context.environment);
  const config::Configuration configuration(input.config_path, input.environment);
  PlanSteps steps;
  config::Plan plan =
      config::plan_target(configuration, input.target, input.typed, steps.recorder());
  if (args->func == Command::set) {
    config::protect_plan(configuration.store(), plan);
  }
  AuditTrail audit(context.environment, context.err);
  return run_plan(
      plan, command_request(*args), trace, steps,
      {.out = context.out,
       .err = context.err,
       .text = context.out_is_terminal ? DeviceText::visible_controls : DeviceText::as_sent,
       .audit = &audit});
}

}  // namespace

void print_traceback(const std::optional<Options>& args, const Trace& trace,
                     const std::exception_ptr& failure, std::ostream& file) {
  if (args && args->verbose < 1) {
    return;
  }
  print_trace(trace, failure, file);
}

int run(const RunContext& context) {
  std::optional<Options> args;
  Trace trace;
  try {
    return run_steps(context, args, trace);
  } catch (...) {
    context.out << std::flush;
    context.err << failure_line(std::current_exception()) << '\n';
    print_traceback(args, trace, std::current_exception(), context.err);
  }
  context.err << std::flush;
  return 1;
}

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.empty()) {
    arguments.emplace_back("kavlo");
  }
  OutputFile out_file(STDOUT_FILENO);
  std::ostream out(&out_file);
  // The standard error as std::cerr writes it, every output operation at once, without
  // <iostream>: its eight standard streams cost a run more to set up than the run's own output.
  OutputFile err_file(STDERR_FILENO);
  std::ostream err(&err_file);
  err.setf(std::ios_base::unitbuf);
  const RunContext context{
      .argv = std::move(arguments),
      .environment = config::process_environment(),
      .out = out,
      .err = err,
      .out_is_terminal = ::isatty(STDOUT_FILENO) == 1,
  };
  const int status = run(context);
  out.flush();
  // A result that didn't reach its file is a failure, as for printf and coreutils; a run that
  // failed already keeps its own message and status.
  if (status == 0 && out_file.error() != 0) {
    err << "kavlo: write error: " << std::strerror(out_file.error()) << std::endl;
    return 1;
  }
  return status;
}

}  // namespace kavlo::cli
