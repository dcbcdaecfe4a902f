// What `set --wait` takes as proof that an output switched, reading by reading.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "confirmation.hpp"
#include "support/case_names.hpp"
#include "support/expect_failure.hpp"

namespace {

using kavlo::ACTION;
using kavlo::OUTPUT;
using kavlo::detail::Confirmation;
using kavlo::detail::Expectation;
using kavlo::detail::SteadyTime;
using nlohmann::ordered_json;
using std::chrono::milliseconds;

// A fixed steady-clock instant marks the end of the switch, and every reading time below is an
// offset from it, so no case depends on the real clock.
const SteadyTime switched{std::chrono::seconds(1000)};
// When the control document went out: the control exchange took 20 ms.
const SteadyTime sent = switched - milliseconds(20);

// Builds one output record as a status reading lists it. State and Delay are JSON, so a case can
// pass a number, a text or null. Delay defaults to 0.3, which the pulse cases measure reading
// times against: 100 ms after the switch falls inside it, and 300 ms is a full delay after it.
OUTPUT record(int id, ordered_json state, ACTION action, ordered_json delay = 0.3) {
  // Designated initialisers leave any other OUTPUT member at its default.
  return OUTPUT{.ID = id, .State = std::move(state), .Action = action, .Delay = std::move(delay)};
}

// One reading: the records, how long after the switch its request went out (negative: before the
// switch had ended, as the reply to the control document) and how long its exchange took.
struct Reading {
  // Every record the reading returned, in its order. An output can appear more than once, and then
  // the confirmation holds no state for it.
  std::vector<OUTPUT> records;
  // Offset of the request from `switched`. A negative offset such as `reply` marks the reply to
  // the control document, which the cases show never counts as proof.
  milliseconds after_switch;
  // Duration of the exchange. The test sets `received` to the request time plus this, so by
  // default a reading requested at 100 ms is received at 105 ms.
  milliseconds took{5};
};

// One parameterised case: a single expectation, the readings fed in order, and the verdict and
// miss line that must follow.
struct ConfirmCase {
  // Case name, printed by PrintTo and passed to NameBy for the test name.
  const char* what;
  // Brace-initialised as {output id, action asked, state it should end in}, the same order
  // expectations() returns.
  Expectation expected;
  std::vector<Reading> readings;
  // Compared with confirmed(). When true, misses() must be empty and `miss` is not read.
  bool confirmed;
  const char* miss;  // the line when not confirmed
};

// gtest calls PrintTo to show a parameter. Printing only the name keeps reports short, instead of
// dumping every record.
void PrintTo(const ConfirmCase& c, std::ostream* out) {
  *out << c.what;
}

class ConfirmationRule : public testing::TestWithParam<ConfirmCase> {};

// Feeds the readings in order into a fresh Confirmation, then checks both the verdict and the miss
// lines. Order matters because a later reading can confirm what an earlier one left open, as in
// "listed twice, then once", while a refuted pulse stays refuted.
TEST_P(ConfirmationRule, ConfirmsOnlyWhatTheReadingsProve) {
  const ConfirmCase& c = GetParam();
  // The constructor takes the expectations, the time the control document went out and the time
  // the switch ended. Here `sent` is 20 ms before `switched`.
  Confirmation confirmation({c.expected}, sent, switched);
  for (const Reading& reading : c.readings) {
    // Request times are placed on the fixed timeline. `reply` (-5 ms) therefore lands 15 ms after
    // the document went out but before the switch ended.
    const SteadyTime requested = switched + reading.after_switch;
    confirmation.observe(reading.records,
                         {.requested = requested, .received = requested + reading.took});
  }
  EXPECT_EQ(confirmation.confirmed(), c.confirmed);
  // misses takes the wait as text and puts it into each line, which gives "after 0.5 s" in the
  // expected strings.
  const std::vector<std::string> misses = confirmation.misses("0.5");
  if (c.confirmed) {
    EXPECT_TRUE(misses.empty());
  } else {
    // Each case watches one output, so at most one miss line is expected.
    EXPECT_EQ(misses, std::vector<std::string>{c.miss});
  }
}

// Offset of the device's answer to the control document: 5 ms before the switch ended. A record at
// this time is that answer, not a later reading.
const milliseconds reply{-5};

// Pulses are judged against Delay 0.3 unless a case gives another. An end-state reading with the
// pulse code at 100 ms refutes the pulse, and later readings don't undo that. One at 200 ms
// settles nothing, and one at 300 ms or later confirms it. With a null Delay, a pulse seen running
// in a reading and then ended confirms. With a text Delay, a lone end-state reading does not.
// State counts only as a number, so 1.0 is on and "1" is no state.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfirmationRule,
    testing::Values(
        ConfirmCase{"on shows 1",
                    {3, ACTION::ON, true},
                    {{{record(3, 1, ACTION::ON)}, milliseconds(100)}},
                    true,
                    ""},
        // The device's reply to the control document is its own word, not a reading.
        ConfirmCase{"only the control reply shows the switch",
                    {3, ACTION::ON, true},
                    {{{record(3, 1, ACTION::ON)}, reply}},
                    false,
                    "Output 3 shows no State after 0.5 s (asked ON)"},
        ConfirmCase{
            "switched back after the control reply",
            {3, ACTION::ON, true},
            {{{record(3, 1, ACTION::ON)}, reply}, {{record(3, 0, ACTION::ON)}, milliseconds(100)}},
            false,
            "Output 3 is still off after 0.5 s (asked ON)"},
        ConfirmCase{"off still on",
                    {3, ACTION::OFF, false},
                    {{{record(3, 1, ACTION::NOCHANGE)}, reply},
                     {{record(3, 1, ACTION::NOCHANGE)}, milliseconds(100)}},
                    false,
                    "Output 3 is still on after 0.5 s (asked OFF)"},
        ConfirmCase{"1.0 is on",
                    {1, ACTION::ON, true},
                    {{{record(1, 1.0, ACTION::ON)}, milliseconds(100)}},
                    true,
                    ""},
        // Two records of one output leave its state unknown, whichever comes first.
        ConfirmCase{
            "an output listed twice",
            {3, ACTION::ON, true},
            {{{record(3, 1, ACTION::ON), record(3, 0, ACTION::NOCHANGE)}, milliseconds(100)}},
            false,
            "Output 3 is listed twice after 0.5 s (asked ON)"},
        ConfirmCase{"listed twice, then once",
                    {3, ACTION::OFF, false},
                    {{{record(3, 0, ACTION::OFF), record(3, 0, ACTION::OFF)}, milliseconds(100)},
                     {{record(3, 0, ACTION::OFF)}, milliseconds(250)}},
                    true,
                    ""},
        ConfirmCase{
            "still on, then listed twice",
            {3, ACTION::OFF, false},
            {{{record(3, 1, ACTION::NOCHANGE)}, milliseconds(100)},
             {{record(3, 1, ACTION::NOCHANGE), record(3, 0, ACTION::OFF)}, milliseconds(250)}},
            false,
            "Output 3 is listed twice after 0.5 s (asked OFF)"},
        ConfirmCase{"a text is no state",
                    {1, ACTION::ON, true},
                    {{{record(1, "1", ACTION::ON)}, milliseconds(100)}},
                    false,
                    "Output 1 shows no State after 0.5 s (asked ON)"},
        ConfirmCase{"the output never read",
                    {2, ACTION::ON, true},
                    {{{record(1, 1, ACTION::ON)}, milliseconds(100)}},
                    false,
                    "Output 2 shows no State after 0.5 s (asked ON)"},
        ConfirmCase{"toggle",
                    {1, ACTION::TOGGLE, false},
                    {{{record(1, 0, ACTION::TOGGLE)}, milliseconds(100)}},
                    true,
                    ""},
        // Before the pulse has begun the output may already be in the state it ends in.
        ConfirmCase{"pulse not begun: the old action",
                    {1, ACTION::SHORT_OFF, true},
                    {{{record(1, 1, ACTION::NOCHANGE)}, milliseconds(400)}},
                    false,
                    "Output 1 shows no pulse after 0.5 s (asked SHORT_OFF)"},
        // Inside the pulse, the state it ends in is the state before it: the relay never moved.
        ConfirmCase{"pulse code and end state, but sooner than its delay",
                    {1, ACTION::SHORT_OFF, true},
                    {{{record(1, 1, ACTION::SHORT_OFF)}, milliseconds(100)}},
                    false,
                    "Output 1 stayed on during its pulse (asked SHORT_OFF)"},
        ConfirmCase{"stuck pulse, read again past its delay",
                    {1, ACTION::SHORT_OFF, true},
                    {{{record(1, 1, ACTION::SHORT_OFF)}, milliseconds(100)},
                     {{record(1, 1, ACTION::SHORT_OFF)}, milliseconds(400)}},
                    false,
                    "Output 1 stayed on during its pulse (asked SHORT_OFF)"},
        ConfirmCase{"pulse seen running, then over long before its delay",
                    {1, ACTION::SHORT_ON, false},
                    {{{record(1, 1, ACTION::SHORT_ON)}, milliseconds(30)},
                     {{record(1, 0, ACTION::SHORT_ON)}, milliseconds(100)},
                     {{record(1, 0, ACTION::SHORT_ON)}, milliseconds(400)}},
                    false,
                    "Output 1 stayed off during its pulse (asked SHORT_ON)"},
        // A reply that came near the pulse's end may follow it: no evidence either way.
        ConfirmCase{"end state near the pulse's end",
                    {1, ACTION::SHORT_OFF, true},
                    {{{record(1, 1, ACTION::SHORT_OFF)}, milliseconds(200)}},
                    false,
                    "Output 1 shows no pulse after 0.5 s (asked SHORT_OFF)"},
        ConfirmCase{"end state near the pulse's end, then past its delay",
                    {1, ACTION::SHORT_OFF, true},
                    {{{record(1, 1, ACTION::SHORT_OFF)}, milliseconds(200)},
                     {{record(1, 1, ACTION::SHORT_OFF)}, milliseconds(300)}},
                    true,
                    ""},
        ConfirmCase{"end state a delay after the switch",
                    {1, ACTION::SHORT_OFF, true},
                    {{{record(1, 1, ACTION::SHORT_OFF)}, milliseconds(300)}},
                    true,
                    ""},
        ConfirmCase{"pulse seen running, then over",
                    {1, ACTION::SHORT_ON, false},
                    {{{record(1, 1, ACTION::SHORT_ON, nullptr)}, milliseconds(100)},
                     {{record(1, 0, ACTION::SHORT_ON, nullptr)}, milliseconds(250)}},
                    true,
                    ""},
        ConfirmCase{"pulse running in the control reply only",
                    {1, ACTION::SHORT_ON, false},
                    {{{record(1, 1, ACTION::SHORT_ON, nullptr)}, reply},
                     {{record(1, 0, ACTION::SHORT_ON, nullptr)}, milliseconds(100)}},
                    false,
                    "Output 1 shows no pulse after 0.5 s (asked SHORT_ON)"},
        ConfirmCase{"pulse still running",
                    {1, ACTION::SHORT_ON, false},
                    {{{record(1, 1, ACTION::SHORT_ON)}, reply},
                     {{record(1, 1, ACTION::SHORT_ON)}, milliseconds(450)}},
                    false,
                    "Output 1 is still on after 0.5 s (asked SHORT_ON)"},
        ConfirmCase{"no delay and the pulse never seen",
                    {1, ACTION::SHORT_ON, false},
                    {{{record(1, 0, ACTION::SHORT_ON, "soon")}, milliseconds(5000)}},
                    false,
                    "Output 1 shows no pulse after 0.5 s (asked SHORT_ON)"}),
    kavlo::test::NameBy<&ConfirmCase::what>{});

