/*
 * Checks number_text and value_text against exact expected strings. number_text must print doubles
 * with the fewest digits that read back as the same value, switching between fixed and exponent
 * notation. value_text must print every kind of JSON value compactly, including the values that
 * make_big_integer and make_big_float build. The last test nests arrays 100000 deep and requires
 * value_text to print the whole structure.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "tool/value_text.hpp"

namespace {

using kavlo::cli::number_text;
using kavlo::cli::value_text;
using nlohmann::ordered_json;

TEST(NumberText, FewestDigitsInTheRightNotation) {
  struct Case {
    double value;
    const char* text;
  };
  // These cases pin the notation switch: 0.0001 and 9999999999999998.0 stay fixed, while 0.00009
  // and 1e16 use an exponent. A whole number in fixed form keeps a ".0".
  const Case cases[] = {
      {230.0, "230.0"},
      {230.4, "230.4"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00009, "9e-05"},
      {0.00000015, "1.5e-07"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e300, "1.5e+300"},
      {-1e-300, "-1e-300"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // Read literally, the rule would print zero as 0e+00; 0.0 is what a reader expects.
      {0.0, "0.0"},
      {-0.0, "-0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_text(c.value), c.text);
  }
}

TEST(NumberText, ReadsBackAsTheSameNumber) {
  // The round trip is checked on repeating fractions, large and tiny exponents and 1e15 + 0.5,
  // whose shortest text needs a fraction digit.
  const double values[] = {1.0 / 3,    2.0 / 3 * 1e20, 6.02214076e23, 1e-5 / 7,
                           98765.4321, 4.35,           1e15 + 0.5};
  for (double value : values) {
    const std::string text = number_text(value);
    // Exact equality is required, not closeness: the text must parse back to the same double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

TEST(ValueText, EveryKindOfJsonValue) {
  // Values as the device reader builds them: integers beyond 64 bits keep their digits, other
  // numbers beyond a double their text.
  const auto json = [](const char* text) { return ordered_json::parse(text); };
  // The big values keep the text they were made from, so "1e400" and "-2.5E+400" print unchanged,
  // unlike the parsed 2.3e2, which prints from its double as 230.0.
  const ordered_json big_integer = kavlo::make_big_integer("123456789012345678901234567890");
  const ordered_json big_float = kavlo::make_big_float("-2.5E+400");
  struct Case {
    ordered_json value;
    const char* text;
  };
  const Case cases[] = {
      {json("230"), "230"},
      {json("-7"), "-7"},
      {json("18446744073709551615"), "18446744073709551615"},
      {big_integer, "123456789012345678901234567890"},
      {json("230.0"), "230.0"},
      {json("2.3e2"), "230.0"},
      {json("0.0"), "0.0"},
      {json("-0.0"), "-0.0"},
      {big_float, "-2.5E+400"},
      {kavlo::make_big_float("1e400"), "1e400"},
      {json("\"Rack 4 \\u00e9\""), "Rack 4 \xc3\xa9"},
      {json("null"), ""},
      {json("true"), "true"},
      {json("false"), "false"},
      {json("[1, 2.0, \"a\", null]"), "[1,2.0,\"a\",null]"},
      {json(R"({"a": {"b": [true]}, "c": 1e16})"), R"({"a":{"b":[true]},"c":1e+16})"},
      {ordered_json::array({big_integer, ordered_json::object({{"f", big_float}})}),
       R"([123456789012345678901234567890,{"f":-2.5E+400}])"},
      {json("[]"), "[]"},
      {json("{}"), "{}"},
  };
  for (const Case& c : cases) {
    // Streaming the expected text names the failing case.
    EXPECT_EQ(value_text(c.value), c.text) << c.text;
  }
  // A default JsonField prints as the empty text, like null.
  EXPECT_EQ(value_text(kavlo::JsonField{}), "");
}

TEST(ValueText, DeeplyNestedArraysDoNotOverflowTheStack) {
  ordered_json value = ordered_json::array();
  // The pointer stays valid because each array it points at only ever receives one element, so its
  // single child is never moved by a later push_back.
  ordered_json* innermost = &value;
  // The outermost array counts toward the depth, so the loop adds depth - 1 arrays and the text
  // has depth brackets on each side.
  constexpr int depth = 100000;
  for (int i = 1; i < depth; ++i) {
    innermost->push_back(ordered_json::array());
    innermost = &innermost->back();
  }
  const std::string text = value_text(value);
  EXPECT_EQ(text, std::string(depth, '[') + std::string(depth, ']'));
}

}  // namespace
