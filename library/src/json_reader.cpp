#include "json_reader.hpp"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kavlo/big_integer.hpp"

namespace kavlo::detail {

using nlohmann::ordered_json;

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The bytes that stand for themselves in a JSON text: not the quote, the backslash, a control
// character, nor a byte of a UTF-8 sequence, which must be checked.
constexpr std::array<bool, 256> plain_in_text = [] {
  std::array<bool, 256> plain{};
  for (std::size_t c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\';
  }
  return plain;
}();

// One pass over the text that checks it as the JSON library's lexer and parser do and builds the
// document as its document builder does. The library's own reader costs several times more: its
// lexer copies every byte into two buffers and its builder grows each object one member at a
// time, which a status document of 1,000 outputs pays for 10,000 times.
class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth, std::string_view unkept_member)
      : p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth),
        unkept_member_(unkept_member) {}

  JsonRead read() {
    JsonRead read{.outcome = JsonReading::value, .value = ordered_json()};
    if (!read_all()) {
      read.outcome = too_deep_ ? JsonReading::too_deep : JsonReading::not_json;
      read.value = ordered_json(ordered_json::value_t::discarded);
      return read;
    }
    read.value = std::move(root_);
    return read;
  }

 private:
  enum class Token {
    begin_object,
    end_object,
    begin_array,
    end_array,
    name_separator,
    value_separator,
    string,  // in string_
    number,  // in number_
    literal_true,
    literal_false,
    literal_null,
    end_of_input,
    error,
  };

  struct Open {
    ordered_json* node;  // null inside the unkept member's value
    bool array;
  };

  // The text's values in the order they come, as the library's parser takes them; false at the
  // first token that doesn't fit, or at a container nested too deep.
  bool read_all() {
    // A byte order mark may open the text; a partial one is not JSON.
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF) {
        return false;
      }
      p_ += 3;
    }
    Token token = scan();
    for (;;) {
      // `token` begins a value.
      switch (token) {
        case Token::begin_object:
          if (!open(false)) {
            return false;
          }
          token = scan();
          if (token == Token::end_object) {
            close();
            break;
          }
          if (token != Token::string || !key() || scan() != Token::name_separator) {
            return false;
          }
          token = scan();
          continue;
        case Token::begin_array:
          if (!open(true)) {
            return false;
          }
          token = scan();
          if (token == Token::end_array) {
            close();
            break;
          }
          continue;
        case Token::string:
          put(ordered_json(std::move(string_)));
          break;
        case Token::number:
          put(std::move(number_));
          break;
        case Token::literal_true:
        case Token::literal_false:
          put(ordered_json(token == Token::literal_true));
          break;
        case Token::literal_null:
          put(ordered_json(nullptr));
          break;
        default:
          return false;
      }
      // A value has ended: close the containers that end with it, then go on to the next element
      // or member, or to the end of the text.
      for (;;) {
        token = scan();
        if (open_.empty()) {
          return token == Token::end_of_input;
        }
        if (token == Token::value_separator) {
          break;
        }
        if (token != (open_.back().array ? Token::end_array : Token::end_object)) {
          return false;
        }
        close();
      }
      token = scan();
      if (!open_.back().array) {
        if (token != Token::string || !key() || scan() != Token::name_separator) {
          return false;
        }
        token = scan();
      }
    }
  }

  // Places a value where the document expects the next one; returns where it went, or null for a
  // value in the unkept member.
  ordered_json* put(ordered_json&& value) {
    if (unkept_) {
      unkept_ = unkept_open_ > 0;  // a scalar ends the member's value unless it is inside it
      return nullptr;
    }
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (open_.back().array) {
      auto& array = open_.back().node->get_ref<ordered_json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  // As the library's builder: a repeated name keeps its first place and takes the last value.
  bool key() {
    if (open_.back().node == nullptr) {
      return true;
    }
    auto& object = open_.back().node->get_ref<ordered_json::object_t&>();
    member_ = &object.emplace(string_, ordered_json()).first->second;
    // The unkept member stays null, as the builder leaves a member before its value.
    unkept_ = open_.size() == 1 && !unkept_member_.empty() && string_ == unkept_member_;
    return true;
  }

  bool open(bool array) {
    too_deep_ = open_.size() + 1 > max_depth_;
    if (too_deep_) {
      return false;
    }
    if (unkept_) {
      ++unkept_open_;
      open_.push_back({nullptr, array});
      return true;
    }
    ordered_json* node =
        put(ordered_json(array ? ordered_json::value_t::array : ordered_json::value_t::object));
    // Room for as many entries as the last container closed at this depth held: the elements of
    // an array are mostly alike, and one allocation then holds each of them.
    const std::size_t depth = open_.size();
    if (depth < last_sizes_.size() && last_sizes_[depth] != 0) {
      if (array) {
        node->get_ref<ordered_json::array_t&>().reserve(last_sizes_[depth]);
      } else {
        node->get_ref<ordered_json::object_t&>().reserve(last_sizes_[depth]);
      }
    }
    open_.push_back({node, array});
    return true;
  }

  void close() {
    if (open_.back().node == nullptr) {
      open_.pop_back();
      unkept_ = --unkept_open_ > 0;
      return;
    }
    const std::size_t depth = open_.size() - 1;
    if (last_sizes_.size() <= depth) {
      last_sizes_.resize(depth + 1, 0);
    }
    last_sizes_[depth] = open_.back().node->size();
    open_.pop_back();
  }

  Token scan() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
      ++p_;
    }
    // The library's lexer ends the input at a NUL byte, as at the end of a C string.
    if (p_ == end_ || *p_ == '\0') {
      return Token::end_of_input;
    }
    const char c = *p_++;
    switch (c) {
      case '{':
        return Token::begin_object;
      case '}':
        return Token::end_object;
      case '[':
        return Token::begin_array;
      case ']':
        return Token::end_array;
      case ':':
        return Token::name_separator;
      case ',':
        return Token::value_separator;
      case '"':
        return scan_string() ? Token::string : Token::error;
      case 't':
        return literal("rue") ? Token::literal_true : Token::error;
      case 'f':
        return literal("alse") ? Token::literal_false : Token::error;
      case 'n':
        return literal("ull") ? Token::literal_null : Token::error;
      default:
        if (c == '-' || is_digit(c)) {
          return scan_number(p_ - 1) ? Token::number : Token::error;
        }
        return Token::error;
    }
  }

  bool literal(std::string_view rest) {
    if (static_cast<std::size_t>(end_ - p_) < rest.size() ||
        std::string_view(p_, rest.size()) != rest) {
      return false;
    }
    p_ += rest.size();
    return true;
  }

  bool scan_string() {
    string_.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && plain_in_text[static_cast<unsigned char>(*p_)]) {
        ++p_;
      }
      if (!unkept_) {
        string_.append(run, p_);
      }
      if (p_ == end_) {
        return false;
      }
      const auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') {
        return true;
      }
      if (c == '\\') {
        if (!escape()) {
          return false;
        }
      } else if (c < 0x20 || !utf8_sequence(c)) {
        return false;
      }
    }
  }

  // The bytes after a lead byte of UTF-8, which must form a well-formed sequence with it: no
  // overlong forms, no surrogates, nothing past U+10FFFF.
  bool utf8_sequence(unsigned char lead) {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 2;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 3;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end_ - p_) < length) {
      return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
      const auto c = static_cast<unsigned char>(p_[i]);
      if (c < (i == 0 ? low : 0x80) || c > (i == 0 ? high : 0xBF)) {
        return false;
      }
    }
    string_ += static_cast<char>(lead);
    string_.append(p_, length);
    p_ += length;
    return true;
  }

  // The four hex digits after "\u", or -1.
  int code_unit() {
    if (end_ - p_ < 4) {
      return -1;
    }
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  bool escape() {
    if (p_ == end_) {
      return false;
    }
    switch (*p_++) {
      case '"':
        string_ += '"';
        return true;
      case '\\':
        string_ += '\\';
        return true;
      case '/':
        string_ += '/';
        return true;
      case 'b':
        string_ += '\b';
        return true;
      case 'f':
        string_ += '\f';
        return true;
      case 'n':
        string_ += '\n';
        return true;
      case 'r':
        string_ += '\r';
        return true;
      case 't':
        string_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    const int first = code_unit();
    if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) {
      return false;
    }
    std::uint32_t point = static_cast<std::uint32_t>(first);
    if (first >= 0xD800 && first <= 0xDBFF) {
      // A high surrogate takes the low one of its pair from the next escape.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        return false;
      }
      p_ += 2;
      const int second = code_unit();
      if (second < 0xDC00 || second > 0xDFFF) {
        return false;
      }
      point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
    }
    if (point < 0x80) {
      string_ += static_cast<char>(point);
    } else if (point < 0x800) {
      string_ += static_cast<char>(0xC0 | (point >> 6));
      string_ += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      string_ += static_cast<char>(0xE0 | (point >> 12));
      string_ += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      string_ += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      string_ += static_cast<char>(0xF0 | (point >> 18));
      string_ += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      string_ += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      string_ += static_cast<char>(0x80 | (point & 0x3F));
    }
    return true;
  }

  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) {
      return false;
    }
    while (p_ != end_ && is_digit(*p_)) {
      ++p_;
    }
    return true;
  }

  // A number from `start`, its first character: an integer as the library holds it (unsigned
  // unless negative), one beyond 64 bits as its digits, another number as a double, or as its
  // text beyond a double's range.
  bool scan_number(const char* start) {
    p_ = start;
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
    }
    if (p_ != end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (!digits()) {
        return false;
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
        ++p_;
      }
      if (!digits()) {
        return false;
      }
    }
    if (unkept_) {
      return true;  // the value is not kept, and any number in JSON's form has one
    }
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (integer) {
      if (negative) {
        std::int64_t value = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{}) {
          number_ = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{}) {
          number_ = value;
          return true;
        }
      }
      number_ = make_big_integer(text);
      return true;
    }
    double value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{}) {
      number_ = value;
      return true;
    }
    // Beyond a double's range either way: the library's lexer takes what strtod makes of the
    // text, with the locale's decimal point, as it writes it into the number's text.
    std::string local(text);
    const lconv* locale = std::localeconv();
    const char point =
        locale == nullptr || locale->decimal_point == nullptr ? '.' : *locale->decimal_point;
    for (char& c : local) {
      if (c == '.') {
        c = point;
      }
    }
    value = std::strtod(local.c_str(), nullptr);
    if (std::isfinite(value)) {
      number_ = value;
    } else {
      number_ = make_big_float(local);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::size_t max_depth_;
  std::string_view unkept_member_;
  bool unkept_ = false;          // the values read now are the unkept member's
  std::size_t unkept_open_ = 0;  // the containers open in the unkept member's value
  bool too_deep_ = false;
  ordered_json root_;
  std::vector<Open> open_;
  ordered_json* member_ = nullptr;  // the member whose value the object takes next
  std::vector<std::size_t> last_sizes_;
  std::string string_;
  ordered_json number_;
};

}  // namespace

JsonRead read_json(std::string_view text, std::size_t max_depth, std::string_view unkept_member) {
  return Reader(text, max_depth, unkept_member).read();
}

}  // namespace kavlo::detail