// readings() keeps, for each watched output, the record from the latest reading that listed it
// once. It orders them as the expectations were given and leaves out unwatched outputs such as 3.
TEST(ConfirmationReadings, AreTheLatestRecordOfEachWatchedOutputInTheActionsOrder) {
  // Output 2 is given first, so its record comes first in readings() although its id is larger.
  Confirmation confirmation({{2, ACTION::OFF, false}, {1, ACTION::ON, true}}, sent, switched);
  // The first reading confirms output 2, off as asked, but not output 1, which still shows 0.
  confirmation.observe(
      {record(1, 0, ACTION::NOCHANGE), record(2, 0, ACTION::OFF), record(3, 1, ACTION::NOCHANGE)},
      {switched, switched});
  // The second reading confirms output 1 and shows output 2 back on. A confirmation already
  // reached is not taken back.
  confirmation.observe({record(1, 1, ACTION::ON), record(2, 1, ACTION::ON)}, {switched, switched});
  // Output 2 stays confirmed though another user switched it back since.
  EXPECT_TRUE(confirmation.confirmed());
  // Both records come from the second reading, the latest to list each output once.
  EXPECT_EQ(confirmation.readings(),
            (std::vector<OUTPUT>{record(2, 1, ACTION::ON), record(1, 1, ACTION::ON)}));
  // A reading that lists an output twice holds no record of it.
  confirmation.observe(
      {record(1, 1, ACTION::ON), record(2, 0, ACTION::OFF), record(2, 1, ACTION::ON)},
      {switched, switched});
  // Output 2 appears twice in the third reading, so it has no record at all; its record from the
  // second reading is not kept. Output 1's record is the third reading's.
  EXPECT_EQ(confirmation.readings(), (std::vector<OUTPUT>{record(1, 1, ACTION::ON)}));
}

