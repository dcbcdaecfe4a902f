/*
 * Tests for the status-document protocol. parse_response maps an HTTP status and body to a JSON
 * document or to a CommunicationError or AuthError. The decode functions read outputs, the Agent
 * members and everything but Outputs from a status document, throwing DocumentError or
 * InvalidAction on the wrong shape. encode_control writes an ActionMap as a control body.
 * parse_json, the reader underneath, keeps numbers too large for 64 bits or a double as text and
 * refuses nesting past max_document_depth.
 */
#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "protocol.hpp"
#include "support/case_names.hpp"
#include "support/expect_throw.hpp"

namespace {

using kavlo::ACTION;
using kavlo::ActionMap;
using nlohmann::ordered_json;
namespace detail = kavlo::detail;

// Which outcome a reply case expects: the parsed document, or an exception of the communication or
// auth family.
enum class Kind { none, communication, auth };

struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  Kind kind;
  // Expected exception message; left empty and unused when kind is none.
  const char* message;
};

class ReplyCheck : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCheck, GivesTheDocumentOrTheFamilyError) {
  const ReplyCase& c = GetParam();
  switch (c.kind) {
    case Kind::none:
      // A reply that passes must equal exactly what the JSON library's own parser builds from the
      // body.
      EXPECT_EQ(detail::parse_response(c.status, c.body), ordered_json::parse(c.body));
      break;
    case Kind::communication:
      KAVLO_EXPECT_THROW_MSG((void)detail::parse_response(c.status, c.body),
                             kavlo::CommunicationError, c.message);
      break;
    case Kind::auth:
      KAVLO_EXPECT_THROW_MSG((void)detail::parse_response(c.status, c.body), kavlo::AuthError,
                             c.message);
      break;
  }
}

// By the cases below, a body that is not JSON gives this message whatever the status, even 401 and
// 500.
constexpr const char* not_json = "Response does not contain valid json";
constexpr const char* failed = "Communication with device failed";

// The cases fail statuses from 400 to 599, while 200, 302 and 600 pass the body through. With a
// JSON body, 401 and 403 raise AuthError, 400 gets its own message, and 404, 500 and 599 share the
// generic failure. Trailing text and invalid UTF-8 inside a string both count as not JSON.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ReplyCheck,
    testing::Values(
        ReplyCase{"ok_object", 200, R"({"Agent": {}})", Kind::none, ""},
        ReplyCase{"ok_true", 200, "true", Kind::none, ""},
        ReplyCase{"ok_null", 200, "null", Kind::none, ""},
        ReplyCase{"ok_array", 200, "[1, 2]", Kind::none, ""},
        ReplyCase{"redirect_with_json", 302, "{}", Kind::none, ""},
        ReplyCase{"ok_empty", 200, "", Kind::communication, not_json},
        ReplyCase{"ok_html", 200, "<html>ok</html>", Kind::communication, not_json},
        ReplyCase{"ok_trailing_text", 200, "{\"a\": 1} trailing", Kind::communication, not_json},
        ReplyCase{"ok_invalid_utf8", 200, "\"\xff\"", Kind::communication, not_json},
        ReplyCase{"unauthorized_html", 401, "<html>Unauthorized</html>", Kind::communication,
                  not_json},
        ReplyCase{"server_error_empty", 500, "", Kind::communication, not_json},
        ReplyCase{"bad_request", 400, "{}", Kind::communication, "Control command syntax error"},
        ReplyCase{"unauthorized_json", 401, R"({"Error": "auth"})", Kind::auth,
                  "Invalid Username or Password"},
        ReplyCase{"forbidden", 403, "{}", Kind::auth, "Insufficient permissions to write"},
        ReplyCase{"not_found", 404, "{}", Kind::communication, failed},
        ReplyCase{"server_error_json", 500, "{}", Kind::communication, failed},
        ReplyCase{"status_599", 599, "{}", Kind::communication, failed},
        ReplyCase{"status_600", 600, "{}", Kind::none, ""}),
    kavlo::test::NameBy<&ReplyCase::name>{});

