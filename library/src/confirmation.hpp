#pragma once

// What each switched output must show once its action has been applied, and the readings after
// the control exchange that confirm it: the rules of switch_and_confirm, reading by reading.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/action.hpp"
#include "kavlo/action_map.hpp"
#include "kavlo/confirm.hpp"
#include "kavlo/output.hpp"

namespace kavlo::detail {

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

/// When one reading was taken: its request went out at `requested`, its reply had come by
/// `received`.
struct ReadingTime {
  SteadyTime requested;
  SteadyTime received;
};

/// The confirmation of one device's switched outputs, reading by reading, by the rules that
/// switch_and_confirm documents. Only readings requested after the control exchange had ended
/// count.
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

  /// One miss per output not confirmed, in the actions' order; `bound` is the wait's bound in
  /// seconds as messages show it.
  [[nodiscard]] std::vector<OutputMiss> output_misses(const std::string& bound) const;

  /// The messages of output_misses(bound), such as "Output 3 is still on after 10 s (asked OFF)".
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

}  // namespace kavlo::detail
