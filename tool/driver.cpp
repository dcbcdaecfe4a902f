#include "driver.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

#include <kavlo/kavlo.hpp>

#include "commands.hpp"
#include "confirm.hpp"
#include "grammar.hpp"
#include "group_run.hpp"
#include "json_output.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "settings.hpp"
#include "startup/heap.hpp"

namespace kavlo::cli {

namespace {

// The device a run talks to; -vv logs each exchange on the error stream.
Kavlo make_device(const DeviceSettings& settings, int verbose, std::ostream& err) {
  FleetMember member = fleet_member(settings, verbose, err);
  return Kavlo(std::move(member.url), std::move(member.options));
}

// `set --wait` on one device: a group of one, its failure reported as a lone device's. Returns
// the exit status.
int switch_and_confirm_one(const Options& args, const DeviceSettings& settings, std::ostream& out,
                           std::ostream& err, const StepNote& note) {
  const std::vector<ConfirmResult> results = switch_and_confirm(
      {wait_member(fleet_member(settings, args.verbose, err), settings.wait_bound)},
      wait_actions(args.id_and_action),
      wait_options(args.id_and_action, 1,
                   [&note](std::size_t, const std::string& step) { note(step); }));
  const ConfirmResult& result = results.front();
  if (result.failure) {
    std::rethrow_exception(result.failure);
  }
  if (args.json) {
    out << json_line(output_array(result.readings, args.action_int)) << std::flush;
  }
  for (const std::string& line : miss_lines(result)) {
    err << line << '\n';
  }
  return result.misses.empty() ? 0 : 1;
}

// The printed result of `get` and `info` with --json.
void run_json_command(const Options& args, JsonDevice& device, std::ostream& out,
                      const StepNote& note) {
  if (args.func == Command::get) {
    out << json_line(output_array(read_outputs(device, args.id, note), args.action_int));
  } else {
    note("reading the device information");
    out << json_line(device.get_info());
  }
}

// Hands each command the fields it uses.
void run_command(const Options& args, JsonDevice& device, std::ostream& out, DeviceText text,
                 const StepNote& note) {
  switch (args.func) {
    case Command::get:
      command_get(device,
                  {.id = args.id,
                   .delim = args.delim,
                   .no_header = args.no_header,
                   .action_int = args.action_int},
                  out, text, note);
      return;
    case Command::set:
      command_set(device, args.id_and_action, note);
      return;
    case Command::info:
      command_info(device, out, text, note);
      return;
  }
}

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
  const Configuration configuration(args->conf, context.environment);
  if (configuration.is_group(args->device)) {
    return run_group(
        args->device, *args, configuration, trace,
        {.out = context.out,
         .err = context.err,
         .text = context.out_is_terminal ? DeviceText::visible_controls : DeviceText::as_sent});
  }
  const DeviceSettings settings = configuration.resolve(
      args->device, *args, [&trace](std::string step) { trace.note(std::move(step)); });
  if (settings.warns_unverified()) {
    context.err << "Warning: certificate verification is off for " << settings.shown_url
                << ": the device's identity is not checked\n";
  }

  if (settings.uses_tls()) {
    prefault_heap(tls_start_heap);
  }
  trace.note("creating the device for " + settings.shown_url);
  Kavlo device = make_device(settings, args->verbose, context.err);

  const std::string prefix = std::string(command_word(args->func)) + ": ";
  const StepNote note = [&](const std::string& step) {
    trace.note(prefix + step + " (" + settings.shown_url + ")");
  };
  if (args->func == Command::set && args->wait) {
    return switch_and_confirm_one(*args, settings, context.out, context.err, note);
  }
  // A set prints nothing with --json, as without it.
  if (args->json && args->func != Command::set) {
    run_json_command(*args, device, context.out, note);
  } else {
    run_command(*args, device, context.out,
                context.out_is_terminal ? DeviceText::visible_controls : DeviceText::as_sent, note);
  }
  context.out << std::flush;
  return 0;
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
      .environment = process_environment(),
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
