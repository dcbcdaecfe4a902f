#pragma once

// A set that reads before it switches: `set --dry-run`, which shows what a run would switch and
// sends nothing, and a set that reaches protected outputs without --force, which is refused
// before any member gets a control document when it would cut power to one of them.

#include <optional>

#include "config/plan.hpp"
#include "tool/dispatch.hpp"
#include "tool/load_words.hpp"
#include "tool/report.hpp"
#include "tool/request.hpp"

namespace kavlo::cli {

/// Whether the set `request` on `plan` reads its members before anything is sent: with
/// --dry-run, or without --force when an action word may cut power (see check_set) and a member
/// that runs has protected outputs. A set that needs neither runs as it always has, exchange for
/// exchange.
[[nodiscard]] bool set_reads_first(const config::Plan& plan, const CommandRequest& request);

/// Reads every member that the set concerns (one read exchange each, all at once) and decides
/// its actions as the set would. With --dry-run, prints a row per output that the set would
/// switch (an action other than NOCHANGE and IGNORED): "id", "Name", "State" (now), "Action" and
/// "Protection", after a "device" column for a group, or with --json an array of objects; then
/// returns 0, or 1 when a member failed. Without --dry-run, returns 1 after one line per
/// protected output that the set would cut power to (OFF, SHORT_OFF, SHORT_ON, TOGGLE) when
/// there is any, having sent nothing; also 1, having sent nothing, when a member with protected
/// outputs couldn't be read or decided (its line, then one saying that its protected outputs
/// could not be checked); else nothing, and the set goes on as usual. A lone device's failure
/// passes out; a group member's is reported as a group run reports it.
[[nodiscard]] std::optional<int> check_set(const config::Plan& plan, const CommandRequest& request,
                                           Trace& trace, const PlanSteps& steps,
                                           const RunOutput& output, const LoadWords* loads);

}  // namespace kavlo::cli
