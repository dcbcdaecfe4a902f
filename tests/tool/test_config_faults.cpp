// The configuration's faults as kavlo reports them, the executable run as a process: a lone
// device's stops the run, a group member's is that member's own; each with its message, its
// status and, under -v, its trace (the kind of a fault included), before any exchange.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tool_process.hpp"

namespace {

using kavlo::test::ProcessResult;

constexpr const char* bad_timeout =
    "Invalid timeout 'soon': expecting a number of seconds greater than 0, at most 86400";

class ConfigFaults : public kavlo::test::ToolRunTest {
 protected:
  // The file holds a device whose host section sets a bad timeout, a group g whose members are an
  // invalid IPv6 URL and bad, and a group loop that lists itself.
  ConfigFaults() {
    write_config(
        "[bad]\nurl = http://192.0.2.5\n[192.0.2.5]\ntimeout = soon\n"
        "[g]\ndevices = http://[::1/ bad\n[loop]\ndevices = loop\n");
  }

  // The trace's first steps in a run that read the test's file.
  [[nodiscard]] std::string read_steps() const {
    return "Trace (most recent step last):\n  parsing the command line\n  reading the "
           "configuration file " +
           config_.string() + "\n";
  }
};

// Each case exits 1 with nothing on stdout; -v adds the trace ending in the fault's type, and only
// the timeout case reaches the URL-completion step, while without -v only the message is printed.
TEST_F(ConfigFaults, ALoneDevicesFaultEndsTheRunWithItsMessageAndKind) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-v", "--timeout", "x", "http://192.0.2.1", "get"},
       "Invalid timeout 'x': expecting a number of seconds greater than 0, at most 86400\n"
       "Trace (most recent step last):\n  parsing the command line\n  reading the configuration\n"
       "  completing the device URL\n"
       "kavlo::KavloException: Invalid timeout 'x': expecting a number of seconds greater than 0, "
       "at most 86400\n"},
      {{"-v", "http://[::1/", "get"},
       "Internal error:  Invalid IPv6 URL\nTrace (most recent step last):\n"
       "  parsing the command line\n  reading the configuration\n"
       "kavlo::cli::UrlSplitError: Invalid IPv6 URL\n"},
      {{"-v", "--parallel", "0", "http://192.0.2.1", "get"},
       "Invalid parallel '0': expecting a whole number from 1 to 1024\n"
       "Trace (most recent step last):\n  parsing the command line\n  reading the configuration\n"
       "kavlo::KavloException: Invalid parallel '0': expecting a whole number from 1 to 1024\n"},
      {{"--timeout", "x", "http://192.0.2.1", "set", "1", "on"},
       "Invalid timeout 'x': expecting a number of seconds greater than 0, at most 86400\n"},
  };
  for (const auto& c : cases) {
    // Labels a failure with the case's first two arguments.
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    const ProcessResult result = kavlo::test::run_tool(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(ConfigFaults, AFileOrGroupThatCantBeReadEndsTheRun) {
  // A missing file fails at the reading step, naming the error kind in the message.
  const ProcessResult missing = kavlo::test::run_tool(
      {"-v", "-c", (dir_.path() / "missing.ini").string(), "http://192.0.2.1", "get"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "Failed reading config (FileNotFoundError)\n"
            "Trace (most recent step last):\n  parsing the command line\n"
            "  reading the configuration file " +
                (dir_.path() / "missing.ini").string() +
                "\nkavlo::KavloException: Failed reading config (FileNotFoundError)\n");

  // A group naming itself is caught while the file is read, before any device is contacted.
  const ProcessResult loop = kavlo({"-v", "loop", "get"});
  EXPECT_EQ(loop.exit_code, 1);
  EXPECT_EQ(loop.out, "");
  EXPECT_EQ(loop.err, "Group 'loop' names itself: 'loop' -> 'loop'\n" + read_steps() +
                          "kavlo::KavloException: Group 'loop' names itself: 'loop' -> 'loop'\n");
}

// Members fail one by one, in the group's order, each line prefixed by its name; get still prints
// the table header, and info --json reports each failed member with ok false and kind settings.
TEST_F(ConfigFaults, AMembersFaultIsThatMembersOwn) {
  const ProcessResult get = kavlo({"-v", "g", "get"});
  EXPECT_EQ(get.exit_code, 1);
  EXPECT_EQ(get.out, "device\tid\tState\tAction\tDelay\tCurrent\tPFactor\tLoad\tEnergy\tName\n");
  EXPECT_EQ(get.err, "http://[::1/: Internal error:  Invalid IPv6 URL\n" + read_steps() +
                         "kavlo::cli::UrlSplitError: Invalid IPv6 URL\nbad: " + bad_timeout + "\n" +
                         read_steps() + "  completing the device URL\n" +
                         "kavlo::KavloException: " + bad_timeout + "\n");

  const ProcessResult info = kavlo({"--json", "g", "info"});
  EXPECT_EQ(info.exit_code, 1);
  EXPECT_EQ(
      info.out,
      std::string(R"([{"device":"http://[::1/","group":"g","url":"http://[::1/","ok":false,)") +
          R"("error":"Internal error:  Invalid IPv6 URL","kind":"settings"},)" +
          R"({"device":"bad","group":"g","url":"bad","ok":false,"error":")" + bad_timeout +
          R"(","kind":"settings"}])"
          "\n");
  const std::string member_lines =
      "http://[::1/: Internal error:  Invalid IPv6 URL\nbad: " + std::string(bad_timeout) + "\n";
  EXPECT_EQ(info.err, member_lines);

  // set prints nothing to stdout, only the same member lines as info.
  const ProcessResult set = kavlo({"g", "set", "1", "on"});
  EXPECT_EQ(set.exit_code, 1);
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, member_lines);
}

}  // namespace