// The "Extra" member and the top-level "Trailer" show that unknown members are dropped from
// records but kept by decode_info. Output 2 has a null Name, no Current, Action 0.0 and an integer
// PowerFactor.
const char* const status_document = R"({
  "Agent": {"Model": "KV-8", "DeviceName": "Rack 4", "SerialNumber": "KV-0042", "NumOutputs": 2},
  "GlobalMeasure": {"Voltage": 230.4},
  "Outputs": [
    {"ID": 1, "Name": "server", "State": 1, "Action": 1, "Delay": 5, "Current": 0.52,
     "PowerFactor": 0.97, "Load": 116.2, "Energy": 1234.5, "Extra": "ignored"},
    {"ID": 2, "Name": null, "State": 0, "Action": 0.0, "Delay": 5, "PowerFactor": 1, "Load": 0,
     "Energy": 3}
  ],
  "Trailer": [1]
})";

TEST(DecodeOutputs, BuildsOneRecordPerElementAsSent) {
  const auto records = detail::decode_outputs(ordered_json::parse(status_document));
  ASSERT_EQ(records.size(), 2u);
  // Action 1 decodes to ACTION::ON, and the unknown "Extra" member has no place in the record.
  EXPECT_EQ(records[0], (kavlo::OUTPUT{.ID = 1,
                                       .Name = "server",
                                       .State = 1,
                                       .Action = ACTION::ON,
                                       .Delay = 5,
                                       .Current = 0.52,
                                       .PowerFactor = 0.97,
                                       .Load = 116.2,
                                       .Energy = 1234.5}));
  // null and a missing member are both absent; 0.0 is the code OFF.
  EXPECT_EQ(records[1].Name, std::nullopt);
  EXPECT_EQ(records[1].Current, std::nullopt);
  EXPECT_EQ(records[1].Action, ACTION::OFF);
  // The PowerFactor sent as 1 keeps its integer type; it is not converted to a double.
  EXPECT_TRUE(records[1].PowerFactor->is_number_integer());
}

TEST(DecodeOutputs, EmptyOutputsGiveNoRecords) {
  EXPECT_TRUE(detail::decode_outputs(ordered_json::parse(R"({"Outputs": []})")).empty());
}

// The first element is valid, yet Action 9 in the second makes the whole call throw instead of
// returning a partial list.
TEST(DecodeOutputs, ABadActionFailsTheWholeDocumentOutsideTheFamily) {
  const auto document = ordered_json::parse(R"({"Outputs": [{"ID": 1, "Action": 1},
                                                            {"ID": 2, "Action": 9}]})");
  KAVLO_EXPECT_THROW_MSG((void)detail::decode_outputs(document), kavlo::InvalidAction,
                         "9 is not a valid ACTION");
  // A missing Action is reported as "None", the same as an explicit null.
  KAVLO_EXPECT_THROW_MSG(
      (void)detail::decode_outputs(ordered_json::parse(R"({"Outputs": [{"ID": 1}]})")),
      kavlo::InvalidAction, "None is not a valid ACTION");
  // This element also lacks an ID, but the failure concerns the Action.
  KAVLO_EXPECT_THROW_MSG(
      (void)detail::decode_outputs(ordered_json::parse(R"({"Outputs": [{"Action": null}]})")),
      kavlo::InvalidAction, "None is not a valid ACTION");
}

TEST(DecodeOutputs, DocumentsOfTheWrongShapeNameWhatIsWrong) {
  struct Case {
    const char* document;
    const char* message;
  };
  // Element positions count from 0: the bare 7 is element 1.
  const Case cases[] = {
      {"[]", "Status document is not a JSON object"},
      {"true", "Status document is not a JSON object"},
      {R"({"Agent": {}})", "Status document lacks the member \"Outputs\""},
      {R"({"Outputs": {}})", "Status document member \"Outputs\" is not an array"},
      {R"({"Outputs": [{"ID": 1, "Action": 1}, 7]})",
       "Element 1 of \"Outputs\" is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    KAVLO_EXPECT_THROW_MSG((void)detail::decode_outputs(ordered_json::parse(c.document)),
                           kavlo::DocumentError, c.message);
  }
}

