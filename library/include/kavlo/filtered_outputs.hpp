#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <vector>

#include "kavlo/action_map.hpp"
#include "kavlo/output.hpp"

namespace kavlo {

class Device;

/// The lazy, single-pass sequence of `Device::get_outputs_filtered`: one record per requested ID,
/// in the order of the IDs. The device's outputs are fetched once, when reading starts (the first
/// comparison with the end or the first dereference), not when the sequence is made. An ID is
/// looked at only when the record at its position is read; an ID the device lacks throws
/// UnknownOutputId "Invalid output ID" there, and the sequence then hands out nothing more. Once
/// read through or failed, a further read hands out nothing and fetches nothing.
///
/// The sequence refers to its device, which must outlive it (`get_outputs_filtered` refuses to be
/// called on a temporary device for that reason).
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
  // For each requested ID, the position of its first record, if the device has one.
  std::vector<std::optional<std::size_t>> positions_;
};

}  // namespace kavlo
