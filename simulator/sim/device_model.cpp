/*
 * Simulates a metered power strip. Each output is assigned one of eight fixed appliances by its
 * ID, cycling after eight. Odd IDs start on and even IDs off, and each energy meter is preloaded
 * as if its appliance had run 250 hours. status and apply take one mutex and first advance() the
 * model to the request's steady time, adding energy for outputs that were on and ending any pulse
 * that is due; apply then runs its commands in order. Both then build the JSON status document
 * from the resulting state. device_serial derives a serial for each of several simulated devices
 * from the first serial.
 */
#include "sim/device_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

namespace kavlo::sim {

namespace {

using nlohmann::ordered_json;
using SteadyTime = std::chrono::steady_clock::time_point;

// A lamp, a phone charger, a monitor, a router, a heater, a clock radio, a PC and a fan.
constexpr std::array<Appliance, 8> appliances{{
    {60.0, 0.98},
    {8.5, 0.62},
    {120.0, 0.95},
    {35.2, 0.71},
    {1500.0, 0.99},
    {4.8, 0.55},
    {230.0, 0.90},
    {15.0, 0.80},
}};

// Meter readings at power-up, as if each appliance had already run for this long.
constexpr double hours_run_before = 250.0;

double round_to(double value, int decimals) {
  // For example, round_to(1.23456, 3) scales to 1234.56, rounds to 1235 and gives back 1.235.
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// Whole seconds go out as an integer, others with their fraction, as a device would show them.
ordered_json seconds_value(double seconds) {
  // The magnitude limit keeps the cast within int64 range. For example, 2.0 goes out as 2, while
  // 0.5 stays 0.5.
  if (std::floor(seconds) == seconds && std::abs(seconds) < 1e15) {
    return static_cast<std::int64_t>(seconds);
  }
  return seconds;
}

std::string utc_text(std::chrono::system_clock::time_point wall) {
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm parts{};
  // gmtime_r fills `parts` in UTC without shared static state. strftime returns 0 if the text
  // didn't fit, which gives an empty string.
  gmtime_r(&t, &parts);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return {text.data(), length};
}

}  // namespace

std::string device_serial(const std::string& first, std::size_t device, std::size_t devices) {
  // A single device keeps the serial exactly as given.
  if (devices <= 1) {
    return first;
  }
  // When the serial is all digits, npos + 1 wraps to 0 and the whole text is the number. For
  // example, "AB0099" gives digits_start 2.
  const std::size_t digits_start = first.find_last_not_of("0123456789") + 1;
  // With no trailing digits the device number is appended, so "ABC" for device 3 becomes "ABC-3".
  if (digits_start == first.size()) {
    return first + "-" + std::to_string(device);
  }
  // Decimal addition on the text, so that a number of any length keeps its leading zeros.
  std::string serial = first;
  // Device 1 adds 0. For example, "AB0099" for device 3 starts with carry 2: 9+2=11 gives '1' with
  // carry 1, 9+1=10 gives '0' with carry 1, and 0+1 gives '1', so the result is "AB0101".
  std::size_t carry = device - 1;
  for (std::size_t i = serial.size(); i > digits_start && carry > 0; --i) {
    const std::size_t sum = static_cast<std::size_t>(serial[i - 1] - '0') + carry;
    serial[i - 1] = static_cast<char>('0' + sum % 10);
    carry = sum / 10;
  }
  // A carry left over widens the number, so "X9" for device 2 becomes "X10".
  if (carry > 0) {
    serial.insert(digits_start, std::to_string(carry));
  }
  return serial;
}

Appliance appliance_for(int id) {
  // IDs past 8 reuse the list, so ID 9 gets the same appliance as ID 1.
  return appliances.at(static_cast<std::size_t>(id - 1) % appliances.size());
}

DeviceModel::DeviceModel(DeviceConfig config, Moment start)
    : config_(std::move(config)), start_(start), advanced_to_(start.steady) {
  outputs_.resize(static_cast<std::size_t>(config_.outputs));
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    const int id = static_cast<int>(i) + 1;
    outputs_[i].on = id % 2 == 1;
    // For example, a 60 W appliance starts at 60 × 250 = 15000 Wh.
    outputs_[i].energy_wh = appliance_for(id).load_watts * hours_run_before;
  }
}

nlohmann::ordered_json DeviceModel::status(Moment now) {
  std::lock_guard lock(mutex_);
  advance(now.steady);
  return document(now);
}

nlohmann::ordered_json DeviceModel::apply(const std::vector<Command>& commands, Moment now) {
  std::lock_guard lock(mutex_);
  advance(now.steady);
  for (const Command& command : commands) {
    apply_one(command, advanced_to_);
  }
  return document(now);
}

void DeviceModel::advance(SteadyTime to) {
  // Requests handled in parallel may bring their moments slightly out of order.
  if (to <= advanced_to_) {
    return;
  }
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    Output& output = outputs_[i];
    const double watts = appliance_for(static_cast<int>(i) + 1).load_watts;
    // Energy in Wh is watts times hours; for example, 60 W on for 90 s adds 60 × 90 / 3600 = 1.5
    // Wh.
    auto accumulate = [&](SteadyTime from, SteadyTime until) {
      if (output.on && until > from) {
        output.energy_wh += watts * std::chrono::duration<double>(until - from).count() / 3600.0;
      }
    };
    SteadyTime from = advanced_to_;
    // A pulse that ended by `to` splits the step. Energy up to its end uses the pulse's state, and
    // the rest uses the state after it. The max keeps a pulse that ended at or before advanced_to_
    // from counting time already counted.
    if (output.pulse && output.pulse->end <= to) {
      const SteadyTime end = std::max(output.pulse->end, from);
      accumulate(from, end);
      output.on = output.pulse->on_after;
      output.pulse.reset();
      from = end;
    }
    accumulate(from, to);
  }
  advanced_to_ = to;
}

