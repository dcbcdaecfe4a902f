#include <gtest/gtest.h>

#include <kavlo/big_integer.hpp>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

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

// The same value, member for member in the same order, each of the same type (1, 1u and 1.0 are
// equal as JSON values, not here), but for an integer beyond 64 bits, which the reader keeps
// whole and the library rounds to a double.
bool same_value(const ordered_json& a, const ordered_json& b) {
  if (const auto digits = kavlo::big_integer_digits(a)) {
    return b.is_number_float() && std::strtod(digits->c_str(), nullptr) == b.get<double>();
  }
  if (a.is_discarded() || b.is_discarded()) {
    return a.is_discarded() && b.is_discarded();  // never equal as values
  }
  if (a.type() != b.type() || a.size() != b.size()) {
    return false;
  }
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_value(*x, *y)) {
        return false;
      }
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

// Whether the library's parser refuses `text` for a number beyond a double's range alone, which
// the reader keeps.
bool refused_for_overflow(const std::string& text) {
  try {
    const ordered_json parsed = ordered_json::parse(text);
    static_cast<void>(parsed);
  } catch (const ordered_json::exception& error) {
    return std::string(error.what()).find("number overflow") != std::string::npos;
  }
  return false;
}

// The reader against the library's parser, on a text and on every text one byte away from it:
// each byte changed to each of the bytes that matter to a reader of JSON, taken out, or the text
// cut there. Both take the same texts and build the same values from them.
TEST(JsonReader, TakesWhatTheJsonLibraryTakesOneByteAwayFromAStatusDocument) {
  const std::string document =
      "\xef\xbb\xbf {\"Agent\": {\"DeviceName\": \"R\\u00e9ck \\ud83d\\ude00 \\\"4\\\"\\n\\/\",\n"
      "\"Name\": \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\", \"NumOutputs\": 2, \"Up\": true,"
      " \"Off\": false, \"N\": null},\t\"Outputs\": [{\"ID\": 1, \"State\": -0, \"Load\": 60.0,"
      " \"Energy\": 1.5e-3, \"Max\": 18446744073709551615, \"Min\": -9223372036854775808},\r"
      " {\"ID\": 2, \"ID\": 3, \"E\": [], \"O\": {}, \"F\": 2E+2}]}";
  const std::string bytes = std::string(
                                "\"\\{}[],:-+.0129eEu tfn/\x01\x1f\x7f\x80\xbf\xc2\xdf\xe0\xed"
                                "\xef\xf0\xf4\xf5\xff") +
                            '\0';
  std::vector<std::string> texts = {document};
  for (std::size_t i = 0; i < document.size(); ++i) {
    for (const char byte : bytes) {
      if (document[i] != byte) {
        texts.push_back(document.substr(0, i) + byte + document.substr(i + 1));
      }
    }
    texts.push_back(document.substr(0, i) + document.substr(i + 1));
    texts.push_back(document.substr(0, i));
  }
  std::size_t taken = 0;
  for (const std::string& text : texts) {
    const auto read = read_json(text, 64);
    const bool json = ordered_json::accept(text);
    taken += json ? 1 : 0;
    if (json) {
      ASSERT_EQ(read.outcome, JsonReading::value) << text;
      ASSERT_TRUE(same_value(read.value, ordered_json::parse(text))) << text;
    } else if (read.outcome == JsonReading::value) {
      ASSERT_TRUE(refused_for_overflow(text)) << text;
    } else {
      ASSERT_EQ(read.outcome, JsonReading::not_json) << text;
    }
    // With the outputs unkept: the same outcome, and the same value but for a null "Outputs".
    const auto identity = read_json(text, 64, "Outputs");
    ASSERT_EQ(identity.outcome, read.outcome) << text;
    ordered_json expected = read.value;
    if (expected.is_object() && expected.contains("Outputs")) {
      expected["Outputs"] = nullptr;
    }
    ASSERT_TRUE(same_value(identity.value, expected)) << text;
  }
  // Both kinds came up many times.
  EXPECT_GT(taken, 1000U);
  EXPECT_GT(texts.size() - taken, 1000U);
}

