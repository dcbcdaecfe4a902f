#include "kavlo/json_text.hpp"

#include <vector>

#include "kavlo/big_integer.hpp"

namespace kavlo {

using nlohmann::ordered_json;

namespace {

std::string dumped(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void append_scalar(std::string& text, const ordered_json& value, const FloatText& float_text) {
  if (value.is_number_float() && float_text) {
    text += float_text(value.get<double>());
  } else if (auto digits = big_integer_digits(value)) {
    text += *digits;
  } else if (auto number = big_float_text(value)) {
    text += *number;
  } else {
    text += dumped(value);
  }
}

}  // namespace

std::string json_text(const ordered_json& value, const FloatText& float_text) {
  std::string text;
  if (!value.is_structured()) {
    append_scalar(text, value, float_text);
    return text;
  }
  // An explicit stack: a document may nest far deeper than the call stack could follow.
  struct Frame {
    const ordered_json* container;
    ordered_json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const ordered_json& container) {
    text += container.is_object() ? '{' : '[';
    stack.push_back({&container, container.cbegin(), true});
  };
  open(value);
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
      text += dumped(ordered_json(current.key()));
      text += ':';
    }
    const ordered_json& element = *current;
    if (element.is_structured()) {
      open(element);  // invalidates `frame`, which is not used again in this round
    } else {
      append_scalar(text, element, float_text);
    }
  }
  return text;
}

}  // namespace kavlo