TEST(DecodeIdentity, ReadsTheAgentMembers) {
  const auto document = ordered_json::parse(status_document);
  const ordered_json& agent = detail::decode_agent(document);
  EXPECT_EQ(detail::decode_num_outputs(agent), 2);
  EXPECT_EQ(detail::decode_agent_text(agent, "DeviceName"), "Rack 4");
  EXPECT_EQ(detail::decode_agent_text(agent, "SerialNumber"), "KV-0042");
}

TEST(DecodeIdentity, MissingOrMistypedMembersFailOutsideTheFamily) {
  KAVLO_EXPECT_THROW_MSG((void)detail::decode_agent(ordered_json::parse(R"({"Outputs": []})")),
                         kavlo::DocumentError, "Status document lacks the member \"Agent\"");
  KAVLO_EXPECT_THROW_MSG((void)detail::decode_agent(ordered_json::parse(R"({"Agent": 1})")),
                         kavlo::DocumentError,
                         "Status document member \"Agent\" is not a JSON object");
  // A count sent as the text "4" is not read as an integer, and a number is not accepted as a
  // text.
  const auto agent = ordered_json::parse(R"({"NumOutputs": "4", "DeviceName": 7})");
  KAVLO_EXPECT_THROW_MSG((void)detail::decode_num_outputs(agent), kavlo::DocumentError,
                         "Status document member \"Agent\"/\"NumOutputs\" is not an integer");
  KAVLO_EXPECT_THROW_MSG((void)detail::decode_agent_text(agent, "DeviceName"), kavlo::DocumentError,
                         "Status document member \"Agent\"/\"DeviceName\" is not a text");
  // A missing Agent member is reported with its path inside "Agent".
  KAVLO_EXPECT_THROW_MSG((void)detail::decode_agent_text(agent, "SerialNumber"),
                         kavlo::DocumentError,
                         "Status document lacks the member \"Agent\"/\"SerialNumber\"");
}