// Texts at the edges of what JSON allows, and texts around a NUL byte, which ends the library's
// reading as the end of the text does.
TEST(JsonReader, TakesWhatTheJsonLibraryTakesAtTheEdges) {
  using namespace std::string_literals;
  const std::string texts[] = {"1\0x"s,
                               "[1]\0]"s,
                               "[1\0]"s,
                               "\"a\0\""s,
                               "\0"s,
                               " \0 1"s,
                               "\"\\u0000\""s,
                               R"("\ud800")",
                               R"("\udc00")",
                               R"("\ud800\u0041")",
                               R"("\ud800\udbff")",
                               R"("\udbff\udfff")",
                               R"("\uD83D\uDE00")",
                               R"("\u12")",
                               R"("\u12G4")",
                               R"("\x")",
                               R"("\)",
                               "\"\x7f\"",
                               "\"\xc2\x80\"",
                               "\"\xc1\xbf\"",
                               "\"\xe0\x9f\xbf\"",
                               "\"\xe0\xa0\x80\"",
                               "\"\xed\xa0\x80\"",
                               "\"\xed\x9f\xbf\"",
                               "\"\xf0\x8f\xbf\xbf\"",
                               "\"\xf0\x90\x80\x80\"",
                               "\"\xf4\x8f\xbf\xbf\"",
                               "\"\xf4\x90\x80\x80\"",
                               "\"\xe2\x82\"",
                               "\"\xe2\x82",
                               "\"\x1f\"",
                               "\"\t\"",
                               "-",
                               "-0",
                               "-01",
                               "0.",
                               ".5",
                               "1e",
                               "1e+",
                               "1E-0",
                               "00",
                               "1.5e308",
                               "2e-308",
                               "4.9e-324",
                               "1e-400",
                               "-1e-400",
                               "9223372036854775807",
                               "9223372036854775808",
                               "18446744073709551615",
                               "0.1000000000000000055511151231257827",
                               "123456789012345678901234567890.5",
                               "true",
                               "truex",
                               "nul",
                               "[true,false,null]",
                               "{\"a\":1,}",
                               "{\"a\"}",
                               "[,1]",
                               "\xef\xbb",
                               "\xef\xbb\xbf\xef\xbb\xbf"
                               "1",
                               " \xef\xbb\xbf"
                               "1",
                               "\f1",
                               "\v1",
                               "/* */1",
                               "1 // x"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto read = read_json(text, 64);
    const bool json = ordered_json::accept(text);
    EXPECT_EQ(read.outcome, json ? JsonReading::value : JsonReading::not_json);
    if (json) {
      EXPECT_TRUE(same_value(read.value, ordered_json::parse(text)));
    }
  }
}

// An unkept member is read to its end with the same limit on depth, whatever it holds, and only
// as a member of the top object.
TEST(JsonReader, AnUnkeptMemberIsReadButNotKept) {
  const ReadCase cases[] = {
      {R"({"Outputs": [[1, {"a": []}]], "Agent": {"N": 2}})", 5, JsonReading::value},
      {R"({"Outputs": [[1, {"a": [{}]}]], "Agent": {"N": 2}})", 5, JsonReading::too_deep},
      {R"({"Outputs": [[1, {"a" []}]], "Agent": {"N": 2}})", 4, JsonReading::not_json},
      {R"({"Outputs": 5, "Outputs": [1], "Agent": {"N": 2}})", 4, JsonReading::value},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_json(c.text, c.max_depth, "Outputs");
    EXPECT_EQ(read.outcome, c.outcome);
    if (c.outcome == JsonReading::value) {
      EXPECT_EQ(read.value.dump(), R"({"Outputs":null,"Agent":{"N":2}})");
    }
  }
  const auto inner = read_json(R"({"Agent": {"Outputs": [1]}, "Outputs": []})", 4, "Outputs");
  EXPECT_EQ(inner.value.dump(), R"({"Agent":{"Outputs":[1]},"Outputs":null})");
  const auto array = read_json(R"([{"Outputs": [1]}])", 4, "Outputs");
  EXPECT_EQ(array.value.dump(), R"([{"Outputs":[1]}])");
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
