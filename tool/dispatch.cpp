#include "tool/dispatch.hpp"

#include <optional>
#include <ostream>

#include "tool/checked_set.hpp"
#include "tool/device_run.hpp"
#include "tool/group_run.hpp"
#include "tool/load_words.hpp"
#include "tool/staggered_set.hpp"

namespace kavlo::cli {

namespace {

// A set with a stagger switches in steps; a dry run has shown its plan by now and sent nothing.
bool staggers(const config::Plan& plan, const CommandRequest& request) {
  return request.command == Command::set && plan.stagger && !request.dry_run;
}

}  // namespace

int run_plan(const config::Plan& plan, const CommandRequest& request, Trace& trace,
             const PlanSteps& steps, const RunOutput& output) {
  if (plan.has_loads()) {
    // Every refusal of the words comes before anything is sent to any member.
    trace.note("checking the words against the loads of " + request.target);
    const LoadWords loads(plan, request);
    if (set_reads_first(plan, request)) {
      if (const std::optional<int> status =
              check_set(plan, request, trace, steps, output, &loads)) {
        return *status;
      }
    }
    if (staggers(plan, request)) {
      return run_staggered(plan, request, trace, steps, output, &loads);
    }
    return run_group(plan, request, trace, steps, output, &loads);
  }
  if (set_reads_first(plan, request)) {
    // Protected outputs and dry runs are checked before anything is sent to any member.
    if (const std::optional<int> status = check_set(plan, request, trace, steps, output, nullptr)) {
      return *status;
    }
  }
  if (staggers(plan, request)) {
    return run_staggered(plan, request, trace, steps, output, nullptr);
  }
  if (plan.group) {
    return run_group(plan, request, trace, steps, output);
  }
  return run_device(plan.members.front(), request, trace, steps.of(0), output);
}

void warn_if_unverified(const config::DeviceSettings& settings, std::ostream& err) {
  if (settings.warns_unverified()) {
    err << "Warning: certificate verification is off for " << settings.shown_url
        << ": the device's identity is not checked\n";
  }
}

FleetMember fleet_member(const config::DeviceSettings& settings, int verbose, std::ostream& err,
                         AuditTrail* audit) {
  JsonDeviceOptions options{
      .auth_rw = settings.credentials,
      .verify = settings.verify,
      .skip_init = true,
      .timeout = settings.timeout,
  };
  if (verbose >= 2) {
    options.on_exchange = exchange_log(err);
  }
  if (audit != nullptr) {
    options.on_control = audit->sink(settings.audit_log);
  }
  return {.url = settings.url, .options = std::move(options)};
}

void note_steps(Trace& trace, const std::vector<std::string>& steps) {
  for (const std::string& step : steps) {
    trace.note(step);
  }
}

}  // namespace kavlo::cli
