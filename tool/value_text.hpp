#pragma once

// How the tool prints the JSON values that a device sends, in the `get` table and the `info`
// listing.

#include <string>

#include <kavlo/kavlo.hpp>

namespace kavlo::cli {

/// The text of a number sent with a fraction or an exponent: the fewest significant digits that
/// read back as the same number, positional with at least one digit after the point when its
/// magnitude is at least 0.0001 and below 1e16 (and for zero: 0.0, -0.0), otherwise in exponent
/// notation with at least two exponent digits (1e+16, 1.5e-07).
[[nodiscard]] std::string number_text(double value);

/// The text of a JSON value: integers with all their digits, other numbers as number_text (those
/// beyond a double's range as the device wrote them), texts unchanged, null as the empty text,
/// true, false, arrays and objects as compact JSON.
[[nodiscard]] std::string value_text(const nlohmann::ordered_json& value);

/// As above; an absent value prints as the empty text, like null.
[[nodiscard]] std::string value_text(const JsonField& value);

}  // namespace kavlo::cli
