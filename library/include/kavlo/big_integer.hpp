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

/// The binary subtype that carries a number with a fraction or an exponent beyond the range of a
/// double, such as 1e400. The JSON library can hold no such number, so it travels as a binary
/// value of this subtype holding the number's text as the device wrote it.
inline constexpr std::uint64_t big_float_subtype = 0x66;

/// The text, as the device wrote it, of a number beyond the range of a double, or nothing when
/// `value` is not such a number.
[[nodiscard]] std::optional<std::string> big_float_text(const nlohmann::ordered_json& value);

/// The JSON value that carries the number written as `text` (JSON number syntax, with a fraction
/// or an exponent) when it lies beyond the range of a double.
[[nodiscard]] nlohmann::ordered_json make_big_float(std::string_view text);

}  // namespace kavlo
