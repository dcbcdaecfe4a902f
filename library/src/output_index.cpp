/*
 * Maps numeric output IDs to positions in a list of records, then picks records out by ID.
 * numeric_id turns a JSON ID into an integer. OutputIndex stores either a dense table indexed by
 * ID minus the lowest ID, or a sorted list of (ID, position) pairs, and find searches whichever
 * one was filled. select_from looks up every ID before it takes any record. It copies from a const
 * list, or moves each record out of a mutable list at its last use.
 */
#include "output_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "kavlo/exceptions.hpp"

namespace kavlo::detail {

std::optional<OutputId> numeric_id(const JsonField& id) {
  if (!id) {
    return std::nullopt;
  }
  // Unsigned values above OutputId's maximum give none instead of wrapping to a negative ID.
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
    // Rejects NaN, infinities and fractions: 3.0 gives 3, while 3.5 gives none.
    if (std::isfinite(value) && value == std::trunc(value) && value >= -limit && value < limit) {
      return static_cast<OutputId>(value);
    }
  }
  return std::nullopt;
}

OutputIndex::OutputIndex(const std::vector<OUTPUT>& outputs) {
  std::vector<std::pair<OutputId, std::size_t>> ids;
  ids.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (auto id = numeric_id(outputs[i].ID)) {
      ids.emplace_back(*id, i);
    }
  }
  if (ids.empty()) {
    return;
  }
  const auto [low, high] = std::minmax_element(
      ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The span as unsigned: IDs may lie at both ends of OutputId's range.
  const std::uint64_t span =
      static_cast<std::uint64_t>(high->first) - static_cast<std::uint64_t>(low->first);
  // Example: IDs 1 to 8 have span 7, which is below 2*8+16=32, so they get an 8-slot table. IDs 1
  // and 1000 have span 999, which is not below 20, so they get the sorted list.
  if (span < 2 * std::uint64_t{ids.size()} + 16) {
    lowest_ = low->first;
    // Gaps in the ID range keep `none`, so find reports them as absent.
    table_.assign(static_cast<std::size_t>(span) + 1, none);
    for (const auto& [id, position] : ids) {
      std::size_t& slot = table_[static_cast<std::size_t>(static_cast<std::uint64_t>(id) -
                                                          static_cast<std::uint64_t>(lowest_))];
      if (slot == none) {
        slot = position;  // the first record with an ID wins
      }
    }
    return;
  }
  // Sorted by ID, then by position, so that the first of an ID comes first.
  std::sort(ids.begin(), ids.end());
  // After sorting, the first pair of each run has the lowest position, so this keeps the same
  // record the table keeps.
  ids.erase(std::unique(ids.begin(), ids.end(),
                        [](const auto& a, const auto& b) { return a.first == b.first; }),
            ids.end());
  sorted_ = std::move(ids);
}

std::optional<std::size_t> OutputIndex::find(OutputId id) const {
  if (!table_.empty()) {
    const std::uint64_t offset =
        static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(lowest_);
    // An ID below `lowest_` would wrap the unsigned offset to a huge value, and either check
    // rejects it.
    if (id < lowest_ || offset >= table_.size() || table_[offset] == none) {
      return std::nullopt;
    }
    return table_[offset];
  }
  // With no numeric IDs both vectors are empty, and every ID gives none.
  const auto found =
      std::lower_bound(sorted_.begin(), sorted_.end(), id,
                       [](const auto& entry, OutputId key) { return entry.first < key; });
  if (found != sorted_.end() && found->first == id) {
    return found->second;
  }
  return std::nullopt;
}

namespace {

template <class Outputs>
std::vector<OUTPUT> select_from(Outputs& outputs, const std::vector<OutputId>& ids) {
  const OutputIndex index(outputs);
  std::vector<std::size_t> positions;
  positions.reserve(ids.size());
  // Every ID is looked up before any record is copied or moved, so a throw leaves `outputs`
  // untouched.
  for (const OutputId id : ids) {
    const std::optional<std::size_t> position = index.find(id);
    if (!position) {
      throw UnknownOutputId(invalid_output_id);
    }
    positions.push_back(*position);
  }
  // How many of the IDs still to come take each record: the last of them may take it away.
  std::vector<std::size_t> uses;
  // Example: ids {2, 2} map to one position, so its count is 2. The first use drops it to 1 and
  // copies, and the second drops it to 0 and moves.
  if constexpr (!std::is_const_v<Outputs>) {
    uses.assign(outputs.size(), 0);
    for (const std::size_t position : positions) {
      ++uses[position];
    }
  }
  std::vector<OUTPUT> records;
  records.reserve(ids.size());
  for (const std::size_t position : positions) {
    if constexpr (!std::is_const_v<Outputs>) {
      if (--uses[position] == 0) {
        records.push_back(std::move(outputs[position]));
        continue;
      }
    }
    records.push_back(outputs[position]);
  }
  return records;
}

}  // namespace

std::vector<OUTPUT> select_outputs(const std::vector<OUTPUT>& outputs,
                                   const std::vector<OutputId>& ids) {
  return select_from(outputs, ids);
}

std::vector<OUTPUT> select_outputs(std::vector<OUTPUT>&& outputs,
                                   const std::vector<OutputId>& ids) {
  // The named rvalue reference is an lvalue here, so `Outputs` deduces as a non-const vector and
  // the moving path is used.
  return select_from(outputs, ids);
}

}  // namespace kavlo::detail
