// The command-line engine on a small table of its own, by the exact rules: what the rules
// receive, what is refused, and the help layout of groups, choices and notes.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cmdline/help_formatter.hpp"
#include "cmdline/parser.hpp"
#include "cmdline/rules.hpp"
#include "support/expect_throw.hpp"

namespace {

using kavlo::cmdline::Grammar;
using kavlo::cmdline::Level;
using Calls = std::vector<std::pair<std::string, std::string>>;

// A table whose rules write down what they were called with.
Level recording_table(Calls& calls) {
  const auto record = [&calls](std::string_view option, std::string_view value) {
    calls.emplace_back(option, value);
  };
  return {
      .prog = "demo",
      .usage = "Usage: demo [OPTION]...",
      .groups = {
          {.heading = "First",
           .options = {{{"--size"}, "N", "how big", record},
                       {{"--loud"}, "", "a flag whose help takes two lines", record},
                       {{"--long-enough-name"}, "VALUE", "goes on the next line", record}},
           .notes = "A note.\n\nA second one."},
          {.heading = "Second, whose heading goes on past the width",
           .options = {{.flags = {"--mode"},
                        .metavar = "KIND",
                        .help = "one of:",
                        .apply = record,
                        .choices = {{"a", "the first"}, {"longer", "the second, in two lines"}}},
                       {.flags = {"-h", "--help"},
                        .help = "show this help",
                        .apply = record,
                        .ends_parsing = true}}},
      }};
}

// Laid out by the one formatter for 42 columns: the help column is at 20, and the help texts,
// the notes, a long heading and the choices wrap.
TEST(CmdlineOptionTable, LaysOutGroupsOptionsChoicesAndNotes) {
  Calls calls;
  Grammar grammar;
  grammar.program = recording_table(calls);
  EXPECT_EQ(kavlo::cmdline::HelpFormatter(grammar, 42).help(grammar.program),
            "Usage: demo [OPTION]...\n"
            "\n"
            "First:\n"
            "  --size N          how big\n"
            "  --loud            a flag whose help\n"
            "                    takes two lines\n"
            "  --long-enough-name VALUE\n"
            "                    goes on the next\n"
            "                    line\n"
            "\n"
            "  A note.\n"
            "\n"
            "  A second one.\n"
            "\n"
            "Second, whose heading goes on past the\n"
            "width:\n"
            "  --mode KIND       one of:\n"
            "    a               the first\n"
            "    longer          the second, in two\n"
            "                    lines\n"
            "  -h, --help        show this help\n");
  EXPECT_TRUE(calls.empty());
}

TEST(CmdlineOptionTable, GivesEachRuleItsOptionAndValueInOrder) {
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
    EXPECT_EQ(kavlo::cmdline::parse_exact(recording_table(calls), c.args), c.whole);
    EXPECT_EQ(calls, c.calls) << testing::PrintToString(c.args);
  }
}

TEST(CmdlineOptionTable, RefusesWhatTheTableDoesNotAllow) {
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
    KAVLO_EXPECT_THROW_MSG((void)kavlo::cmdline::parse_exact(recording_table(calls), args),
                           kavlo::cmdline::UsageError, message);
  }
}

}  // namespace
