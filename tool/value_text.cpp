#include "value_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

namespace kavlo::cli {

using nlohmann::ordered_json;

namespace {

std::string chars(double value, std::chars_format format) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (error != std::errc{}) {
    throw std::system_error(std::make_error_code(error), "cannot format a number");
  }
  return std::string(buffer, end);
}

// A scalar in compact JSON, numbers as this tool writes them.
void append_scalar(std::string& text, const ordered_json& value) {
  if (value.is_number_float()) {
    text += number_text(value.get<double>());
  } else if (value.is_binary()) {
    text += value_text(value);
  } else {
    text += value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
}

// Compact JSON of a container, written with an explicit stack: a device's document may nest far
// deeper than the call stack could follow.
std::string compact_json(const ordered_json& root) {
  struct Frame {
    const ordered_json* container;
    ordered_json::const_iterator next;
    bool first;
  };
  std::string text;
  std::vector<Frame> stack;
  auto open = [&](const ordered_json& container) {
    text += container.is_object() ? '{' : '[';
    stack.push_back({&container, container.cbegin(), true});
  };
  open(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.container->cend()) {
      text += frame.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!frame.first) {
      text += ',';
    }
    frame.first = false;
    const auto current = frame.next++;
    if (frame.container->is_object()) {
      text +=
          ordered_json(current.key()).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
      text += ':';
    }
    const ordered_json& value = *current;
    if (value.is_structured()) {
      open(value);  // invalidates `frame`, which is not used again in this round
    } else {
      append_scalar(text, value);
    }
  }
  return text;
}

}  // namespace

std::string number_text(double value) {
  if (value == 0.0) {
    return std::signbit(value) ? "-0.0" : "0.0";
  }
  const double magnitude = std::fabs(value);
  if (std::isfinite(value) && magnitude >= 1e-4 && magnitude < 1e16) {
    std::string text = chars(value, std::chars_format::fixed);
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
      if (auto digits = big_integer_digits(value)) {
        return *digits;
      }
      if (auto text = big_float_text(value)) {
        return *text;
      }
      return value.dump();
    case ordered_json::value_t::object:
    case ordered_json::value_t::array:
      return compact_json(value);
    case ordered_json::value_t::boolean:
    case ordered_json::value_t::discarded:
      break;
  }
  return value.dump();
}

std::string value_text(const JsonField& value) {
  return value ? value_text(*value) : "";
}

}  // namespace kavlo::cli
