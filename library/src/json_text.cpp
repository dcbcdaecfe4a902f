#include "kavlo/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <vector>

#include "kavlo/big_integer.hpp"

namespace kavlo {

using nlohmann::ordered_json;

namespace {

std::string dumped(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A text as the JSON writer writes it. The writer is costly to start for each text, and the texts
// of a document are mostly printable ASCII without quotes or backslashes, which it writes as they
// are between quotes; only the others go through it.
void append_string(std::string& text, const std::string& value) {
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    text += '"';
    text += value;
    text += '"';
  } else {
    text += dumped(ordered_json(value));
  }
}

template <class Integer>
void append_integer(std::string& text, Integer value) {
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  text.append(digits, result.ptr);
}

void append_scalar(std::string& text, const ordered_json& value, const FloatText& float_text) {
  // The writer's own forms of these, without starting it.
  switch (value.type()) {
    case ordered_json::value_t::string:
      append_string(text, value.get_ref<const std::string&>());
      return;
    case ordered_json::value_t::number_integer:
      append_integer(text, value.get<std::int64_t>());
      return;
    case ordered_json::value_t::number_unsigned:
      append_integer(text, value.get<std::uint64_t>());
      return;
    case ordered_json::value_t::boolean:
      text += value.get<bool>() ? "true" : "false";
      return;
    case ordered_json::value_t::null:
      text += "null";
      return;
    default:
      break;
  }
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
      append_string(text, current.key());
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