// settled() turns true once no output is still open. Output 1's pulse is refuted at 100 ms by its
// end state inside the 0.3 s delay. Output 2 needs a second reading that shows 1.
TEST(ConfirmationSettled, WhenEachOutputIsConfirmedOrRefuted) {
  Confirmation confirmation({{1, ACTION::SHORT_OFF, true}, {2, ACTION::ON, true}}, sent, switched);
  // Nothing has been read yet, so every output is still open.
  EXPECT_FALSE(confirmation.settled());
  const SteadyTime soon = switched + milliseconds(100);
  confirmation.observe({record(1, 1, ACTION::SHORT_OFF), record(2, 0, ACTION::NOCHANGE)},
                       {soon, soon});
  // Output 1 is already refuted, but output 2 still shows 0 and may yet switch, so the whole is
  // not settled.
  EXPECT_FALSE(confirmation.settled());
  confirmation.observe({record(1, 1, ACTION::SHORT_OFF), record(2, 1, ACTION::ON)}, {soon, soon});
  EXPECT_TRUE(confirmation.settled());
  // Settled does not mean confirmed: output 1's refutation stands.
  EXPECT_FALSE(confirmation.confirmed());
}

// Each miss tells why, in a reason and in the words of its line.
TEST(ConfirmationMisses, NameTheReasonOfEachOutputThatMissed) {
  using kavlo::OutputMiss;
  using Reason = OutputMiss::Reason;
  // Six outputs: five that each miss in a different way, and output 6, which shows 0 as asked and
  // is confirmed.
  Confirmation confirmation({{1, ACTION::ON, true},
                             {2, ACTION::OFF, false},
                             {3, ACTION::ON, true},
                             {4, ACTION::SHORT_OFF, true},
                             {5, ACTION::SHORT_OFF, true},
                             {6, ACTION::OFF, false}},
                            sent, switched);
  const SteadyTime requested = switched + milliseconds(100);
  // Output 2 is absent from this reading and output 3 appears twice. Output 4 shows its end state
  // with the old action code, and output 5 shows its end state with the pulse code inside its
  // delay.
  confirmation.observe(
      {record(1, 0, ACTION::NOCHANGE), record(3, 1, ACTION::ON), record(3, 0, ACTION::NOCHANGE),
       record(4, 1, ACTION::NOCHANGE), record(5, 1, ACTION::SHORT_OFF), record(6, 0, ACTION::OFF)},
      {.requested = requested, .received = requested + milliseconds(5)});
  // output_misses lists only the missed outputs, in the order the expectations were given, each
  // with its action, its reason and its line. The confirmed output 6 is left out.
  EXPECT_EQ(
      confirmation.output_misses("10"),
      (std::vector<OutputMiss>{
          {1, ACTION::ON, Reason::still, "Output 1 is still off after 10 s (asked ON)"},
          {2, ACTION::OFF, Reason::no_state, "Output 2 shows no State after 10 s (asked OFF)"},
          {3, ACTION::ON, Reason::listed_twice, "Output 3 is listed twice after 10 s (asked ON)"},
          {4, ACTION::SHORT_OFF, Reason::no_pulse,
           "Output 4 shows no pulse after 10 s (asked SHORT_OFF)"},
          {5, ACTION::SHORT_OFF, Reason::stuck,
           "Output 5 stayed on during its pulse (asked SHORT_OFF)"}}));
  // misses() gives one line per missed output, the same five.
  EXPECT_EQ(confirmation.misses("10").size(), 5u);
  // unconfirmed() names the same five outputs as ids, in the same order.
  EXPECT_EQ(confirmation.unconfirmed(), (std::vector<kavlo::OutputId>{1, 2, 3, 4, 5}));
}

