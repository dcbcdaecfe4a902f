#include "exporter/metrics_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace kavlo::exporter {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The length of the well-formed sequence starting at `text[0]`, or 0 when it is ill-formed.
// The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
std::size_t sequence_length(std::string_view text, std::size_t& ill_formed_length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  ill_formed_length = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char limit_low = i == 1 ? low : 0x80;
    const unsigned char limit_high = i == 1 ? high : 0xBF;
    if (i >= text.size() || byte(i) < limit_low || byte(i) > limit_high) {
      ill_formed_length = i;  // the lead and the continuation bytes that fit so far
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    std::size_t ill_formed_length = 1;
    const std::size_t length = sequence_length(text, ill_formed_length);
    if (length == 0) {
      result += replacement_character;
      text.remove_prefix(ill_formed_length);
    } else {
      result += text.substr(0, length);
      text.remove_prefix(length);
    }
  }
  return result;
}

std::string escape_label_value(std::string_view value) {
  std::string result;
  for (const char c : valid_utf8(value)) {
    switch (c) {
      case '\\':
        result += "\\\\";
        break;
      case '"':
        result += "\\\"";
        break;
      case '\n':
        result += "\\n";
        break;
      default:
        result += c;
    }
  }
  return result;
}

std::string escape_help(std::string_view help) {
  std::string result;
  for (const char c : help) {
    if (c == '\\') {
      result += "\\\\";
    } else if (c == '\n') {
      result += "\\n";
    } else {
      result += c;
    }
  }
  return result;
}

std::string sample_value(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (error != std::errc{}) {
    return "NaN";  // cannot happen: 64 characters hold any double
  }
  return {buffer.data(), end};
}

namespace {

// Appends a label value as escape_label_value writes it. ASCII without backslash, quote or line
// feed, as most values are (an output's number, its name), is written as it is, without the
// copies that making it valid UTF-8 and escaping it take.
void append_label_value(std::string& text, std::string_view value) {
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\\' && c != '"' && c != '\n';
  });
  if (plain) {
    text += value;
  } else {
    text += escape_label_value(value);
  }
}

}  // namespace

std::string render(const std::vector<Family>& families) {
  // Appended piece by piece into one text: a device of 1,000 outputs has some 10,000 samples.
  std::string text;
  for (const Family& family : families) {
    if (family.samples.empty()) {
      continue;
    }
    append_head(text, family);
    for (const Family::Sample& sample : family.samples) {
      append_sample(text, family.name + sample.suffix, sample.labels, sample.value);
    }
  }
  return text;
}

void append_head(std::string& text, const Family& family) {
  text += "# HELP ";
  text += family.name;
  text += ' ';
  text += escape_help(family.help);
  text += "\n# TYPE ";
  text += family.name;
  text += ' ';
  text += family.type;
  text += '\n';
}

void append_sample(std::string& text, std::string_view name, const Labels& labels, double value) {
  text += name;
  if (!labels.empty()) {
    text += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) {
        text += ',';
      }
      text += labels[i].first;
      text += "=\"";
      append_label_value(text, labels[i].second);
      text += '"';
    }
    text += '}';
  }
  text += ' ';
  text += sample_value(value);
  text += '\n';
}

}  // namespace kavlo::exporter
