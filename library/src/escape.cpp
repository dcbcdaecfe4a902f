#include "kavlo/escape.hpp"

#include <cstddef>

namespace kavlo {

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at `at` whose first byte is 0x80 or above, or 0
// when the bytes there are not one.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned char {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
  };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range, narrower after some lead bytes
  unsigned char high = 0xbf;
  if (in_range(lead, 0xc2, 0xdf)) {
    length = 2;
  } else if (in_range(lead, 0xe0, 0xef)) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;   // no overlong forms
    high = lead == 0xed ? 0x9f : 0xbf;  // no surrogates
  } else if (in_range(lead, 0xf0, 0xf4)) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (!in_range(byte(1), low, high)) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!in_range(byte(i), 0x80, 0xbf)) {
      return 0;
    }
  }
  return length;
}

void append_hex(std::string& out, unsigned char value) {
  constexpr const char* hex = "0123456789abcdef";
  out += "\\x";
  out += hex[value >> 4];
  out += hex[value & 0x0f];
}

// Appends `text` with its control characters escaped; with a quote, also that quote character
// and backslashes, so that the escapes can be told from the text.
void append_escaped(std::string& out, std::string_view text, bool keep_tab, const char* quote) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = utf8_length(text, i);
      const auto second = static_cast<unsigned char>(length == 2 ? text[i + 1] : 0);
      if (byte == 0xc2 && in_range(second, 0x80, 0x9f)) {
        append_hex(out, second);  // a C1 control, by its code point
      } else if (length > 0) {
        out.append(text, i, length);
      } else if (byte <= 0x9f) {
        append_hex(out, byte);  // a C1 control on a terminal that reads bytes, not UTF-8
      } else {
        out += c;
      }
      i += length > 0 ? length : 1;
      continue;
    }
    if (quote != nullptr && (c == *quote || c == '\\')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += keep_tab ? "\t" : "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      append_hex(out, byte);
    } else {
      out += c;
    }
    ++i;
  }
}

}  // namespace

std::string quoted_text(std::string_view text, char quote) {
  std::string out(1, quote);
  append_escaped(out, text, /*keep_tab=*/false, &quote);
  out += quote;
  return out;
}

std::string visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, /*keep_tab=*/true, nullptr);
  return out;
}

}  // namespace kavlo
