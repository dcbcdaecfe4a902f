/*
 * Tests for kavlo::json_text, which writes an ordered_json as compact text. Big integers and big
 * floats made by make_big_integer and make_big_float come out as the text they were made from, not
 * as the binary object dump() would write. Every other value must match dump() with invalid UTF-8
 * replaced rather than thrown on. Doubles alone pass through an optional formatter, and a value
 * nested 100000 levels deep must still be written in full.
 */
#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kavlo::json_text;
using nlohmann::ordered_json;

// Each case puts a big value somewhere different, alone or inside an array or object, and expects
// the text it was made from back unchanged.
TEST(JsonText, WritesBigNumbersAsSent) {
  // The closing EXPECT_NE shows this value is held as a binary value of subtype 107, which is why
  // json_text cannot simply defer to dump().
  const ordered_json big_integer = kavlo::make_big_integer("-123456789012345678901234567890");
  const ordered_json big_float = kavlo::make_big_float("2.5E+400");
  const auto json = [](const char* text) { return ordered_json::parse(text); };
  const struct {
    const char* name;
    ordered_json value;
    std::string text;
  } cases[] = {
      {"big integer alone", big_integer, "-123456789012345678901234567890"},
      {"big float alone", big_float, "2.5E+400"},
      {"in an array", ordered_json::array({1, big_integer, big_float}),
       "[1,-123456789012345678901234567890,2.5E+400]"},
      {"in an object", ordered_json::object({{"Energy", big_integer}, {"Max", big_float}}),
       R"({"Energy":-123456789012345678901234567890,"Max":2.5E+400})"},
      {"other values as dump() writes them", json(R"({"b": [true, null, "t\u00e9\n"], "a": 0.25})"),
       R"({"b":[true,null,"t)"
       "\xc3\xa9"
       R"(\n"],"a":0.25})"},
      {"18446744073709551615", json("18446744073709551615"), "18446744073709551615"},
      {"other binary", ordered_json::binary({1, 2}, 7), R"({"bytes":[1,2],"subtype":7})"},
      {"empty containers", json(R"([{}, []])"), "[{},[]]"},
  };
  // The largest uint64 parses as an ordinary unsigned integer rather than a big integer, and a
  // binary value of another subtype is written as dump() writes it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text(c.value), c.text);
  }
  // What dump() would have written for the integer.
  EXPECT_NE(big_integer.dump().find(R"("subtype":107)"), std::string::npos);
}

// Texts, integers and literals as dump() writes them, whether a text is written as it is or needs
// escapes, U+FFFD for bytes that are not UTF-8, in values and in names.
TEST(JsonText, WritesTextsIntegersAndLiteralsAsDumpDoes) {
  // Index 6 mixes bytes that are not UTF-8 with valid text; the last entry is built with an
  // explicit length so the embedded NUL stays part of the string.
  const std::string texts[] = {"",
                               "Output 1",
                               "~ \x7f",
                               "quote \" and \\ backslash",
                               "\b\f\n\r\t \x01 \x1f",
                               "caf\xc3\xa9 \xf0\x9f\x98\x80",
                               "bad \xff \xc3 \xed\xa0\x80 end",
                               std::string("nul \0 inside", 13)};
  ordered_json object = ordered_json::object();
  ordered_json array = ordered_json::array();
  for (const std::string& text : texts) {
    // Each text is used both as a member name and as a value, so escaping and replacement are
    // checked in names too.
    object[text] = text;
    array.push_back(text);
  }
  const ordered_json scalars =
      ordered_json::array({0, -1, std::int64_t{-9223372036854775807 - 1},
                           std::uint64_t{18446744073709551615U}, true, false, nullptr});
  for (const ordered_json& value : {object, array, scalars, ordered_json(texts[6]),
                                    ordered_json(-42), ordered_json(true), ordered_json()}) {
    // ensure_ascii is true only in the trace, so a failing value prints as plain ASCII; the
    // expectation writes non-ASCII bytes as they are.
    SCOPED_TRACE(value.dump(-1, ' ', true, ordered_json::error_handler_t::replace));
    EXPECT_EQ(json_text(value), value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }
}

TEST(JsonText, WritesFloatsWithTheGivenFormatter) {
  const ordered_json value = ordered_json::parse(R"({"a": [1.5, 2], "b": 1e16})");
  EXPECT_EQ(json_text(value), R"({"a":[1.5,2],"b":1e+16})");
  // Appended, not "<" + text: GCC 12 warns of an overlap that can't happen (-Wrestrict) there.
  const auto bracketed = [](double number) {
    std::string text(1, '<');
    text.append(std::to_string(number)).push_back('>');
    return text;
  };
  // The formatter sees only doubles: the integer 2 is untouched, while 1.5 becomes <1.500000>
  // through std::to_string's six decimals.
  EXPECT_EQ(json_text(value, bracketed), R"({"a":[<1.500000>,2],"b":<10000000000000000.000000>})");
  // Big floats are not doubles: they keep their text.
  EXPECT_EQ(json_text(kavlo::make_big_float("1e400"), bracketed), "1e400");
}

TEST(JsonText, ReplacesInvalidUtf8InsteadOfFailing) {
  const ordered_json value = ordered_json::object({{"n\xff", "a\xfe"}});
  // Both the name and the value keep their valid part, and each bad byte becomes one replacement
  // character.
  EXPECT_EQ(json_text(value), "{\"n\xef\xbf\xbd\":\"a\xef\xbf\xbd\"}");
}

TEST(JsonText, DeeplyNestedValuesDoNotOverflowTheStack) {
  ordered_json value = ordered_json::array();
  ordered_json* innermost = &value;
  constexpr int depth = 100000;
  // Each step appends an object whose "k" member is an empty array and descends into that array,
  // so depth - 1 steps give depth levels of arrays.
  for (int i = 1; i < depth; ++i) {
    innermost->push_back(ordered_json::object({{"k", ordered_json::array()}}));
    innermost = &innermost->back()["k"];
  }
  // The expected text is one opening bracket plus depth - 1 object-and-array openings, closed in
  // reverse order.
  std::string expected = "[";
  for (int i = 1; i < depth; ++i) {
    expected += R"({"k":[)";
  }
  for (int i = 1; i < depth; ++i) {
    expected += "]}";
  }
  expected += ']';
  EXPECT_EQ(json_text(value), expected);
}

}  // namespace
