#include "kavlo/action.hpp"

#include "kavlo/big_integer.hpp"
#include "kavlo/escape.hpp"

#include <cmath>
#include <string>

namespace kavlo {

namespace {

constexpr std::array<std::string_view, all_actions.size()> action_names = {
    "OFF", "ON", "SHORT_OFF", "SHORT_ON", "TOGGLE", "NOCHANGE", "IGNORED",
};

// How a rejected value appears in the message: texts quoted, other values as compact JSON in
// ASCII. A device's text reaches a terminal in the message, so both forms escape its control
// characters.
std::string describe(const std::optional<nlohmann::ordered_json>& value) {
  if (!value) {
    return "None";
  }
  if (value->is_string()) {
    return quoted_text(value->get_ref<const std::string&>());
  }
  if (auto digits = big_integer_digits(*value)) {
    return *digits;
  }
  if (auto text = big_float_text(*value)) {
    return *text;
  }
  return value->dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view action_name(ACTION action) noexcept {
  const auto index = static_cast<std::size_t>(to_int(action));
  return index < action_names.size() ? action_names[index] : std::string_view{};
}

std::optional<ACTION> action_from_name(std::string_view name) noexcept {
  for (ACTION action : all_actions) {
    if (action_names[static_cast<std::size_t>(to_int(action))] == name) {
      return action;
    }
  }
  return std::nullopt;
}

std::optional<ACTION> action_from_int(long long value) noexcept {
  if (value < 0 || value >= static_cast<long long>(all_actions.size())) {
    return std::nullopt;
  }
  return static_cast<ACTION>(value);
}

ACTION action_from_json(const std::optional<nlohmann::ordered_json>& value) {
  std::optional<ACTION> action;
  if (value) {
    if (value->is_number_integer()) {
      action = value->is_number_unsigned() ? (value->get<std::uint64_t>() < all_actions.size()
                                                  ? action_from_int(value->get<long long>())
                                                  : std::nullopt)
                                           : action_from_int(value->get<long long>());
    } else if (value->is_number_float()) {
      // A device may write a code with a zero fraction: 1.0 is ON.
      const double number = value->get<double>();
      if (std::isfinite(number) && number == std::trunc(number) && number >= 0.0 &&
          number < static_cast<double>(all_actions.size())) {
        action = action_from_int(static_cast<long long>(number));
      }
    }
  }
  if (!action) {
    throw InvalidAction(InvalidAction::Source::json,
                        describe(value) + " is not a valid " + std::string(action_type_name));
  }
  return *action;
}

}  // namespace kavlo
