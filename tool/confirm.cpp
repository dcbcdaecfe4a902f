#include "confirm.hpp"

#include <utility>

#include "arguments.hpp"

namespace kavlo::cli {

namespace {

// A step as a member's trace names it.
const char* step_text(ConfirmStep step) {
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
  return "";
}

}  // namespace

bool asks_toggle(const std::vector<std::string>& id_and_action) {
  for (std::size_t i = 1; i < id_and_action.size(); i += 2) {
    try {
      if (str2action(id_and_action[i]) == ACTION::TOGGLE) {
        return true;
      }
    } catch (const InvalidAction&) {
      // Reported where the words are checked, after the device's identity is read.
    }
  }
  return false;
}

ConfirmMember wait_member(FleetMember member, const WaitBound& bound) {
  return {.member = std::move(member), .bound = bound.duration, .bound_text = bound.text};
}

Fleet::DecideActions wait_actions(const std::vector<std::string>& id_and_action) {
  return [id_and_action](std::size_t, const DeviceIdentity& identity) {
    return get_output_actions(id_and_action, identity.NumOutputs);
  };
}

ConfirmOptions wait_options(const std::vector<std::string>& id_and_action, std::size_t parallel,
                            const MemberNote& note, StopSignals* stop) {
  return {
      .parallel = parallel,
      .read_before = asks_toggle(id_and_action),
      .stop = stop,
      .on_step =
          [note](std::size_t index, ConfirmStep step) {
            if (note) {
              note(index, step_text(step));
            }
          },
  };
}

std::vector<std::string> miss_lines(const ConfirmResult& result) {
  std::vector<std::string> lines;
  lines.reserve(result.misses.size());
  for (const OutputMiss& miss : result.misses) {
    lines.push_back(miss.message);
  }
  return lines;
}

}  // namespace kavlo::cli
