#include <gtest/gtest.h>

#include <kavlo/big_integer.hpp>

#include <cstddef>
#include <string>

#include "json_reader.hpp"

namespace {

using kavlo::detail::JsonReading;
using kavlo::detail::read_json;
using nlohmann::ordered_json;

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct ReadCase {
  std::string text;
  std::size_t max_depth;
  JsonReading outcome;
};

// The outcome of each text, at a limit small enough to reach: a limit counts the arrays and
// objects open at once, and a text that goes deeper is too deep wherever it fails after that.
TEST(JsonReader, TellsValuesFromNonJsonAndFromTooDeepTexts) {
  const ReadCase cases[] = {
      {"1", 0, JsonReading::value},
      {"[]", 0, JsonReading::too_deep},
      {"{}", 0, JsonReading::too_deep},
      {nested(3), 3, JsonReading::value},
      {nested(4), 3, JsonReading::too_deep},
      {R"({"a": [{"b": 1}, []]})", 3, JsonReading::value},
      {R"({"a": [{"b": {}}]})", 3, JsonReading::too_deep},
      {R"([[], [], [], []])", 2, JsonReading::value},
      {"[[[[ not JSON", 3, JsonReading::too_deep},
      {"[[[", 3, JsonReading::not_json},
      {"x[[[[", 3, JsonReading::not_json},
      {"[[1]] [", 3, JsonReading::not_json},
      {"", 3, JsonReading::not_json},
      {"[1, 2,]", 3, JsonReading::not_json},
      {R"({"a" 1})", 3, JsonReading::not_json},
      {"{1: 2}", 3, JsonReading::not_json},
      {"[}", 3, JsonReading::not_json},
      {"tru", 3, JsonReading::not_json},
      {"1e400 1", 3, JsonReading::not_json},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text + " at most " + std::to_string(c.max_depth) + " deep");
    const auto read = read_json(c.text, c.max_depth);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.value.is_discarded(), c.outcome != JsonReading::value);
  }
}

// What the JSON library's own parser builds, in the same member order, with the same texts
// accepted and refused.
TEST(JsonReader, ReadsWhatTheJsonLibraryReads) {
  for (const char* text :
       {R"({"b": 1, "a": [true, false, null, "x\u00e9"], "c": {"d": -2.5e-3}})", "\xef\xbb\xbf[1]",
        " \t\r\n{ } ", R"({"a": 1, "a": 2})", "-0", "18446744073709551615", "-9223372036854775808",
        "1e-400", "\"\"", "[1,", "01", "1.e4", "\"a", "\xef\xbb\xbf"}) {
    SCOPED_TRACE(text);
    const auto read = read_json(text, 8);
    const bool json = ordered_json::accept(text);
    EXPECT_EQ(read.outcome, json ? JsonReading::value : JsonReading::not_json);
    if (json) {
      EXPECT_EQ(read.value.dump(), ordered_json::parse(text).dump());
    }
  }
}

// Numbers that the library's values can't hold: an integer beyond 64 bits keeps its digits,
// another number beyond a double's range its text, inside containers as at the top.
TEST(JsonReader, KeepsNumbersBeyondTheLibrarysRange) {
  const std::string digits = "123456789012345678901234567890";
  struct NumberCase {
    std::string text;
    ordered_json expected;
  };
  const NumberCase cases[] = {
      {digits, kavlo::make_big_integer(digits)},
      {"-" + digits, kavlo::make_big_integer("-" + digits)},
      {"1e400", kavlo::make_big_float("1e400")},
      {"-1.5E+400", kavlo::make_big_float("-1.5E+400")},
      {digits + "e300", kavlo::make_big_float(digits + "e300")},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto top = read_json(c.text, 8);
    ASSERT_EQ(top.outcome, JsonReading::value);
    EXPECT_EQ(top.value, c.expected);
    const auto inside = read_json(R"({"n": [)" + c.text + "]}", 8);
    ASSERT_EQ(inside.outcome, JsonReading::value);
    EXPECT_EQ(inside.value["n"][0], c.expected);
  }
}

}  // namespace
