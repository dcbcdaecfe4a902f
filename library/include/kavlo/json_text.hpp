#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavlo {

/// Writes a floating-point number as JSON text, for json_text.
using FloatText = std::function<std::string(double)>;

/// The compact JSON text of `value` (no blanks, object members in their order), as `dump()` writes
/// it but with the numbers a device sent beyond what the JSON library holds written as sent: an
/// integer too large for 64 bits with its digits (where `dump()` writes
/// `{"bytes":[...],"subtype":107}`), a number beyond a double's range with its text. Texts that are
/// not valid UTF-8 get U+FFFD for each bad byte instead of failing; other binary values are
/// written as `dump()` writes them. `float_text`, when given, writes every other floating-point
/// number. Works to any depth without deep recursion.
///
///     kavlo::json_text(device.get_info())                 // {"Agent":{"NumOutputs":4,...},...}
///     kavlo::json_text(*output.Energy)                    // 123456789012345678901234567890
[[nodiscard]] std::string json_text(const nlohmann::ordered_json& value,
                                    const FloatText& float_text = {});

}  // namespace kavlo
