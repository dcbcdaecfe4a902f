#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavlo {

/// An action that a device applies to one output. Each member is at the same time its integer
/// code: it compares equal to that integer and is written into JSON documents as that integer.
///
///     kavlo::ACTION::ON == 1;                 // true
///     nlohmann::ordered_json(kavlo::ACTION::ON).dump();  // "1"
enum class ACTION : int {
  OFF = 0,
  ON = 1,
  SHORT_OFF = 2,
  SHORT_ON = 3,
  TOGGLE = 4,
  NOCHANGE = 5,
  IGNORED = 6,
};

/// The enumeration's own name, as messages use it.
inline constexpr std::string_view action_type_name = "ACTION";

/// Every member, in value order (0 to 6).
inline constexpr std::array<ACTION, 7> all_actions = {
    ACTION::OFF,    ACTION::ON,       ACTION::SHORT_OFF, ACTION::SHORT_ON,
    ACTION::TOGGLE, ACTION::NOCHANGE, ACTION::IGNORED,
};

/// The member's integer code.
[[nodiscard]] constexpr int to_int(ACTION action) noexcept {
  return static_cast<int>(action);
}

/// A member compares equal to its integer code.
[[nodiscard]] constexpr bool operator==(ACTION action, int value) noexcept {
  return to_int(action) == value;
}

/// The member's name in upper case, such as "SHORT_ON".
[[nodiscard]] std::string_view action_name(ACTION action) noexcept;

/// The member whose name is exactly `name` (upper case included), or nothing: "on" finds nothing.
[[nodiscard]] std::optional<ACTION> action_from_name(std::string_view name) noexcept;

/// The member whose code is `value`, or nothing when `value` lies outside 0 to 6.
[[nodiscard]] std::optional<ACTION> action_from_int(long long value) noexcept;

/// A value that names no ACTION member. Not a member of the Kavlo error family.
class InvalidAction : public std::invalid_argument {
 public:
  /// Where the value came from: a command's words, or a JSON value such as a device's "Action".
  enum class Source { words, json };

  using std::invalid_argument::invalid_argument;
  InvalidAction(Source source, const std::string& message)
      : std::invalid_argument(message), source_(source) {}

  [[nodiscard]] Source source() const noexcept { return source_; }

 private:
  Source source_ = Source::words;
};

/// The member for a JSON value: a number equal to 0 to 6, also with a zero fraction (1.0 gives
/// ON). Throws InvalidAction (of Source::json) for anything else: another number, a text such as
/// "1", any other JSON value, or an absent value.
[[nodiscard]] ACTION action_from_json(const std::optional<nlohmann::ordered_json>& value);

}  // namespace kavlo
