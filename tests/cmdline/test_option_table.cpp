// The option engine on a small table of its own: what the setters receive, and the help layout.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/errors.hpp"
#include "sim/option_table.hpp"
#include "support/expect_throw.hpp"

namespace {

using kavlo::sim::OptionSpec;
using kavlo::sim::OptionTable;
using Calls = std::vector<std::pair<std::string, std::string>>;

// A table whose setters write down what they were called with.
OptionTable recording_table(Calls& calls) {
  const auto record = [&calls](std::string_view option, std::string_view value) {
    calls.emplace_back(option, value);
  };
  return {
      .intro = "Usage: demo [OPTION]...\n",
      .groups = {
          {.heading = "First:",
           .options = {{"--size", "N", "how big", record},
                       {"--loud", "", "a flag whose help\ntakes two lines", record},
                       {"--long-enough-name", "VALUE", "goes on the next line", record}},
           .notes = "A note.\n\nA second one."},
          {.heading = "Second, whose heading\ngoes on:",
           .options = {{.name = "--mode",
                        .value_name = "KIND",
                        .help = "one of:",
                        .set = record,
                        .choices = {{"a", "the first"}, {"longer", "the second,\nin two lines"}}},
                       {.name = "--help",
                        .help = "show this help",
                        .set = record,
                        .alias = "-h",
                        .ends_parsing = true}}},
      }};
}

TEST(SimOptionTable, LaysOutGroupsOptionsChoicesAndNotes) {
  Calls calls;
  EXPECT_EQ(kavlo::sim::format_help(recording_table(calls)),
            "Usage: demo [OPTION]...\n"
            "\n"
            "First:\n"
            "  --size N               how big\n"
            "  --loud                 a flag whose help\n"
            "                         takes two lines\n"
            "  --long-enough-name VALUE\n"
            "                         goes on the next line\n"
            "\n"
            "  A note.\n"
            "\n"
            "  A second one.\n"
            "\n"
            "Second, whose heading\n"
            "goes on:\n"
            "  --mode KIND            one of:\n"
            "                           a       the first\n"
            "                           longer  the second,\n"
            "                                   in two lines\n"
            "  -h, --help             show this help\n");
  EXPECT_TRUE(calls.empty());
}

TEST(SimOptionTable, GivesEachSetterItsOptionAndValueInOrder) {
  struct Case {
    std::vector<std::string> args;
    bool whole;
    Calls calls;
  };
  const Case cases[] = {
      {{}, true, {}},
      {{"--size", "3", "--loud", "--size=", "--mode=a=b"},
       true,
       {{"--size", "3"}, {"--loud", ""}, {"--size", ""}, {"--mode", "a=b"}}},
      {{"--size", "--loud"}, true, {{"--size", "--loud"}}},
      {{"--loud", "-h", "--bogus"}, false, {{"--loud", ""}, {"-h", ""}}},
      {{"--help", "--size"}, false, {{"--help", ""}}},
  };
  for (const Case& c : cases) {
    Calls calls;
    EXPECT_EQ(kavlo::sim::parse_options(recording_table(calls), c.args), c.whole);
    EXPECT_EQ(calls, c.calls) << testing::PrintToString(c.args);
  }
}

TEST(SimOptionTable, RefusesWhatTheTableDoesNotAllow) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--sizes", "1"}, "unknown option '--sizes'"},
      {{"--help=yes"}, "unknown option '--help'"},
      {{"-s"}, "unexpected argument '-s'"},
      {{"--"}, "unexpected argument '--'"},
      {{"--loud=yes"}, "option --loud takes no value"},
      {{"--size"}, "option --size needs a value"},
  };
  for (const auto& [args, message] : cases) {
    Calls calls;
    KAVLO_EXPECT_THROW_MSG((void)kavlo::sim::parse_options(recording_table(calls), args),
                           kavlo::sim::UsageError, message);
  }
}

}  // namespace
