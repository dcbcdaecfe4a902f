#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavlo {

/// The binary subtype that carries an integer too large for 64 bits. The JSON library has no
/// integer of that size, so a device's integer beyond 64 bits travels as a binary value of this
/// subtype holding its decimal digits, and keeps every digit.
inline constexpr std::uint64_t big_integer_subtype = 0x6b;

/// The decimal digits (with any minus sign) of an integer too large for 64 bits, or nothing when
/// `value` is not such an integer.
[[nodiscard]] std::optional<std::string> big_integer_digits(const nlohmann::ordered_json& value);

/// The JSON value that carries the integer written as `digits` (an optional minus sign, then
/// decimal digits) when it doesn't fit 64 bits.
[[nodiscard]] nlohmann::ordered_json make_big_integer(std::string_view digits);

}  // namespace kavlo
