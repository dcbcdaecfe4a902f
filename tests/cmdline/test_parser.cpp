// The engine's two sets of rules on tables of their own: the exact rules with a program's own
// wording, and argparse's rules reaching the options of groups.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/parser.hpp"
#include "cmdline/rules.hpp"
#include "support/expect_throw.hpp"

namespace {

using kavlo::cmdline::Grammar;
using kavlo::cmdline::Level;
using kavlo::cmdline::Refusals;

// A program whose help does not end parsing, and that names every word it can't take an
// unknown option.
struct Flags {
  std::vector<std::string> taken;
  Level level;

  Flags() {
    level.groups = {{.heading = "Options",
                     .options = {{{"--name"},
                                  "TEXT",
                                  "",
                                  [this](const std::string& v) { taken.push_back("name=" + v); }},
                                 {{"-h", "--help"}, "", "", [this](const std::string&) {
                                    taken.emplace_back("help");
                                  }}}}};
  }
};

Refusals plain_wording() {
  const auto unknown = [](const std::string& name) { return "unknown option " + name; };
  return {
      .not_an_option =
          [unknown](const std::string& word) { return unknown(word.substr(0, word.find('='))); },
      .unknown_option = unknown,
      .takes_no_value = unknown};
}

TEST(CmdlineExactRules, ReadsOnAfterAFlagThatDoesNotEndParsing) {
  Flags flags;
  const std::vector<std::string> words = {"-h", "--name", "-h", "--help", "--name=a=b"};
  EXPECT_TRUE(kavlo::cmdline::parse_exact(flags.level, words, plain_wording()));
  EXPECT_EQ(flags.taken, (std::vector<std::string>{"help", "name=-h", "help", "name=a=b"}));
}

TEST(CmdlineExactRules, WordsRefusalsAsTheProgramSays) {
  const struct {
    std::vector<std::string> words;
    const char* plain;
    const char* quoted;
  } cases[] = {
      {{"x=1"}, "unknown option x", "unexpected argument 'x=1'"},
      {{"-h=1"}, "unknown option -h", "unexpected argument '-h=1'"},
      {{"--"}, "unknown option --", "unexpected argument '--'"},
      {{""}, "unknown option ", "unexpected argument ''"},
      {{"--=a"}, "unknown option --", "unknown option '--'"},
      {{"--nam", "a"}, "unknown option --nam", "unknown option '--nam'"},
      {{"--help=1"}, "unknown option --help", "option --help takes no value"},
      {{"--name"}, "option --name needs a value", "option --name needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Flags flags;
    KAVLO_EXPECT_THROW_MSG((void)kavlo::cmdline::parse_exact(flags.level, c.words, plain_wording()),
                           kavlo::cmdline::UsageError, c.plain);
    KAVLO_EXPECT_THROW_MSG((void)kavlo::cmdline::parse_exact(flags.level, c.words),
                           kavlo::cmdline::UsageError, c.quoted);
  }
}

TEST(CmdlineExactRules, PassesOnTheRulesOwnUsageErrors) {
  Level level;
  level.options = {{{"--port"}, "N", "", [](const std::string& option, const std::string& value) {
                      throw kavlo::cmdline::UsageError("invalid value for " + option + ": " +
                                                       value);
                    }}};
  const std::vector<std::string> words = {"--port=x"};
  KAVLO_EXPECT_THROW_MSG((void)kavlo::cmdline::parse_exact(level, words),
                         kavlo::cmdline::UsageError, "invalid value for --port: x");
}

// By argparse's rules, the options of groups are options like the others: shortened, and
// listed in the usage; an option that ends parsing ends it without a text to print.
TEST(CmdlineArgparseRules, ReachTheOptionsOfGroups) {
  std::vector<std::string> taken;
  Grammar grammar;
  grammar.program.prog = "demo";
  grammar.program.options = {kavlo::cmdline::help_option()};
  grammar.program.groups = {
      {.heading = "More",
       .options = {{{"--colour"}, "C", "", [&](const std::string& v) { taken.push_back(v); }},
                   {.flags = {"--stop"},
                    .apply = [&](const std::string&) { taken.emplace_back("stop"); },
                    .ends_parsing = true}}}};

  kavlo::cmdline::ParseOutcome outcome = kavlo::cmdline::parse(grammar, {"--col", "red"}, 80);
  EXPECT_FALSE(outcome.finished);
  EXPECT_EQ(taken, std::vector<std::string>{"red"});

  taken.clear();
  outcome = kavlo::cmdline::parse(grammar, {"--st", "--bogus"}, 80);
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(taken, std::vector<std::string>{"stop"});

  outcome = kavlo::cmdline::parse(grammar, {"--colour"}, 80);
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.err,
            "usage: demo [-h] [--colour C] [--stop]\n"
            "demo: error: argument --colour: expected one argument\n");
}

}  // namespace
