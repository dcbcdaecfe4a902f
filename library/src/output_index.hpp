#pragma once

// Finding a device's output records by the IDs callers give: shared by every read that selects
// outputs (Device::get_output, FilteredOutputs, the fleet's reads).

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "kavlo/action_map.hpp"
#include "kavlo/output.hpp"

namespace kavlo::detail {

/// The message of UnknownOutputId for an ID the device lacks.
inline constexpr const char* invalid_output_id = "Invalid output ID";

/// The integer an output's ID stands for, when it is a number with an integral value that fits.
/// IDs compare by value, so 1.0 stands for 1, while texts and absent IDs stand for none.
[[nodiscard]] std::optional<OutputId> numeric_id(const JsonField& id);

/// The first record for each numeric ID of a list of records, which it refers to.
class OutputIndex {
 public:
  OutputIndex() = default;
  explicit OutputIndex(const std::vector<OUTPUT>& outputs);

  /// The position of the first record whose ID equals `id`, if there is one.
  [[nodiscard]] std::optional<std::size_t> find(OutputId id) const;

 private:
  // IDs that lie close together (a device's are 1 to its count) are looked up in a table by ID
  // less the lowest; any others in (ID, position) pairs sorted by ID.
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  OutputId lowest_ = 0;
  std::vector<std::size_t> table_;
  std::vector<std::pair<OutputId, std::size_t>> sorted_;
};

/// One record per ID of `ids`, in that order, as reading a whole FilteredOutputs gives them.
/// Throws UnknownOutputId for the first ID the device lacks.
[[nodiscard]] std::vector<OUTPUT> select_outputs(const std::vector<OUTPUT>& outputs,
                                                 const std::vector<OutputId>& ids);

/// As above, moving each record out of `outputs` at its last use instead of copying it.
[[nodiscard]] std::vector<OUTPUT> select_outputs(std::vector<OUTPUT>&& outputs,
                                                 const std::vector<OutputId>& ids);

}  // namespace kavlo::detail