// expectations() turns an action map and the current records into the state each output should end
// in. ON and SHORT_OFF end on, OFF and SHORT_ON end off, TOGGLE flips the recorded state, and
// NOCHANGE and IGNORED are left out.
TEST(Expectations, AreTheStatesEachActionEndsIn) {
  const kavlo::ActionMap actions{{1, ACTION::ON},       {2, ACTION::OFF},    {3, ACTION::SHORT_OFF},
                                 {4, ACTION::SHORT_ON}, {5, ACTION::TOGGLE}, {6, ACTION::NOCHANGE},
                                 {7, ACTION::IGNORED}};
  // Output 5 is recorded as 1, so TOGGLE expects it to end 0 (false). The other actions need no
  // record.
  EXPECT_EQ(kavlo::detail::expectations(actions, {record(5, 1, ACTION::NOCHANGE)}),
            (std::vector<Expectation>{{1, ACTION::ON, true},
                                      {2, ACTION::OFF, false},
                                      {3, ACTION::SHORT_OFF, true},
                                      {4, ACTION::SHORT_ON, false},
                                      {5, ACTION::TOGGLE, false}}));
  // TOGGLE with no record of its output has no state to flip from, so expectations() throws.
  kavlo::test::expect_failure<kavlo::KavloException>(
      [] {
        (void)kavlo::detail::expectations({{5, ACTION::TOGGLE}}, {});
      },
      "Output 5 has no State to toggle from");
  // Two records of output 5 leave its state unknown, so toggling throws with its own message.
  // Output 4's record plays no part.
  kavlo::test::expect_failure<kavlo::KavloException>(
      [] {
        (void)kavlo::detail::expectations(
            {{5, ACTION::TOGGLE}}, {record(5, 1, ACTION::NOCHANGE), record(4, 1, ACTION::NOCHANGE),
                                    record(5, 0, ACTION::NOCHANGE)});
      },
      "Output 5 is listed twice: no State to toggle from");
}

}  // namespace
