#pragma once

// The width that help and usage are wrapped to.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kavlo::cmdline {

/// COLUMNS as a positive integer (blanks around it and a "+" allowed; a value too large to hold
/// still counts), or nothing.
[[nodiscard]] std::optional<std::size_t> positive_columns(std::string_view text);

/// The width to wrap help to: COLUMNS when it holds a positive integer, else the width of the
/// terminal on the standard output, else 80.
[[nodiscard]] std::size_t terminal_width();

}  // namespace kavlo::cmdline
