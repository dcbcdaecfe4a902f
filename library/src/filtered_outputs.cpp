/*
 * Yields a device's outputs in the order of the given ids, fetched with one get_outputs call on
 * the first read. start maps each id to a position through OutputIndex, and current, advance and
 * exhausted walk that mapping. The iterator and collect are built on those three. A failed fetch
 * or an unknown id ends the sequence.
 */
#include "kavlo/filtered_outputs.hpp"

#include <stdexcept>
#include <utility>

#include "kavlo/device.hpp"
#include "kavlo/exceptions.hpp"
#include "output_index.hpp"

namespace kavlo {

FilteredOutputs::FilteredOutputs(Device& device, std::vector<OutputId> ids)
    : device_(&device), ids_(std::move(ids)) {}

void FilteredOutputs::start() {
  if (started_) {
    return;
  }
  // Whatever happens, reading has started: a failed fetch is not repeated by a later read.
  started_ = true;
  try {
    outputs_ = device_->get_outputs();
  } catch (...) {
    // Marking the failure ends iteration after the error, rather than fetching again.
    failed_ = true;
    throw;
  }
  const detail::OutputIndex index(outputs_);
  positions_.reserve(ids_.size());
  for (const OutputId id : ids_) {
    // An unknown id is kept as an empty entry and thrown only when reached, so the outputs before
    // it are still yielded.
    positions_.push_back(index.find(id));
  }
}

bool FilteredOutputs::exhausted() {
  start();
  return failed_ || position_ >= ids_.size();
}

const OUTPUT& FilteredOutputs::current() {
  if (exhausted()) {
    throw std::out_of_range("read past the end of the output sequence");
  }
  const std::optional<std::size_t> found = positions_[position_];
  if (!found) {
    failed_ = true;
    // With ids {3, 99} and no output 99, the first read yields output 3 and the second throws;
    // exhausted() is true afterwards.
    throw UnknownOutputId(detail::invalid_output_id);
  }
  return outputs_[*found];
}

void FilteredOutputs::advance() {
  if (!exhausted()) {
    ++position_;
  }
}

std::vector<OUTPUT> FilteredOutputs::collect() {
  std::vector<OUTPUT> records;
  for (const OUTPUT& record : *this) {
    records.push_back(record);
  }
  return records;
}

FilteredOutputs::iterator::reference FilteredOutputs::iterator::operator*() const {
  return sequence_->current();
}

FilteredOutputs::iterator& FilteredOutputs::iterator::operator++() {
  sequence_->advance();
  return *this;
}

bool FilteredOutputs::iterator::at_end() const {
  return sequence_ == nullptr || sequence_->exhausted();
}

}  // namespace kavlo
