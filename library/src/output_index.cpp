#include "output_index.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "kavlo/exceptions.hpp"

namespace kavlo::detail {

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

OutputIndex::OutputIndex(const std::vector<OUTPUT>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (auto id = numeric_id(outputs[i].ID)) {
      first_index_.try_emplace(*id, i);  // the first record with an ID wins
    }
  }
}

std::optional<std::size_t> OutputIndex::find(OutputId id) const {
  if (auto found = first_index_.find(id); found != first_index_.end()) {
    return found->second;
  }
  return std::nullopt;
}

std::vector<OUTPUT> select_outputs(const std::vector<OUTPUT>& outputs,
                                   const std::vector<OutputId>& ids) {
  const OutputIndex index(outputs);
  std::vector<OUTPUT> records;
  records.reserve(ids.size());
  for (const OutputId id : ids) {
    const std::optional<std::size_t> position = index.find(id);
    if (!position) {
      throw UnknownOutputId(invalid_output_id);
    }
    records.push_back(outputs[*position]);
  }
  return records;
}

}  // namespace kavlo::detail
