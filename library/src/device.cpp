#include "kavlo/device.hpp"

#include <cmath>
#include <limits>
#include <ostream>
#include <utility>

namespace kavlo {

namespace {

constexpr const char* invalid_output_id = "Invalid output ID";

// The integer an output's ID stands for, when it is a number with an integral value that fits;
// IDs compare by value, so 1.0 stands for 1, while texts and absent IDs stand for none.
std::optional<OutputId> numeric_id(const JsonField& id) {
  if (!id) {
    return std::nullopt;
  }
  if (id->is_number_unsigned()) {
    const auto value = id->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<OutputId>::max())) {
      return std::nullopt;
    }
    return static_cast<OutputId>(value);
  }
  if (id->is_number_integer()) {
    return id->get<OutputId>();
  }
  if (id->is_number_float()) {
    const double value = id->get<double>();
    // 2^63 is exactly representable and the first double beyond OutputId's range.
    constexpr double limit = 9223372036854775808.0;
    if (std::isfinite(value) && value == std::trunc(value) && value >= -limit && value < limit) {
      return static_cast<OutputId>(value);
    }
  }
  return std::nullopt;
}

}  // namespace

ActionMap::ActionMap(std::initializer_list<value_type> entries) {
  for (const auto& [id, action] : entries) {
    set(id, action);
  }
}

void ActionMap::set(OutputId id, ACTION action) {
  if (auto found = index_.find(id); found != index_.end()) {
    entries_[found->second].second = action;
    return;
  }
  index_.emplace(id, entries_.size());
  entries_.emplace_back(id, action);
}

std::optional<ACTION> ActionMap::find(OutputId id) const {
  if (auto found = index_.find(id); found != index_.end()) {
    return entries_[found->second].second;
  }
  return std::nullopt;
}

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
    failed_ = true;
    throw;
  }
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    if (auto id = numeric_id(outputs_[i].ID)) {
      first_index_.try_emplace(*id, i);  // the first record with an ID wins
    }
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
  auto found = first_index_.find(ids_[position_]);
  if (found == first_index_.end()) {
    failed_ = true;
    throw UnknownOutputId(invalid_output_id);
  }
  return outputs_[found->second];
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

std::vector<OUTPUT> Device::get_outputs() {
  return _get_outputs();
}

FilteredOutputs Device::get_outputs_filtered(std::vector<OutputId> ids) {
  return FilteredOutputs(*this, std::move(ids));
}

OUTPUT Device::get_output(OutputId id) {
  std::vector<OUTPUT> outputs = get_outputs();
  for (OUTPUT& output : outputs) {
    if (numeric_id(output.ID) == id) {
      return std::move(output);
    }
  }
  throw UnknownOutputId(invalid_output_id);
}

void Device::set_outputs(const ActionMap& actions) {
  if (!_write_access) {
    throw AuthError("cannot write, without write access");
  }
  _set_outputs(actions);
}

void Device::set_output(OutputId id, ACTION action) {
  set_outputs(ActionMap{{id, action}});
}

std::string Device::to_string() const {
  return "<Kavlo " + DeviceName + " [" + SerialNumber + "]>";
}

std::ostream& operator<<(std::ostream& out, const Device& device) {
  return out << device.to_string();
}

}  // namespace kavlo
