#pragma once

// Reading a JSON text into a value: a reader of our own, which takes the texts that the JSON
// library's parser takes and builds the same values, in one pass and at a fraction of its cost.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavlo::detail {

/// How a reading ended.
enum class JsonReading {
  value,     ///< the text is JSON; its value was read
  not_json,  ///< the text is not JSON
  too_deep,  ///< an array or object opens deeper than the limit
};

struct JsonRead {
  JsonReading outcome;
  nlohmann::ordered_json value;  ///< the text's value, or a discarded value unless outcome is value
};

/// Reads `text` as the JSON library's own parser does, so that the same texts are JSON and read
/// the same (a NUL byte ends the text, as it ends the library's), but keeps the numbers that the
/// library's values can't hold exactly: an integer too large for 64 bits keeps its digits
/// (make_big_integer), another number beyond a double's range its text (make_big_float); the
/// library's parser would round the first and refuse the second ("number overflow"). Stops at the
/// first array or object nested deeper than `max_depth` levels (too_deep, whether or not the rest
/// is JSON).
/// A member of the top object named `unkept_member` (when not empty) is read as any other, with
/// the same outcomes, but its value is not kept: the member is null.
[[nodiscard]] JsonRead read_json(std::string_view text, std::size_t max_depth,
                                 std::string_view unkept_member = {});

}  // namespace kavlo::detail
