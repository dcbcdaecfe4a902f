#pragma once

// `set --wait`: what each switched output must show once its action has been applied, and the
// readings after the control exchange that confirm it.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "settings.hpp"

namespace kavlo::cli {

using SteadyTime = std::chrono::steady_clock::time_point;

/// What one switched output must show: the state its action ends in.
struct Expectation {
  OutputId id = 0;
  ACTION action = ACTION::NOCHANGE;
  bool ends_on = false;  ///< State 1 when true, 0 when false

  friend bool operator==(const Expectation&, const Expectation&) = default;
};

/// The state a record shows: State 1 is on, 0 off (1.0 and 0.0 too); anything else is no state.
[[nodiscard]] std::optional<bool> state_of(const OUTPUT& record);

/// What the outputs of `actions` must show, in the map's order: ON ends on, OFF off, SHORT_OFF on
/// and SHORT_ON off once the pulse has run, TOGGLE the opposite of its state in `before` (the
/// records read before switching). NOCHANGE and IGNORED have nothing to show and are left out.
/// Throws KavloException "Output N has no State to toggle from" when `before` lacks the state of
/// a toggled output.
[[nodiscard]] std::vector<Expectation> expectations(const ActionMap& actions,
                                                    const std::vector<OUTPUT>& before);

/// Whether the ID ACTION words ask for a TOGGLE anywhere (a word that names no action asks
/// nothing; it fails later, where the words are checked).
[[nodiscard]] bool asks_toggle(const std::vector<std::string>& id_and_action);

/// When one reading was taken: its request went out at `requested`, its reply had come by
/// `received`.
struct ReadingTime {
  SteadyTime requested;
  SteadyTime received;
};

/// The confirmation of one device's switched outputs, reading by reading. Only readings requested
/// after the control exchange had ended count: the device's reply to the control document is its
/// own word, not a reading of what its relays did.
///
/// An ON, OFF or TOGGLE is confirmed by a reading showing the state it ends in. A pulse (SHORT_OFF,
/// SHORT_ON) is confirmed by a reading that shows the state it ends in with the pulse's code as
/// "Action", and that cannot predate the pulse's end: either an earlier reading showed the pulse
/// running (the other state, the pulse's code), or the reading was requested at least the output's
/// "Delay" (in seconds) after the control exchange had ended. A reading with the pulse's code that
/// certainly falls inside the pulse (its reply came before the earliest end the "Delay" allows) and
/// shows the state the pulse ends in shows a relay that never moved: that pulse is refuted, and no
/// later reading confirms it. A reading that lists one output twice tells nothing of that output.
/// An output once confirmed stays confirmed.
class Confirmation {
 public:
  /// `sent`: when the control document was about to go out (no pulse began before);
  /// `switched`: when the control exchange had ended.
  Confirmation(const std::vector<Expectation>& expected, SteadyTime sent, SteadyTime switched);

  /// Takes one reading; one requested before `switched` is left out.
  void observe(const std::vector<OUTPUT>& records, ReadingTime time);

  /// Whether every watched output is confirmed.
  [[nodiscard]] bool confirmed() const;

  /// Whether no reading to come can change the outcome: each output is confirmed or refuted.
  [[nodiscard]] bool settled() const;

  /// One line per output not confirmed, such as "Output 3 is still on after 10 s (asked OFF)";
  /// `bound` is the wait's bound in seconds as the user gave it.
  [[nodiscard]] std::vector<std::string> misses(const std::string& bound) const;

  /// The watched outputs not confirmed (yet), in the actions' order.
  [[nodiscard]] std::vector<OutputId> unconfirmed() const;

  /// The latest record of each watched output that has been read, in the actions' order; an
  /// output whose latest reading listed it twice is left out.
  [[nodiscard]] std::vector<OUTPUT> readings() const;

 private:
  struct Watch {
    Expectation expected{};
    std::optional<OUTPUT> last{};
    bool listed_twice = false;  ///< by the latest reading that listed it
    bool pulse_seen = false;
    bool confirmed = false;
    bool refuted = false;
  };
  void observe_one(Watch& watch, const OUTPUT& record, ReadingTime time) const;

  std::vector<Watch> watches_;
  SteadyTime sent_;
  SteadyTime switched_;
};

/// One device to switch and confirm.
struct WaitMember {
  FleetMember member;
  WaitBound bound;
};

/// How one device's `set --wait` ended: the latest readings of its switched outputs and the
/// outputs that missed, or the failure that ended it.
struct WaitResult {
  std::vector<OUTPUT> readings;
  std::vector<std::string> misses;
  std::exception_ptr failure;
  bool accepted = false;  ///< the device answered its control document as one that it took
};

/// The failure of a device that took its control document, before a stop signal ended the
/// confirmation of `outputs`: "Stopped by SIGTERM after the device accepted the switch: outputs
/// 1, 3 not confirmed".
class StoppedUnconfirmed : public KavloException {
 public:
  StoppedUnconfirmed(int signal, const std::vector<OutputId>& outputs);
};

/// Hears of a step for the member of that index, for its failure's trace.
using MemberNote = std::function<void(std::size_t index, const std::string& step)>;

/// Switches every member as `set` does (the control document sent once), then reads the switched
/// outputs, 100 ms after the switch (or at the bound, when sooner) and at intervals growing by half
/// up to 1 s, until each member's outputs are settled or its bound has passed. Every member is read
/// at least once after the switch; no reading starts after a member's bound, and the one under way
/// at the bound still ends, under its own exchange timeout. With a TOGGLE among the words every
/// member's outputs are read once before switching. Results come in the members' order.
///
/// With `stop`, its signals stop the run at once, whether they come during an exchange or between
/// two readings: nothing is sent after them. A member that hadn't been switched then fails with
/// Interrupted (under way, or not switched), one that took its control document but whose
/// outputs weren't all confirmed with StoppedUnconfirmed; the others keep their outcome. Without
/// it, signals keep their default action.
[[nodiscard]] std::vector<WaitResult> switch_and_confirm(
    const std::vector<WaitMember>& members, std::size_t parallel,
    const std::vector<std::string>& id_and_action, const MemberNote& note = {},
    StopSignals* stop = nullptr);

}  // namespace kavlo::cli