void DeviceModel::apply_one(const Command& command, SteadyTime now) {
  // at() throws std::out_of_range for an ID outside the outputs.
  Output& output = outputs_.at(static_cast<std::size_t>(command.id - 1));
  // A stuck output ignores every command, and its last_action keeps its old value.
  if (config_.stuck_outputs.contains(command.id)) {
    return;
  }
  const auto pulse_end =
      now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(config_.pulse_delay);
  switch (command.action) {
    case Action::off:
    case Action::on:
      output.on = command.action == Action::on;
      output.pulse.reset();
      break;
    case Action::toggle:
      output.on = !output.on;
      output.pulse.reset();
      break;
    case Action::short_off:
    case Action::short_on:
      // A short action sets the state now and schedules the opposite state for now plus the pulse
      // delay. advance() applies that change once a later moment passes the pulse's end.
      output.on = command.action == Action::short_on;
      output.pulse = Pulse{pulse_end, !output.on};
      break;
    // These actions leave the state, any pulse and last_action untouched.
    case Action::nochange:
    case Action::ignored:
      return;
  }
  output.last_action = command.action;
}

nlohmann::ordered_json DeviceModel::document(Moment now) const {
  ordered_json outputs = ordered_json::array();
  double total_current = 0.0;
  double total_load = 0.0;
  double total_energy = 0.0;
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    const Output& output = outputs_[i];
    const int id = static_cast<int>(i) + 1;
    const Appliance appliance = appliance_for(id);
    const double load = output.on ? appliance.load_watts : 0.0;
    const double power_factor = output.on ? appliance.power_factor : 0.0;
    // Current follows I = P / (V × PF), so an output with a lower power factor draws more current
    // for the same load.
    const double current = output.on ? load / (mains_voltage * power_factor) : 0.0;
    total_current += current;
    total_load += load;
    total_energy += output.energy_wh;
    outputs.push_back({
        {"ID", id},
        {"Name", "Output " + std::to_string(id)},
        {"State", output.on ? 1 : 0},
        {"Action", static_cast<int>(output.last_action)},
        {"Delay", seconds_value(config_.pulse_delay.count())},
        {"Current", round_to(current, 3)},
        {"PowerFactor", round_to(power_factor, 2)},
        {"Load", round_to(load, 1)},
        {"Energy", round_to(output.energy_wh, 3)},
    });
  }
  // The overall factor is total load over total apparent power, which weights each output by its
  // current. With every output off it is 0, which avoids dividing by zero.
  const double overall_power_factor =
      total_current > 0.0 ? total_load / (mains_voltage * total_current) : 0.0;
  // Uptime comes from the steady clock, so wall-clock changes don't affect it. The max below keeps
  // it at 0 if `now` comes before the start.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now.steady - start_.steady);

  ordered_json document = ordered_json::object();
  // ordered_json keeps the members in the order written here, so the document always lists them
  // the same way.
  document["Agent"] = {
      {"Model", "KPS-" + std::to_string(config_.outputs)},
      {"Version", config_.firmware_version},
      {"JSONVer", "1.0"},
      {"DeviceName", config_.name},
      {"VendorID", "Kavlo"},
      {"OemID", "kavlo-sim"},
      {"SerialNumber", config_.serial},
      {"Uptime", std::max<std::int64_t>(0, uptime.count())},
      {"Time", utc_text(now.wall)},
      {"NumOutputs", config_.outputs},
  };
  document["GlobalMeasure"] = {
      {"Voltage", mains_voltage},
      {"Frequency", mains_frequency},
      {"Current", round_to(total_current, 3)},
      {"PowerFactor", round_to(overall_power_factor, 2)},
      {"Load", round_to(total_load, 1)},
      {"Energy", round_to(total_energy, 3)},
  };
  document["Outputs"] = std::move(outputs);
  return document;
}

}  // namespace kavlo::sim
