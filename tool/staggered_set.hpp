#pragma once

// A set switched in steps (--stagger, or the `stagger` key): the outputs that its actions leave
// on are switched a batch at a time, a pause between one step's end and the next one's start, so
// that their loads don't all draw their inrush current at once.

#include "config/plan.hpp"
#include "tool/dispatch.hpp"
#include "tool/load_words.hpp"
#include "tool/report.hpp"
#include "tool/request.hpp"

namespace kavlo::cli {

/// Runs the set `request` on `plan`, which has a stagger, in steps. Every member that runs is
/// read once first (one read exchange each, all at once) and its actions decided as the set would
/// decide them. The outputs whose action ends with them on (ON, SHORT_OFF, and TOGGLE of an output
/// that the reading didn't show on) are then switched in the order the target lists them (the
/// plan's members, then each one's actions), `batch` of them per step; those whose action ends
/// with them off (OFF, SHORT_ON, TOGGLE of an output read on) go in the first step, with the first
/// batch. Each step sends each of its members one control document (with --wait, confirmed as
/// switch_and_confirm confirms it), and the next step begins `pause` after it has ended.
///
/// A step in which any member failed, or with --wait any output wasn't confirmed, ends the run
/// before the next step: each failed member's lines, then "kavlo: stopped after step S of N:
/// switched ...; not switched ..." on the error stream, status 1. SIGINT or SIGTERM, caught from
/// the first reading to the end, stops the run before anything more is sent, with the same report
/// ("stopped by SIGINT after step S of N") and 130 or 143. Each list names outputs as "WORD ID";
/// outputs whose member failed are "failed", those that took their document without being
/// confirmed "not confirmed", those whose document was on its way at a signal "under way".
/// A member whose reading or actions failed gets its line and runs no further; a lone device's
/// failure before anything was switched passes out as the unstaggered set's would. With --json,
/// a group prints its entries as run_group does (with --wait the readings of each member's
/// confirmed steps), a lone device with --wait the readings of its outputs.
[[nodiscard]] int run_staggered(const config::Plan& plan, const CommandRequest& request,
                                Trace& trace, const PlanSteps& steps, const RunOutput& output,
                                const LoadWords* loads);

}  // namespace kavlo::cli
