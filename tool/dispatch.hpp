#pragma once

// One way to run a command: get, set or info over the members of a plan, a single device being a
// plan of one. A device runs by itself, with its own exchanges in their order; a group's members
// run concurrently through one Fleet, each as it would run alone, and are reported one by one.

#include <iosfwd>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "config/plan.hpp"
#include "tool/audit.hpp"
#include "tool/commands.hpp"
#include "tool/report.hpp"
#include "tool/request.hpp"

namespace kavlo::cli {

/// Where a run writes, and how.
struct RunOutput {
  std::ostream& out;
  std::ostream& err;
  DeviceText text = DeviceText::as_sent;
  AuditTrail* audit = nullptr;  ///< where control documents are recorded; none when null
};

/// Runs `request` on the members of `plan` and returns the exit status; a lone device's failure
/// passes out, for the caller to report (see run_device and run_group). On a target with loads,
/// the words are read against its loads first, and a refusal throws KavloException before
/// anything is sent (see LoadWords). `trace` holds the run's steps so far, and `steps` those of
/// each member's resolving.
[[nodiscard]] int run_plan(const config::Plan& plan, const CommandRequest& request, Trace& trace,
                           const PlanSteps& steps, const RunOutput& output);

/// Warns on `err` when the device's identity goes unchecked (see
/// DeviceSettings::warns_unverified).
void warn_if_unverified(const config::DeviceSettings& settings, std::ostream& err);

/// The fleet member for the device of `settings`; -vv (`verbose` 2 or more) logs each exchange on
/// `err`, and `audit`, when given, records each control document to the device's audit log.
[[nodiscard]] FleetMember fleet_member(const config::DeviceSettings& settings, int verbose,
                                       std::ostream& err, AuditTrail* audit = nullptr);

/// The notes of a member's resolving, after the run's own steps.
void note_steps(Trace& trace, const std::vector<std::string>& steps);

}  // namespace kavlo::cli
