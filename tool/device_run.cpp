/*
 * Runs one command on a lone device. First it notes the resolving steps, then rethrows the
 * member's configuration failure. Otherwise it warns about unchecked certificates and builds the
 * device. The command is then dispatched: get, info, plain set, or set --wait as a confirmed group
 * of one. Failures are not caught here. They propagate to the caller's handler, and each step is
 * noted with the command word and the device's shown URL.
 */
#include "tool/device_run.hpp"

#include <exception>
#include <ostream>

#include <kavlo/kavlo.hpp>

#include "tool/commands.hpp"
#include "tool/confirm.hpp"
#include "tool/json_output.hpp"
#include "tool/startup/heap.hpp"

namespace kavlo::cli {

namespace {

// The device a run talks to; -vv logs each exchange on the error stream.
Kavlo make_device(const config::DeviceSettings& settings, int verbose, const RunOutput& output) {
  // The fleet member is local, so its URL and options can be moved into the device.
  FleetMember member = fleet_member(settings, verbose, output.err, output.audit);
  return Kavlo(std::move(member.url), std::move(member.options));
}

// `set --wait` on one device: a group of one, its failure reported as a lone device's. Returns
// the exit status.
int switch_and_confirm_one(const CommandRequest& request, const config::DeviceSettings& settings,
                           const RunOutput& output, const StepNote& note) {
  // A single-member group with parallel 1; the adapter drops the member index, since there is only
  // one member.
  const std::vector<ConfirmResult> results = switch_and_confirm(
      {wait_member(fleet_member(settings, request.verbose, output.err, output.audit),
                   settings.wait_bound)},
      wait_actions(request.set),
      wait_options(request.set, 1, [&note](std::size_t, const std::string& step) { note(step); }));
  // The lone member's result.
  const ConfirmResult& result = results.front();
  if (result.failure) {
    // Rethrown so the caller reports it like any other single-device failure.
    std::rethrow_exception(result.failure);
  }
  if (request.json) {
    // With --json the readings are printed even when some outputs missed; the misses still follow
    // on the error stream.
    output.out << json_line(output_array(result.readings, request.get.action_int)) << std::flush;
  }
  for (const std::string& line : miss_lines(result)) {
    output.err << line << '\n';
  }
  // Exit status 1 whenever at least one output missed, 0 otherwise.
  return result.misses.empty() ? 0 : 1;
}

}  // namespace

int run_device(const config::PlannedMember& member, const CommandRequest& request, Trace& trace,
               const std::vector<std::string>& steps, const RunOutput& output) {
  // Noted before the rethrow below, so a configuration failure's trace still shows how the member
  // was resolved.
  note_steps(trace, steps);
  if (member.failure) {
    std::rethrow_exception(member.failure);
  }
  const config::DeviceSettings& settings = *member.settings;
  warn_if_unverified(settings, output.err);
  // The heap is prefaulted only for devices reached over TLS.
  if (settings.uses_tls()) {
    prefault_heap(tls_start_heap);
  }
  trace.note("creating the device for " + settings.shown_url);
  Kavlo device = make_device(settings, request.verbose, output);

  // For example, a get step "reading the outputs" is noted as the command word, ": ", the step,
  // then the shown URL in parentheses.
  const std::string prefix = std::string(command_word(request.command)) + ": ";
  // Captures by reference; it is only called during this function.
  const StepNote note = [&](const std::string& step) {
    trace.note(prefix + step + " (" + settings.shown_url + ")");
  };
  switch (request.command) {
    case Command::get:
      if (request.json) {
        output.out << json_line(
            output_array(read_outputs(device, request.get.id, note), request.get.action_int));
      } else {
        command_get(device, request.get, output.out, output.text, note);
      }
      break;
    case Command::set:
      if (request.wait) {
        // Returns its own status, so a miss can end the run with 1.
        return switch_and_confirm_one(request, settings, output, note);
      }
      // A set prints nothing with --json, as without it.
      command_set(device, request.set, note);
      break;
    case Command::info:
      if (request.json) {
        note("reading the device information");
        output.out << json_line(device.get_info());
      } else {
        command_info(device, output.out, output.text, note);
      }
      break;
  }
  // One flush for all the output of get, info and plain set.
  output.out << std::flush;
  return 0;
}

}  // namespace kavlo::cli
