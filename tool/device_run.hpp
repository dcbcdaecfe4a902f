#pragma once

// A command on one device by itself: its exchanges one after the other, as the command reads
// them, on one connection made when the first is sent.

#include <string>
#include <vector>

#include "config/plan.hpp"
#include "tool/dispatch.hpp"
#include "tool/report.hpp"
#include "tool/request.hpp"

namespace kavlo::cli {

/// Runs `request` on the device of `member` and returns the exit status: 0, or for `set --wait`
/// 1 when an output missed (one line per output on the error stream). `get` and `info` print
/// their table or listing, or with --json one line of JSON; `set` prints nothing, and with
/// --wait --json the readings. Every failure passes out, the member's configuration failure
/// first of all; `trace` hears the member's steps (`steps`, then those of the run).
[[nodiscard]] int run_device(const config::PlannedMember& member, const CommandRequest& request,
                             Trace& trace, const std::vector<std::string>& steps,
                             const RunOutput& output);

}  // namespace kavlo::cli
