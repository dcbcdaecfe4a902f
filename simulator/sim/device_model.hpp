#pragma once

// The simulated device: its outputs with their states, the actions that switch them (pulses
// included) and the measures that follow from the states. Time is passed in by the caller, so
// the model has no clock and no thread of its own: pulses end and energy grows whenever the
// model is next looked at.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kavlo::sim {

/// Action codes of the control document.
enum class Action : int {
  off = 0,
  on = 1,
  short_off = 2,
  short_on = 3,
  toggle = 4,
  nochange = 5,
  ignored = 6,
};

/// One entry of a control document: apply `action` to output `id`.
struct Command {
  int id = 0;
  Action action = Action::nochange;

  friend bool operator==(const Command&, const Command&) = default;
};

/// The moment a request is handled: the monotonic time drives pulses, energy and uptime; the
/// wall time is only shown as "Time".
struct Moment {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point wall;

  [[nodiscard]] static Moment now() {
    return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  }
};

struct DeviceConfig {
  int outputs = 8;
  std::string name = "kavlo-sim";
  std::string serial = "KS-0000001";
  std::chrono::duration<double> pulse_delay{1.0};  ///< how long SHORT_OFF and SHORT_ON last
  std::string firmware_version = "0.0.0";          ///< shown as "Version"
  std::set<int> stuck_outputs{};  ///< IDs of outputs that ignore every action, as a stuck relay
};

/// The serial number of device `device` (from 1) of `devices` that share `first`: `first`
/// itself when there is one device, else `first` with its trailing number counted up from it
/// (KS-0000001, KS-0000002, ...; KS-0000009, KS-0000010; X99, X100), or with "-1", "-2", ...
/// appended when it doesn't end in a digit.
[[nodiscard]] std::string device_serial(const std::string& first, std::size_t device,
                                        std::size_t devices);

/// Mains voltage and frequency of the simulated supply.
inline constexpr double mains_voltage = 230.4;
inline constexpr double mains_frequency = 50.02;

/// The appliance plugged into an output: what it draws while the output is on.
struct Appliance {
  double load_watts;
  double power_factor;
};

/// The appliance on output `id` (from 1): a fixed, varied set that repeats every 8 outputs.
[[nodiscard]] Appliance appliance_for(int id);

class DeviceModel {
 public:
  /// Outputs with odd IDs start on, even ones off; every "Action" starts as NOCHANGE (5),
  /// meaning no action has been applied yet. `start` is the moment the device powered up.
  DeviceModel(DeviceConfig config, Moment start);

  [[nodiscard]] int num_outputs() const { return config_.outputs; }

  /// The status document at `now`.
  [[nodiscard]] nlohmann::ordered_json status(Moment now);

  /// Applies checked commands in order and returns the status document right after them.
  /// OFF, ON and TOGGLE end a running pulse; NOCHANGE and IGNORED change nothing at all, and
  /// neither does any action on a stuck output.
  nlohmann::ordered_json apply(const std::vector<Command>& commands, Moment now);

 private:
  struct Pulse {
    std::chrono::steady_clock::time_point end;
    bool on_after;  ///< the state the output returns to when the pulse ends
  };
  struct Output {
    bool on = false;
    Action last_action = Action::nochange;
    std::optional<Pulse> pulse;
    double energy_wh = 0.0;
  };

  void advance(std::chrono::steady_clock::time_point to);
  void apply_one(const Command& command, std::chrono::steady_clock::time_point now);
  [[nodiscard]] nlohmann::ordered_json document(Moment now) const;

  DeviceConfig config_;
  Moment start_;
  std::chrono::steady_clock::time_point advanced_to_;
  std::vector<Output> outputs_;
  std::mutex mutex_;
};

}  // namespace kavlo::sim
