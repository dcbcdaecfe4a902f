/*
 * Turns the JSON values a device sends into printed text. Strings and integers are converted
 * directly and floating numbers go through number_text. Everything else goes through json_text
 * with number_text as its number formatter, so nested numbers print the same way.
 */
#include "tool/value_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kavlo::cli {

using nlohmann::ordered_json;

namespace {

// Without a precision, std::to_chars writes the shortest digits that read back as the same double;
// a failure is thrown rather than returned as partial text.
std::string chars(double value, std::chars_format format) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (error != std::errc{}) {
    throw std::system_error(std::make_error_code(error), "cannot format a number");
  }
  return std::string(buffer, end);
}

}  // namespace

std::string number_text(double value) {
  // Zero compares equal for both signs, so signbit tells -0.0 from 0.0.
  if (value == 0.0) {
    return std::signbit(value) ? "-0.0" : "0.0";
  }
  const double magnitude = std::fabs(value);
  // NaN and the infinities fail isfinite and take the exponent branch.
  if (std::isfinite(value) && magnitude >= 1e-4 && magnitude < 1e16) {
    std::string text = chars(value, std::chars_format::fixed);
    // A whole value in fixed form has no point: 2.0 gives "2", which becomes "2.0".
    if (text.find('.') == std::string::npos) {
      text += ".0";
    }
    return text;
  }
  // Shortest digits in exponent form: "1e+16", "1.5e-07".
  return chars(value, std::chars_format::scientific);
}

std::string value_text(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return "";
    case ordered_json::value_t::string:
      return value.get<std::string>();
    case ordered_json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case ordered_json::value_t::number_float:
      return number_text(value.get<double>());
    case ordered_json::value_t::binary:
    case ordered_json::value_t::object:
    case ordered_json::value_t::array:
    case ordered_json::value_t::boolean:
    case ordered_json::value_t::discarded:
      // Booleans, binary and containers fall through to json_text.
      break;
  }
  // Numbers inside arrays and objects print as they do on their own.
  return json_text(value, number_text);
}

std::string value_text(const JsonField& value) {
  return value ? value_text(*value) : "";
}

}  // namespace kavlo::cli