// Every caller may walk the IDs 1 to the count, so a count above the maximum is refused as it
// is read, however it is written.
TEST(DecodeIdentity, OutputCountsUpToTheMaximum) {
  struct Case {
    const char* count;
    std::optional<std::int64_t> decoded;  // nothing: refused as out of range
  };
  // 65536 equals max_num_outputs and is accepted; -1 passes because only the upper bound is
  // checked here.
  const Case cases[] = {
      {"0", 0},
      {"8", 8},
      {"65536", kavlo::max_num_outputs},
      {"-1", -1},
      {"65537", std::nullopt},
      {"1000000000000000", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // ordered_json::parse stores non-negative integers as unsigned, so every case but -1 takes the
    // unsigned path. The check after the loop covers a signed value above the maximum.
    const auto agent = ordered_json::parse(std::string(R"({"NumOutputs": )") + c.count + "}");
    if (c.decoded) {
      EXPECT_EQ(detail::decode_num_outputs(agent), *c.decoded);
    } else {
      KAVLO_EXPECT_THROW_MSG((void)detail::decode_num_outputs(agent), kavlo::DocumentError,
                             "Status document member \"Agent\"/\"NumOutputs\" is out of range");
    }
  }
  // A signed integer, as a program may build it, is bounded the same way.
  KAVLO_EXPECT_THROW_MSG(
      (void)detail::decode_num_outputs({{"NumOutputs", std::int64_t{kavlo::max_num_outputs + 1}}}),
      kavlo::DocumentError, "Status document member \"Agent\"/\"NumOutputs\" is out of range");
}

TEST(DecodeInfo, EverythingButOutputsInDocumentOrder) {
  const auto info = detail::decode_info(ordered_json::parse(status_document));
  std::vector<std::string> members;
  // ordered_json keeps insertion order, so items() lists members as the document has them, with
  // Outputs left out.
  for (const auto& [name, value] : info.items()) {
    members.push_back(name);
  }
  EXPECT_EQ(members, (std::vector<std::string>{"Agent", "GlobalMeasure", "Trailer"}));
  KAVLO_EXPECT_THROW_MSG((void)detail::decode_info(ordered_json::parse(R"({"Agent": {}})")),
                         kavlo::DocumentError, "Status document lacks the member \"Outputs\"");
}

TEST(EncodeControl, ByteForByte) {
  struct Case {
    ActionMap actions;
    const char* body;
  };
  // Entries come out in the map's order, not sorted by ID: 4 is written before 2. Each is followed
  // by the action's numeric code: ON 1, OFF 0, SHORT_ON 3, TOGGLE 4, NOCHANGE 5, IGNORED 6.
  // Negative IDs are written as given, and an empty map gives an empty array.
  const Case cases[] = {
      {{{1, ACTION::ON}, {3, ACTION::OFF}},
       R"({"Outputs": [{"ID": 1, "Action": 1}, {"ID": 3, "Action": 0}]})"},
      {{{4, ACTION::SHORT_ON}, {2, ACTION::IGNORED}},
       R"({"Outputs": [{"ID": 4, "Action": 3}, {"ID": 2, "Action": 6}]})"},
      {{{2, ACTION::TOGGLE}}, R"({"Outputs": [{"ID": 2, "Action": 4}]})"},
      {{{-5, ACTION::NOCHANGE}}, R"({"Outputs": [{"ID": -5, "Action": 5}]})"},
      {{}, R"({"Outputs": []})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::encode_control(c.actions), c.body);
    // What we write, a JSON reader reads back.
    EXPECT_TRUE(ordered_json::accept(detail::encode_control(c.actions)));
  }
}

}  // namespace

namespace {

// Only integers that fit no 64-bit type become big integers: the largest uint64 stays unsigned, so
// big_integer_digits gives nullopt for it. 1.5e300 fits a double and stays a float.
TEST(ParseJson, IntegersBeyond64BitsKeepEveryDigit) {
  const auto document = kavlo::detail::parse_json(
      R"({"Energy": 123456789012345678901234567890, "Low": -98765432109876543210, "Max": 18446744073709551615, "Float": 1.5e300})");
  EXPECT_EQ(kavlo::big_integer_digits(document["Energy"]), "123456789012345678901234567890");
  EXPECT_EQ(kavlo::big_integer_digits(document["Low"]), "-98765432109876543210");
  EXPECT_TRUE(document["Max"].is_number_unsigned());
  EXPECT_TRUE(document["Float"].is_number_float());
  EXPECT_EQ(kavlo::big_integer_digits(document["Max"]), std::nullopt);
}

// Numbers beyond a double's range are JSON all the same: an integer keeps its digits, another
// number its text as sent.
TEST(ParseJson, NumbersBeyondADoubleKeepTheirText) {
  // A 400-digit integer is beyond both 64 bits and a double's range.
  const std::string digits_400 = "1" + std::string(399, '7');
  struct Case {
    std::string number;
    std::optional<std::string> big_integer;
    std::optional<std::string> big_float;
  };
  const Case cases[] = {
      {digits_400, digits_400, std::nullopt},
      {"-" + digits_400, "-" + digits_400, std::nullopt},
      {"1e400", std::nullopt, "1e400"},
      {"-1.5E+400", std::nullopt, "-1.5E+400"},
      {"0.1e99999999999999999999", std::nullopt, "0.1e99999999999999999999"},
      {digits_400 + ".0", std::nullopt, digits_400 + ".0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The number appears both as Energy and in Total, so the last check confirms decode_outputs
    // keeps the same value the document holds.
    const auto document =
        detail::parse_response(200, R"({"Outputs": [{"ID": 1, "Action": 1, "Energy": )" + c.number +
                                        R"(}], "Total": [)" + c.number + "]}");
    const auto records = detail::decode_outputs(document);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(kavlo::big_integer_digits(*records[0].Energy), c.big_integer);
    EXPECT_EQ(kavlo::big_float_text(*records[0].Energy), c.big_float);
    EXPECT_EQ(document["Total"][0], *records[0].Energy);
  }
  // A number within range, however small, stays a double as before.
  EXPECT_EQ(detail::parse_json("1e-400"), ordered_json(0.0));
  EXPECT_EQ(detail::parse_json("1.7976931348623157e308"), ordered_json(1.7976931348623157e308));
  EXPECT_EQ(kavlo::big_float_text(ordered_json(1.5)), std::nullopt);
  // A big integer is not a big float, so the two kinds stay distinct.
  EXPECT_EQ(kavlo::big_float_text(kavlo::make_big_integer("1" + digits_400)), std::nullopt);
}

// Copying, comparing and writing a value recurse once per level: a reply nested deeper than the
// limit is refused where it is read, whether it is well-formed or not, and whatever its status.
TEST(ParseJson, NestingBeyondTheLimitIsRefusedWithoutOverflow) {
  // nested(d) gives d opening brackets and then d closing ones, a value exactly d levels deep.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto deepest = kavlo::detail::parse_json(nested(detail::max_document_depth));
  EXPECT_TRUE(deepest.is_array());
  EXPECT_EQ(ordered_json(deepest), deepest);  // copies and compares at the limit

  const std::string message = "Reply nests arrays and objects deeper than 512 levels";
  const std::string deep_name =
      R"({"Outputs": [{"ID": 1, "Action": 1, "Name": )" + nested(100000) + "}]}";
  std::string unclosed_objects;
  for (int level = 0; level < 100000; ++level) {
    unclosed_objects += R"({"a": )";
  }
  // Four texts over the limit: one level too deep, a deep value inside an otherwise valid reply,
  // unclosed objects, and brackets ending in a bad token. Each gives the depth error rather than a
  // discarded result, so depth is checked before the text is known to be well-formed.
  for (const std::string& text : {nested(detail::max_document_depth + 1), deep_name,
                                  unclosed_objects, std::string(100000, '[') + "x"}) {
    KAVLO_EXPECT_THROW_MSG((void)detail::parse_json(text), kavlo::DocumentError, message);
  }
  // The depth error wins over the status mapping: a 401 reply still raises DocumentError, not
  // AuthError.
  KAVLO_EXPECT_THROW_MSG((void)detail::parse_response(401, deep_name), kavlo::DocumentError,
                         message);
}

TEST(ParseJson, NotJsonIsDiscarded) {
  for (const char* text :
       {"", "[1,", "{} {}", "1e400 1", "[1e400", "{\"a\": 1e400,}", "1e", "-", "01", "1.e400",
        "[1, 2,]", "{\"a\" 1}", "{1: 2}", "[1 2]", "\"a", "tru", "[}", "{]", "\xef\xbb\xbf"}) {
    SCOPED_TRACE(text);
    // Malformed text gives a discarded value, not an exception, matching the library's accept()
    // for each case, including a lone byte-order mark.
    EXPECT_TRUE(kavlo::detail::parse_json(text).is_discarded());
    EXPECT_FALSE(ordered_json::accept(text));
  }
}

// The reader builds what the JSON library's own reader builds, but for numbers beyond 64 bits.
TEST(ParseJson, ReadsWhatTheJsonLibraryReads) {
  for (const char* text :
       {"\xef\xbb\xbf[1]", " \t\r\n{ \"a\" : [ ] , \"b\" : { } }\n", "[[[]], {}, [{}]]",
        R"({"a": 1, "a": 2})", R"(["\u00e9\ud83d\ude00", "\n\"\\"])", "-0", "-0.0", "1E+2",
        "18446744073709551615", "-9223372036854775808", "[true, false, null]", "\"\"", "{}"}) {
    SCOPED_TRACE(text);
    const ordered_json expected = ordered_json::parse(text);
    const ordered_json document = kavlo::detail::parse_json(text);
    EXPECT_EQ(document, expected);
    // Comparing dump() as well catches cases that == treats as equal across number types, such as
    // -0.0 against an integer 0.
    EXPECT_EQ(document.dump(), expected.dump());
  }
}

}  // namespace
