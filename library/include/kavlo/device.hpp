#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "kavlo/action.hpp"
#include "kavlo/action_map.hpp"
#include "kavlo/exceptions.hpp"
#include "kavlo/filtered_outputs.hpp"
#include "kavlo/output.hpp"

namespace kavlo {

/// The most outputs a device may have. Devices have a few dozen; a device's identity that reports
/// more ("Agent"/"NumOutputs") is refused as it is read, so that `ALL`, which stands for the IDs 1
/// to NumOutputs, never stands for more IDs than a program can hold.
inline constexpr std::int64_t max_num_outputs = 65536;

/// The template for every kind of device: identity fields, the write-access guard, and every
/// public read and switch operation, built on two hooks that a concrete device supplies.
///
/// Some member names are spelled as the device protocol and existing programs spell them, and
/// are part of the public contract: the identity fields `DeviceName`, `SerialNumber` and
/// `NumOutputs` (the status document's "Agent" members), the record type `OUTPUT` and the actions
/// `ON`, `OFF`, ... , the hooks `_get_outputs` and `_set_outputs` that devices of a program's own
/// override, `_write_access`, and JsonDevice's `_url`, `_verify`, `_user`, `_get` and `_post`.
/// Keep their spelling.
///
/// Thread safety: a device is used from one thread at a time; distinct devices are independent.
class Device {
 public:
  using ACTION = kavlo::ACTION;
  using enum kavlo::ACTION;
  using OUTPUT = kavlo::OUTPUT;

  Device() = default;
  Device(const Device&) = default;
  Device& operator=(const Device&) = default;
  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) noexcept = default;
  virtual ~Device() = default;

  /// Every output, in the device's order: one fetch through the hook.
  [[nodiscard]] std::vector<OUTPUT> get_outputs();

  /// A lazy sequence of one record per ID in `ids`, in that order (see FilteredOutputs). The
  /// sequence refers to this device, so a temporary device can't make one.
  [[nodiscard]] FilteredOutputs get_outputs_filtered(std::vector<OutputId> ids) &;
  FilteredOutputs get_outputs_filtered(std::vector<OutputId> ids) && = delete;

  /// The first record whose ID equals `id` (1.0 equals 1; a text never equals a number).
  /// Throws UnknownOutputId "Invalid output ID" if there is none.
  [[nodiscard]] OUTPUT get_output(OutputId id);

  /// Applies `actions` through the hook, unchanged and unchecked. Throws AuthError "cannot write,
  /// without write access" without calling the hook when the device has no write access.
  void set_outputs(const ActionMap& actions);

  /// Applies one action to one output.
  void set_output(OutputId id, ACTION action);

  /// "<Kavlo NAME [SERIAL]>"; "<Kavlo  [Unknown]>" before the identity has been read.
  [[nodiscard]] std::string to_string() const;

  std::string DeviceName;                ///< The device's name; empty until read.
  std::string SerialNumber = "Unknown";  ///< The device's serial number.
  std::int64_t NumOutputs = 0;           ///< Its number of outputs, at most max_num_outputs.

 protected:
  /// Every output as a complete list, in the device's order.
  [[nodiscard]] virtual std::vector<OUTPUT> _get_outputs() = 0;
  /// Applies `actions` (in their order) to the device. Its result is not used.
  virtual void _set_outputs(const ActionMap& actions) = 0;

  bool _write_access = false;  ///< Whether set_outputs may reach the device.
};

/// Writes the device's text form.
std::ostream& operator<<(std::ostream& out, const Device& device);

}  // namespace kavlo
