#pragma once

// A command over a group of devices: every member runs concurrently through one Fleet, exactly as
// it would run alone, and is reported on its own.

#include "config/plan.hpp"
#include "tool/dispatch.hpp"
#include "tool/load_words.hpp"
#include "tool/report.hpp"
#include "tool/request.hpp"

namespace kavlo::cli {

/// Runs `request` on every member of the group that `plan` holds. `get` prints one table whose
/// first column names the member, rows grouped by member in the group's order; `set` prints
/// nothing; `info` prints each member's listing under a line "[MEMBER]". With --json each prints
/// one array instead, an entry per member in the group's order (see json_output.hpp): "outputs"
/// for `get` (and for `set --wait`, its readings), "info" for `info`, "error" for a failed member
/// and after it the failure's kind (add_failure_kind; "unconfirmed" for one that only missed).
/// `set --wait` confirms each member's outputs (see switch_and_confirm). Each failed member gets
/// one line "MEMBER: message" on the error stream, in the group's order, with its trace after it
/// under -v; a member whose outputs missed gets one such line per output. Returns 0 when every
/// member succeeded, else 1. Repeats of a device (see config::PlannedMember) run once, under the
/// first word; a member's configuration failure is reported as its own. At most as many
/// exchanges as the limit on open files leaves room for run at once. `set` (without --wait)
/// stopped by SIGINT or SIGTERM gives every member a line (switched, under way, not switched), a
/// count, and returns 130 or 143. `trace` holds the run's steps so far, and `steps` those of each
/// member's resolving. Throws KavloException for a `set` refused because two members are, or may
/// be, one device (Fleet::set_outputs).
///
/// On a target with loads, `loads` holds the command's words, read and checked already: each
/// member reads or switches the outputs that they select of it (see LoadWords), and a member that
/// they select nothing of is neither contacted nor reported.
[[nodiscard]] int run_group(const config::Plan& plan, const CommandRequest& request,
                            const Trace& trace, const PlanSteps& steps, const RunOutput& output,
                            const LoadWords* loads = nullptr);

}  // namespace kavlo::cli
