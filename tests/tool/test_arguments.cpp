/*
 * Unit tests of the command line's output and action parsing. get_ids turns words into output IDs
 * for a given output count, get_output_actions turns ID and action word pairs into an ActionMap,
 * SetRequest keeps the words and checks them later against each device, and str2action reads one
 * action word. Each table of cases runs in a loop, with SCOPED_TRACE naming the expected message
 * so a failing case can be told apart. Rejected cases pin both the exception type and the exact
 * message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/expect_throw.hpp"
#include "tool/arguments.hpp"

namespace {

using kavlo::ACTION;
using kavlo::ActionMap;
using kavlo::cli::get_ids;
using kavlo::cli::get_output_actions;
using kavlo::cli::str2action;
using Words = std::vector<std::string>;
using Ids = std::vector<kavlo::OutputId>;

// A device with four outputs: IDs 1 to 4 are valid, and 'all' expands to 1, 2, 3, 4.
constexpr std::int64_t four = 4;

TEST(GetIds, AcceptedWords) {
  struct Case {
    Words words;
    Ids ids;
  };
  // IDs keep the order and duplicates of the words, and leading zeros are read ("004" is 4). 'all'
  // in any case, given any number of times, yields every output once.
  const Case cases[] = {
      {{"ALL"}, {1, 2, 3, 4}}, {{"all", "All"}, {1, 2, 3, 4}}, {{"3", "1"}, {3, 1}},
      {{"2", "2"}, {2, 2}},    {{"01", "004"}, {1, 4}},        {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_ids(c.words, four), c.ids);
  }
  // With no outputs, 'all' names none and gives an empty list rather than an error.
  EXPECT_EQ(get_ids({"all"}, 0), Ids{});
}

TEST(GetIds, RejectedWords) {
  struct Case {
    Words words;
    std::int64_t outputs;
    const char* message;
  };
  // Only plain decimal digits count. A sign, a space, a fraction or a number too large all fail,
  // and the message quotes the word as given. Mixing an ID with 'all' is its own error, but 'all
  // 9' reports 9 as out of range, so each word's range check comes before the mixing check.
  const Case cases[] = {
      {{"5"}, 4, "Invalid output ID '5', valid range is 1-4 or 'ALL'"},
      {{"0"}, 4, "Invalid output ID '0', valid range is 1-4 or 'ALL'"},
      {{"-1"}, 4, "Invalid output ID '-1', valid range is 1-4 or 'ALL'"},
      {{"+1"}, 4, "Invalid output ID '+1', valid range is 1-4 or 'ALL'"},
      {{" 1"}, 4, "Invalid output ID ' 1', valid range is 1-4 or 'ALL'"},
      {{"1.0"}, 4, "Invalid output ID '1.0', valid range is 1-4 or 'ALL'"},
      {{"99999999999999999999999"},
       4,
       "Invalid output ID '99999999999999999999999', valid range is 1-4 or 'ALL'"},
      {{"1"}, 0, "Invalid output ID '1', valid range is 1-0 or 'ALL'"},
      {{"1", "all"}, 4, "Expecting either individual outputs IDs or 'ALL'"},
      {{"all", "2"}, 4, "Expecting either individual outputs IDs or 'ALL'"},
      {{"all", "9"}, 4, "Invalid output ID '9', valid range is 1-4 or 'ALL'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    KAVLO_EXPECT_THROW_MSG((void)get_ids(c.words, c.outputs), kavlo::KavloException, c.message);
  }
}

TEST(GetOutputActions, AcceptedPairs) {
  struct Case {
    Words words;
    ActionMap actions;
  };
  // An action may be a numeric code: "4" after ID 1 reads as TOGGLE. A repeated 'all' is allowed
  // and the later pair wins, so on then off leaves every output off.
  const Case cases[] = {
      {{"1", "on", "2", "off"}, {{1, ACTION::ON}, {2, ACTION::OFF}}},
      {{"3", "SHORT_OFF", "1", "4"}, {{3, ACTION::SHORT_OFF}, {1, ACTION::TOGGLE}}},
      {{"all", "toggle"},
       {{1, ACTION::TOGGLE}, {2, ACTION::TOGGLE}, {3, ACTION::TOGGLE}, {4, ACTION::TOGGLE}}},
      {{"all", "on", "ALL", "off"},
       {{1, ACTION::OFF}, {2, ACTION::OFF}, {3, ACTION::OFF}, {4, ACTION::OFF}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_output_actions(c.words, four), c.actions);
  }
  EXPECT_TRUE(get_output_actions({"all", "on"}, 0).empty());
}

TEST(GetOutputActions, RejectedPairsInOrder) {
  struct Case {
    Words words;
    const char* message;
  };
  // The count of words is checked first, so '1 foo 2' fails on odd length. After that, pairs are
  // checked one at a time with the ID before the action: '1 on 1 foo' fails on the repeat ("01"
  // and "1" are the same ID), and '9 foo' fails on the ID.
  const Case family_cases[] = {
      {{"1", "on", "1", "off"}, "Multiple actions given for id '1' but expecting only one"},
      {{"01", "on", "1", "off"}, "Multiple actions given for id '1' but expecting only one"},
      {{"1", "on", "1", "foo"}, "Multiple actions given for id '1' but expecting only one"},
      {{"1", "on", "2"}, "Expecting ID ACTION pairs but got an odd number of arguments (3)"},
      {{"1", "foo", "2"}, "Expecting ID ACTION pairs but got an odd number of arguments (3)"},
      {{"all", "on", "5", "off"}, "Invalid output ID '5', valid range is 1-4 or 'ALL'"},
      {{"all", "on", "2", "off"}, "Expecting either individual outputs IDs or 'ALL'"},
      {{"1", "on", "all", "foo"}, "Expecting either individual outputs IDs or 'ALL'"},
      {{"9", "foo"}, "Invalid output ID '9', valid range is 1-4 or 'ALL'"},
  };
  for (const Case& c : family_cases) {
    SCOPED_TRACE(c.message);
    KAVLO_EXPECT_THROW_MSG((void)get_output_actions(c.words, four), kavlo::KavloException,
                           c.message);
  }
  // A bad action word stays outside the error family.
  const Case action_cases[] = {
      {{"1", "foo"}, "'foo' is not a valid ACTION"},
      {{"1", "foo", "9", "on"}, "'foo' is not a valid ACTION"},
      {{"all", "7"}, "'7' is not a valid ACTION"},
  };
  // In '1 foo 9 on' the bad action of the first pair is reported before the bad ID of the second.
  // 'all 7' shows that 7 is outside the action codes.
  for (const Case& c : action_cases) {
    SCOPED_TRACE(c.message);
    KAVLO_EXPECT_THROW_MSG((void)get_output_actions(c.words, four), kavlo::InvalidAction,
                           c.message);
  }
}

// The words read once serve every device: their faults wait for the check against a device, and
// then come out as the words' own check gives them, for any number of outputs.
TEST(SetRequest, ReadsTheWordsOnceAndReportsTheirFaultsWhenChecked) {
  // asks_toggle is true even though the words hold a bad action. It sees 'toggle' in an action
  // position here, whereas at 907 'toggle' is an unpaired fifth word, and the result there is
  // false.
  const kavlo::cli::SetRequest request({"1", "foo", "9", "toggle"});
  EXPECT_EQ(request.words(), (Words{"1", "foo", "9", "toggle"}));
  EXPECT_TRUE(request.asks_toggle());
  KAVLO_EXPECT_THROW_MSG((void)request.actions(four), kavlo::InvalidAction,
                         "'foo' is not a valid ACTION");
  // Asked again, for another device: the same fault again.
  KAVLO_EXPECT_THROW_MSG((void)request.actions(16), kavlo::InvalidAction,
                         "'foo' is not a valid ACTION");
  // ID 9 is out of range for four outputs but valid for sixteen, so the range check happens in
  // actions(), not in the constructor.
  KAVLO_EXPECT_THROW_MSG((void)kavlo::cli::SetRequest({"9", "on"}).actions(four),
                         kavlo::KavloException,
                         "Invalid output ID '9', valid range is 1-4 or 'ALL'");
  EXPECT_EQ(kavlo::cli::SetRequest({"9", "on"}).actions(16), (ActionMap{{9, ACTION::ON}}));
  EXPECT_FALSE(kavlo::cli::SetRequest({"4", "on", "2", "bogus", "toggle"}).asks_toggle());
  // A default request holds no words and gives an empty map for any output count.
  EXPECT_TRUE(kavlo::cli::SetRequest().actions(four).empty());
}

TEST(Str2Action, NamesInAnyCaseAndCodes) {
  struct Case {
    const char* word;
    ACTION action;
  };
  // Names match in any case. Codes may carry a sign, surrounding spaces and leading zeros: ' 1 '
  // and '+1' are ON, '0006' is IGNORED, and '-0' is OFF.
  const Case cases[] = {
      {"on", ACTION::ON},           {"On", ACTION::ON},        {"1", ACTION::ON},
      {"+1", ACTION::ON},           {" 1 ", ACTION::ON},       {"short_off", ACTION::SHORT_OFF},
      {"IGNORED", ACTION::IGNORED}, {"0006", ACTION::IGNORED}, {"-0", ACTION::OFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str2action(c.word), c.action) << c.word;
  }
}

TEST(Str2Action, EverythingElseIsNotAnAction) {
  struct Case {
    std::string word;
    const char* message;
  };
  // The message quotes the word with escapes: a quote becomes \', a newline \n, other control
  // bytes \xNN, and the two-byte UTF-8 form of U+009B is shown as \x9b.
  const Case cases[] = {
      {"7", "'7' is not a valid ACTION"},
      {"-1", "'-1' is not a valid ACTION"},
      {"short-off", "'short-off' is not a valid ACTION"},
      {"", "'' is not a valid ACTION"},
      {"1.0", "'1.0' is not a valid ACTION"},
      {"+", "'+' is not a valid ACTION"},
      {"it's", R"('it\'s' is not a valid ACTION)"},
      {"a\nb", R"('a\nb' is not a valid ACTION)"},
      {std::string("x\x01", 2), R"('x\x01' is not a valid ACTION)"},
      {"\x1b[2J\xc2\x9b"
       "2J",
       R"('\x1b[2J\x9b2J' is not a valid ACTION)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    KAVLO_EXPECT_THROW_MSG((void)str2action(c.word), kavlo::InvalidAction, c.message);
  }
}

}  // namespace
