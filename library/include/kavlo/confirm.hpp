#pragma once

/// Switching outputs and confirming that they switched: the control document sent once to each
/// device, then its outputs read until they show what their actions end in, or the device's bound
/// has passed. One device or many, on one fleet for the whole wait.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "kavlo/action.hpp"
#include "kavlo/action_map.hpp"
#include "kavlo/exceptions.hpp"
#include "kavlo/fleet.hpp"
#include "kavlo/output.hpp"

namespace kavlo {

/// One device to switch and confirm, and how long to wait for its outputs.
struct ConfirmMember {
  FleetMember member{};
  /// How long after the control exchange its outputs may take to show their actions.
  std::chrono::milliseconds bound = std::chrono::seconds(10);
  /// The bound in seconds as messages show it ("10", "0.5"), such as a user gave it; when empty,
  /// `bound`'s own seconds.
  std::string bound_text{};
};

/// A step of one member's run, as ConfirmOptions::on_step hears of it.
enum class ConfirmStep {
  reading_before,    ///< its outputs are read before switching (ConfirmOptions::read_before)
  reading_identity,  ///< its identity is read
  deciding,          ///< its identity is known: its actions are chosen
  switching,         ///< its actions are chosen: its control document is to go out
  confirming,        ///< it took its control document: its outputs are read until they show it
};

/// Options of switch_and_confirm, for designated initialisers.
struct ConfirmOptions {
  std::size_t parallel = 32;  ///< at most this many exchanges at once, as FleetOptions::parallel
  /// Read every member's outputs once before switching: a TOGGLE is confirmed by the opposite of
  /// the state read then. Without it, a member whose actions hold a TOGGLE fails with
  /// KavloException "Output N has no State to toggle from", before anything is sent to it.
  bool read_before = false;
  /// The stop signals, caught for the whole run (readings and the waits between them); none when
  /// null, so that signals keep their default action.
  StopSignals* stop = nullptr;
  /// Hears of each step of the member of that index, on the calling thread.
  std::function<void(std::size_t index, ConfirmStep step)> on_step{};
};

/// One switched output that its readings didn't show switched.
struct OutputMiss {
  enum class Reason {
    still,         ///< the latest reading shows the other state: "Output 3 is still on after..."
    no_state,      ///< no reading showed it with State 1 or 0: "... shows no State after ..."
    listed_twice,  ///< the latest reading lists its ID twice: "... is listed twice after ..."
    no_pulse,      ///< in the pulse's end state, but nothing proves that the pulse ran
    stuck,         ///< a reading within its pulse showed the relay unmoved: "... stayed on ..."
  };
  OutputId id = 0;
  ACTION asked = ACTION::NOCHANGE;  ///< the action it was asked for
  Reason reason = Reason::no_state;
  /// The miss in words: "Output 3 is still on after 10 s (asked OFF)", "Output 1 stayed on during
  /// its pulse (asked SHORT_OFF)"; the bound as ConfirmMember::bound_text shows it.
  std::string message{};

  friend bool operator==(const OutputMiss&, const OutputMiss&) = default;
};

/// How one member's run ended: the latest readings of its switched outputs and the outputs that
/// missed, or the failure that ended it (then `readings` and `misses` are empty).
struct ConfirmResult {
  /// The latest record read of each switched output, in the actions' order; one that the latest
  /// reading listed twice, or that was never read, is left out.
  std::vector<OUTPUT> readings{};
  std::vector<OutputMiss> misses{};  ///< in the actions' order; none when every output switched
  std::exception_ptr failure{};
  bool accepted = false;  ///< the device answered its control document as one that it took

  /// Whether the member was switched and every switched output confirmed.
  [[nodiscard]] bool confirmed() const noexcept { return !failure && misses.empty(); }
};

/// The failure of a device that took its control document, before a stop signal ended the
/// confirmation of `outputs`: "Stopped by SIGTERM after the device accepted the switch: outputs
/// 1, 3 not confirmed".
class StoppedUnconfirmed : public KavloException {
 public:
  StoppedUnconfirmed(int signal, const std::vector<OutputId>& outputs);
};

/// Switches every member as Fleet::set_outputs does, `decide` choosing each member's actions
/// once its identity is known (the control document sent once), then reads the switched outputs
/// until each member's outputs are confirmed or refuted, or its bound has passed. Results come in
/// the members' order; one fleet serves the whole run, so that each member's TLS context and
/// session serve every reading after the first.
///
/// The readings: 100 ms after the control exchanges have ended (or at the earliest bound, when
/// sooner), then at intervals growing by half up to 1 s, each counted from the end of the one
/// before. Every member is read at least once after the switch; no reading starts after a
/// member's bound, and the one under way at the bound still ends, under its own exchange timeout.
/// Only readings requested after the control exchange had ended count: the device's reply to the
/// control document is its own word, not a reading of what its relays did.
///
/// The rules: an ON, OFF or TOGGLE is confirmed by a reading showing the state it ends in
/// ("State" 1 on, 0 off; TOGGLE the opposite of the reading before switching, see
/// ConfirmOptions::read_before). A pulse (SHORT_OFF, SHORT_ON) is confirmed by a reading that
/// shows the state it ends in with the pulse's code as "Action", and that cannot predate the
/// pulse's end: either an earlier reading showed the pulse running (the other state, the pulse's
/// code), or the reading was requested at least the output's "Delay" (in seconds) after the
/// control exchange had ended. A reading with the pulse's code whose reply came more than 0.1 s
/// before the pulse could have ended, and that shows the state the pulse ends in, shows a relay
/// that never moved: that pulse is refuted, and no later reading confirms it. A reading that
/// lists one output twice tells nothing of that output. An output once confirmed stays confirmed.
/// NOCHANGE and IGNORED have nothing to show.
///
/// A member fails (ConfirmResult::failure) as its Fleet job would, or as `decide` threw, and then
/// is read no more; the others go on. When two members would be switched as one device, nothing
/// is sent to any member and SameDevice is thrown, naming members by their index in `members`.
///
/// Each member's `on_control` (FleetMember::options) hears of its control document once, as the
/// run returns: a document the device accepted as confirmed, or as unconfirmed with the misses
/// or the failure that ended its confirmation as the message; any other with its own outcome.
///
/// With ConfirmOptions::stop, its signals stop the run at once, whether they come during an
/// exchange or between two readings: nothing is sent after them. A member that hadn't been
/// switched then fails with Interrupted (under way, or not switched), one that took its control
/// document but whose outputs weren't all confirmed with StoppedUnconfirmed; the others keep
/// their outcome. `stop->caught()` then names the signal.
///
///     kavlo::StopSignals stop({SIGINT, SIGTERM});
///     const auto results = kavlo::switch_and_confirm(
///         {{.member = {"http://pdu1/kavlo.json", {.auth_rw = creds}}, .bound = 5s}},
///         [](std::size_t, const kavlo::DeviceIdentity&) {
///           return kavlo::ActionMap{{3, kavlo::ACTION::OFF}};
///         },
///         {.stop = &stop});
///     for (const kavlo::OutputMiss& miss : results.front().misses) { /* miss.message ... */ }
[[nodiscard]] std::vector<ConfirmResult> switch_and_confirm(
    const std::vector<ConfirmMember>& members, const Fleet::DecideActions& decide,
    const ConfirmOptions& options = {});

}  // namespace kavlo
