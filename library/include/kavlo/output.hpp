#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavlo/action.hpp"
#include "kavlo/big_integer.hpp"

namespace kavlo {

/// One JSON value as a device sent it; absent when the device sent nothing or null.
using JsonField = std::optional<nlohmann::ordered_json>;

/// The record of one output as a device reports it. Built once with every field named
/// (designated initialisers), then only read. Every field but `Action` carries the device's JSON
/// value unchanged; `Action` always holds a valid member.
struct OUTPUT {
  /// The record's type name.
  static constexpr std::string_view type_name = "Output";

  JsonField ID{};           ///< The output's ID, counted from 1.
  JsonField Name{};         ///< The output's name.
  JsonField State{};        ///< The output's state.
  ACTION Action{};          ///< The output's action.
  JsonField Delay{};        ///< The output's delay.
  JsonField Current{};      ///< The current through the output.
  JsonField PowerFactor{};  ///< The power factor.
  JsonField Load{};         ///< The load.
  JsonField Energy{};       ///< The energy.

  friend bool operator==(const OUTPUT&, const OUTPUT&) = default;
};

/// The records of a status document, one per element of its "Outputs" in array order, decoded
/// exactly as a read decodes them: for a document from elsewhere, such as the reply to a control
/// document. Throws DocumentError for a document that is not an object, lacks "Outputs" or has a
/// non-object element, and InvalidAction for an element whose "Action" is missing or not 0 to 6.
[[nodiscard]] std::vector<OUTPUT> status_outputs(const nlohmann::ordered_json& document);

}  // namespace kavlo
