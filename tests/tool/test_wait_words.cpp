// `set --wait` in the tool's words: what the typed ID ACTION words ask of the library's confirmed
// switch, and the steps as a trace names them.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "support/expect_failure.hpp"
#include "tool/confirm.hpp"

namespace {

using kavlo::ConfirmStep;

TEST(AsksToggle, ReadsTheActionWordsOnly) {
  EXPECT_TRUE(kavlo::cli::asks_toggle({"1", "on", "4", "toggle"}));
  // An action word may be a code, and here "4" after "all" is read as TOGGLE.
  EXPECT_TRUE(kavlo::cli::asks_toggle({"all", "4"}));
  // The words pair as (4, on) and (2, bogus); "bogus" names no action and the trailing "toggle" is
  // in no pair, so neither counts.
  EXPECT_FALSE(kavlo::cli::asks_toggle({"4", "on", "2", "bogus", "toggle"}));
}

TEST(WaitOptions, ReadBeforeSwitchingOnlyForAToggleAndNameEachStepAsTheTraceDoes) {
  std::vector<std::pair<std::size_t, std::string>> heard;
  const kavlo::ConfirmOptions options = kavlo::cli::wait_options(
      {"1", "toggle"}, 3,
      [&heard](std::size_t index, const std::string& step) { heard.emplace_back(index, step); });
  EXPECT_TRUE(options.read_before);
  EXPECT_EQ(options.parallel, 3u);
  EXPECT_EQ(options.stop, nullptr);
  // Without a TOGGLE the outputs aren't read before switching.
  EXPECT_FALSE(kavlo::cli::wait_options({"1", "on"}, 1, {}).read_before);
  for (const ConfirmStep step :
       {ConfirmStep::reading_before, ConfirmStep::reading_identity, ConfirmStep::deciding,
        ConfirmStep::switching, ConfirmStep::confirming}) {
    // Calling on_step directly checks that the index passes through unchanged and that each step
    // gets its trace wording.
    options.on_step(2, step);
  }
  EXPECT_EQ(heard, (std::vector<std::pair<std::size_t, std::string>>{
                       {2, "reading the outputs before switching"},
                       {2, "reading the device's identity"},
                       {2, "checking the output IDs and actions"},
                       {2, "switching the outputs"},
                       {2, "confirming the outputs"}}));
}

TEST(WaitActions, AreTheWordsCheckedAgainstTheDevicesOutputs) {
  const kavlo::Fleet::DecideActions decide = kavlo::cli::wait_actions({"2", "off", "1", "on"});
  EXPECT_EQ(decide(0, {.NumOutputs = 4}),
            (kavlo::ActionMap{{2, kavlo::ACTION::OFF}, {1, kavlo::ACTION::ON}}));
  // The IDs are checked only when decide runs, against the device it is given: ID 2 fails on a
  // one-output device.
  kavlo::test::expect_failure<kavlo::KavloException>(
      [&decide] { (void)decide(0, {.NumOutputs = 1}); },
      "Invalid output ID '2', valid range is 1-1 or 'ALL'");
}

}  // namespace
