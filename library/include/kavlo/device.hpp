#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavlo/action.hpp"
#include "kavlo/action_map.hpp"
#include "kavlo/exceptions.hpp"
#include "kavlo/output.hpp"

namespace kavlo {

class Device;

/// The most outputs a device may have. Devices have a few dozen; a device's identity that reports
/// more ("Agent"/"NumOutputs") is refused as it is read, so that `ALL`, which stands for the IDs 1
/// to NumOutputs, never stands for more IDs than a program can hold.
inline constexpr std::int64_t max_num_outputs = 65536;

/// The lazy, single-pass sequence of `Device::get_outputs_filtered`: one record per requested ID,
/// in the order of the IDs. The device's outputs are fetched once, when reading starts (the first
/// comparison with the end or the first dereference), not when the sequence is made. An ID is
/// looked at only when the record at its position is read; an ID the device lacks throws
/// UnknownOutputId "Invalid output ID" there, and the sequence then hands out nothing more. Once
/// read through or failed, a further read hands out nothing and fetches nothing.
///
/// The sequence refers to its device, which must outlive it.
class FilteredOutputs {
 public:
  /// An input iterator over the records.
  class iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = OUTPUT;
    using difference_type = std::ptrdiff_t;
    using reference = const OUTPUT&;
    using pointer = const OUTPUT*;

    iterator() = default;
    /// The record at the current position; throws UnknownOutputId if the device lacks its ID.
    reference operator*() const;
    pointer operator->() const { return &**this; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    /// True once every record has been handed out, or after a failure.
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.at_end(); }

   private:
    friend class FilteredOutputs;
    explicit iterator(FilteredOutputs* sequence) : sequence_(sequence) {}
    [[nodiscard]] bool at_end() const;
    FilteredOutputs* sequence_ = nullptr;
  };

  FilteredOutputs(FilteredOutputs&&) noexcept = default;
  FilteredOutputs& operator=(FilteredOutputs&&) noexcept = default;
  FilteredOutputs(const FilteredOutputs&) = delete;
  FilteredOutputs& operator=(const FilteredOutputs&) = delete;
  ~FilteredOutputs() = default;

  [[nodiscard]] iterator begin() { return iterator(this); }
  [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

  /// Reads the remaining records into a vector (fetching first if reading has not started).
  [[nodiscard]] std::vector<OUTPUT> collect();

 private:
  friend class Device;
  FilteredOutputs(Device& device, std::vector<OutputId> ids);

  void start();                    // fetches once, if reading has not started
  [[nodiscard]] bool exhausted();  // starts, then tells whether nothing is left
  [[nodiscard]] const OUTPUT& current();
  void advance();

  Device* device_;
  std::vector<OutputId> ids_;
  std::size_t position_ = 0;
  bool started_ = false;
  bool failed_ = false;
  std::vector<OUTPUT> outputs_;
  // First record index for each numeric ID the device reported.
  std::unordered_map<OutputId, std::size_t> first_index_;
};

/// The template for every kind of device: identity fields, the write-access guard, and every
/// public read and switch operation, built on two hooks that a concrete device supplies.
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

  /// A lazy sequence of one record per ID in `ids`, in that order (see FilteredOutputs).
  [[nodiscard]] FilteredOutputs get_outputs_filtered(std::vector<OutputId> ids);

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
