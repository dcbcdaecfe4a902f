#include "json_reader.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "kavlo/big_integer.hpp"

namespace kavlo::detail {

using nlohmann::ordered_json;

namespace {

// Builds the document like the JSON library's own reader, but keeps numbers that the library can't
// hold exactly: an integer too large for 64 bits keeps its digits (the library would turn it into
// a floating-point number and lose digits), another number beyond a double's range its text.
// It also stops at the first array or object nested deeper than its limit.
class ExactNumberReader : public nlohmann::detail::json_sax_dom_parser<ordered_json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<ordered_json>;
  ExactNumberReader(ordered_json& result, std::size_t max_depth)
      : Base(result, /*allow_exceptions=*/false), max_depth_(max_depth) {}

  bool number_float(double value, const std::string& text) {
    if (text.find_first_of(".eE") == std::string::npos) {
      auto big = make_big_integer(text);
      return Base::binary(big.get_binary());
    }
    if (!std::isfinite(value)) {
      auto big = make_big_float(text);
      return Base::binary(big.get_binary());
    }
    return Base::number_float(value, text);
  }

  bool start_object(std::size_t elements) { return enter() && Base::start_object(elements); }
  bool start_array(std::size_t elements) { return enter() && Base::start_array(elements); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }

 private:
  bool enter() {
    too_deep_ = ++depth_ > max_depth_;
    return !too_deep_;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// Hands the values of `text` to `reader` as the JSON library's own parser does, with that
// library's lexer, so that the same texts are JSON and read the same. That parser refuses a
// number beyond a double's range ("number overflow") before its reader sees it, although it is
// JSON; here the reader gets it with the number's text. False when `text` is not JSON or the
// reader stops.
bool read_values(std::string_view text, ExactNumberReader& reader) {
  using Input = nlohmann::detail::iterator_input_adapter<const char*>;
  using Lexer = nlohmann::detail::lexer<ordered_json, Input>;
  using Token = Lexer::token_type;
  constexpr auto unknown_size = static_cast<std::size_t>(-1);
  Lexer lexer(Input(text.data(), text.data() + text.size()));
  // One entry per open array (true) or object (false), the innermost last.
  std::vector<bool> open_arrays;
  Token token = lexer.scan();
  for (;;) {
    // `token` begins a value.
    switch (token) {
      case Token::begin_object:
        if (!reader.start_object(unknown_size)) {
          return false;
        }
        token = lexer.scan();
        if (token == Token::end_object) {
          if (!reader.end_object()) {
            return false;
          }
          break;
        }
        if (token != Token::value_string || !reader.key(lexer.get_string()) ||
            lexer.scan() != Token::name_separator) {
          return false;
        }
        open_arrays.push_back(false);
        token = lexer.scan();
        continue;
      case Token::begin_array:
        if (!reader.start_array(unknown_size)) {
          return false;
        }
        token = lexer.scan();
        if (token == Token::end_array) {
          if (!reader.end_array()) {
            return false;
          }
          break;
        }
        open_arrays.push_back(true);
        continue;
      case Token::value_string:
        if (!reader.string(lexer.get_string())) {
          return false;
        }
        break;
      case Token::value_unsigned:
        if (!reader.number_unsigned(lexer.get_number_unsigned())) {
          return false;
        }
        break;
      case Token::value_integer:
        if (!reader.number_integer(lexer.get_number_integer())) {
          return false;
        }
        break;
      case Token::value_float:
        if (!reader.number_float(lexer.get_number_float(), lexer.get_string())) {
          return false;
        }
        break;
      case Token::literal_true:
      case Token::literal_false:
        if (!reader.boolean(token == Token::literal_true)) {
          return false;
        }
        break;
      case Token::literal_null:
        if (!reader.null()) {
          return false;
        }
        break;
      default:
        return false;
    }
    // A value has ended: close the containers that end with it, then go on to the next element
    // or member, or to the end of the text.
    for (;;) {
      token = lexer.scan();
      if (open_arrays.empty()) {
        return token == Token::end_of_input;
      }
      if (token == Token::value_separator) {
        break;
      }
      const bool array = open_arrays.back();
      if (token != (array ? Token::end_array : Token::end_object) ||
          !(array ? reader.end_array() : reader.end_object())) {
        return false;
      }
      open_arrays.pop_back();
    }
    token = lexer.scan();
    if (!open_arrays.back()) {
      if (token != Token::value_string || !reader.key(lexer.get_string()) ||
          lexer.scan() != Token::name_separator) {
        return false;
      }
      token = lexer.scan();
    }
  }
}

}  // namespace

JsonRead read_json(std::string_view text, std::size_t max_depth) {
  JsonRead read{.outcome = JsonReading::value, .value = ordered_json()};
  ExactNumberReader reader(read.value, max_depth);
  const bool parsed = read_values(text, reader);
  if (reader.too_deep()) {
    read.outcome = JsonReading::too_deep;
  } else if (!parsed || reader.is_errored()) {
    read.outcome = JsonReading::not_json;
  }
  if (read.outcome != JsonReading::value) {
    read.value = ordered_json(ordered_json::value_t::discarded);
  }
  return read;
}

}  // namespace kavlo::detail
