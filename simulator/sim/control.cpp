/*
 * Turns a control document's body into Commands, checking every entry before returning any.
 * Parsing uses nlohmann's non-throwing mode, so bad JSON becomes a ControlError like every other
 * problem. Each entry's ID and Action are read through integer_member, which accepts only JSON
 * integers without a fraction. They are then range-checked against the output count and the action
 * codes 0 to 6. Error messages name the entry by its index, as in "Outputs"[2].
 */
#include "sim/control.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim/errors.hpp"

namespace kavlo::sim {

namespace {

using nlohmann::json;

// The integer value of a JSON number without a fraction, the largest ones cut to INT64_MAX
// (no output has such an ID anyway); absent for anything else.
std::optional<std::int64_t> integer_value(const json& value) {
  // Unsigned is tested first because nlohmann stores non-negative parsed integers as unsigned. A
  // value such as 2^64-1 lands here and becomes INT64_MAX rather than wrapping. A number like 1.0
  // is a float, so the result is absent.
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(INT64_MAX)) {
      return INT64_MAX;
    }
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

std::int64_t integer_member(const json& element, const char* name, const std::string& where) {
  const auto member = element.find(name);
  if (member == element.end()) {
    throw ControlError(where + " lacks \"" + name + "\"");
  }
  const std::optional<std::int64_t> value = integer_value(*member);
  if (!value) {
    throw ControlError(where + ": \"" + name + "\" is not an integer");
  }
  return *value;
}

std::string valid_ids(int num_outputs) {
  // With no outputs every ID fails the range check, so the message says so instead of "valid IDs
  // are 1 to 0".
  if (num_outputs == 0) {
    return "the device has no outputs";
  }
  return "valid IDs are 1 to " + std::to_string(num_outputs);
}

}  // namespace

std::vector<Command> parse_control_document(std::string_view body, int num_outputs) {
  const json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    throw ControlError("control document is not JSON");
  }
  if (!document.is_object()) {
    throw ControlError("control document is not a JSON object");
  }
  const auto outputs = document.find("Outputs");
  if (outputs == document.end()) {
    throw ControlError("control document lacks \"Outputs\"");
  }
  if (!outputs->is_array()) {
    throw ControlError("\"Outputs\" is not an array");
  }

  std::vector<Command> commands;
  commands.reserve(outputs->size());
  for (std::size_t index = 0; index < outputs->size(); ++index) {
    const json& element = (*outputs)[index];
    const std::string where = "\"Outputs\"[" + std::to_string(index) + "]";
    if (!element.is_object()) {
      throw ControlError(where + " is not an object");
    }
    const std::int64_t id = integer_member(element, "ID", where);
    // An ID capped to INT64_MAX still fails this check. The message quotes the ID as written,
    // through dump().
    if (id < 1 || id > num_outputs) {
      throw ControlError(where + ": no output with ID " + element.at("ID").dump() + " (" +
                         valid_ids(num_outputs) + ")");
    }
    const std::int64_t code = integer_member(element, "Action", where);
    // Checked before the cast, so only codes 0 to 6 ever become Action values; for example, 7 or
    // -1 throws.
    if (code < 0 || code > 6) {
      throw ControlError(where + ": action code " + element.at("Action").dump() +
                         " is not one of 0 to 6");
    }
    commands.push_back({static_cast<int>(id), static_cast<Action>(code)});
  }
  return commands;
}

}  // namespace kavlo::sim
