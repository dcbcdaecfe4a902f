/*
 * Turns the typed ID ACTION words of `set --wait` into what the library's confirmed switch takes,
 * and its results into printable lines. A SetRequest built from the words supplies two things: the
 * per-member action decider, and whether outputs are read before switching. Step notes go to the
 * caller as trace phrases. Each miss becomes one error line.
 */
#include "tool/confirm.hpp"

#include <utility>

namespace kavlo::cli {

namespace {

// A step as a member's trace names it.
const char* step_text(ConfirmStep step) {
  // Maps each ConfirmStep to the phrase that follows the command prefix in a member's trace.
  switch (step) {
    case ConfirmStep::reading_before:
      return "reading the outputs before switching";
    case ConfirmStep::reading_identity:
      return "reading the device's identity";
    case ConfirmStep::deciding:
      return "checking the output IDs and actions";
    case ConfirmStep::switching:
      return "switching the outputs";
    case ConfirmStep::confirming:
      return "confirming the outputs";
  }
  // Reached only for a value that matches no case, since the switch has no default.
  return "";
}

}  // namespace

bool asks_toggle(const std::vector<std::string>& id_and_action) {
  // A word that names no action is reported where the words are checked, after the device's
  // identity is read.
  return SetRequest(id_and_action).asks_toggle();
}

ConfirmMember wait_member(FleetMember member, const config::WaitBound& bound) {
  // The member is moved in. The bound's duration and its text are both copied, so a message can
  // show the bound as the settings wrote it.
  return {.member = std::move(member), .bound = bound.duration, .bound_text = bound.text};
}

Fleet::DecideActions wait_actions(const SetRequest& request) {
  // Captures the request by value, so the decider outlives the caller's request. The member index
  // is ignored: every member gets the same words, checked against its own NumOutputs.
  return [request](std::size_t, const DeviceIdentity& identity) {
    return request.actions(identity.NumOutputs);
  };
}

Fleet::DecideActions wait_actions(const std::vector<std::string>& id_and_action) {
  // Builds a SetRequest from the words each time it is called.
  return wait_actions(SetRequest(id_and_action));
}

ConfirmOptions wait_options(const SetRequest& request, std::size_t parallel, const MemberNote& note,
                            StopSignals* stop) {
  // Outputs are read before switching only when some word asks for a TOGGLE.
  return {
      .parallel = parallel,
      .read_before = request.asks_toggle(),
      .stop = stop,
      .on_step =
          [note](std::size_t index, ConfirmStep step) {
            // An empty MemberNote is skipped, because calling an empty std::function throws
            // bad_function_call.
            if (note) {
              note(index, step_text(step));
            }
          },
  };
}

ConfirmOptions wait_options(const std::vector<std::string>& id_and_action, std::size_t parallel,
                            const MemberNote& note, StopSignals* stop) {
  return wait_options(SetRequest(id_and_action), parallel, note, stop);
}

std::vector<std::string> miss_lines(const ConfirmResult& result) {
  std::vector<std::string> lines;
  // Exactly one line per miss, in the order of result.misses.
  lines.reserve(result.misses.size());
  for (const OutputMiss& miss : result.misses) {
    lines.push_back(miss.message);
  }
  return lines;
}

}  // namespace kavlo::cli
