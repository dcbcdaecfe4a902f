/*
 * These tests drive the simulator's command-line parser in process: parse_command_line turns an
 * argument vector into a CommandLine carrying a mode and an Options value. The tests cover the
 * defaults, both "--opt value" and "--opt=value" spellings, fault options given in any order,
 * output and device ranges, and the early stop at help or version. A parameterised suite checks
 * the exact UsageError message for each rejected input. The help test ties help_text to the
 * parser: every option named in the help is fed back through parse and must not be reported as
 * unknown. No process runs here, so errors appear as thrown UsageError rather than as exit
 * statuses.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/errors.hpp"
#include "sim/options.hpp"
#include "support/case_names.hpp"
#include "support/expect_throw.hpp"

namespace {

using kavlo::sim::CommandLine;
using kavlo::sim::FaultKind;
using kavlo::sim::Options;
using kavlo::sim::Rights;
using kavlo::sim::User;
using Args = std::vector<std::string>;

// Errors propagate as exceptions; callers that expect success rely on nothing being thrown.
CommandLine parse(const Args& args) {
  return kavlo::sim::parse_command_line(args);
}

TEST(SimCommandLine, DefaultsDescribeAnEightOutputDeviceOnLoopback) {
  // An empty argument list yields the defaults.
  const Options o = parse({}).options;
  EXPECT_EQ(o.listen, "127.0.0.1");
  // listen_port() is a method, not a field, because its result depends on --tls: 8080 here and
  // 8443 below.
  EXPECT_EQ(o.listen_port(), 8080);
  EXPECT_EQ(o.path, "/kavlo.json");
  EXPECT_EQ(o.outputs, 8);
  EXPECT_EQ(o.name, "kavlo-sim");
  EXPECT_EQ(o.serial, "KS-0000001");
  // count() is in seconds, so the default pulse delay is one second.
  EXPECT_EQ(o.pulse_delay.count(), 1.0);
  EXPECT_TRUE(o.users.empty());
  EXPECT_FALSE(o.stop_after.has_value());
  EXPECT_FALSE(o.fault.has_value());
  EXPECT_FALSE(o.quiet);
  EXPECT_FALSE(o.tls);
  // --tls without --port moves the default port from 8080 to 8443.
  EXPECT_EQ(parse({"--tls"}).options.listen_port(), 8443);
}

TEST(SimCommandLine, TakesValuesAfterABlankOrAnEqualsSign) {
  // "--serial=X=1" splits at the first '=', so the value keeps its own '=' and becomes "X=1". Port
  // 0 and outputs 0 lie within the accepted ranges.
  const Options o = parse({"--port=0",
                           "--outputs",
                           "0",
                           "--pulse-delay",
                           "0.2",
                           "--stop-after=1.5",
                           "--name",
                           "lab bench",
                           "--serial=X=1",
                           "--path",
                           "/api/kavlo.json",
                           "--listen",
                           "::1",
                           "--quiet",
                           "--journal",
                           "j.jsonl",
                           "--url-file=u",
                           "--user",
                           "bob:pw:ro",
                           "--user=carol:a:b:rw",
                           "--users-file",
                           "more",
                           "--send-timeout=0.25"})
                        .options;
  EXPECT_EQ(o.listen_port(), 0);
  EXPECT_EQ(o.outputs, 0);
  EXPECT_EQ(o.pulse_delay.count(), 0.2);
  ASSERT_TRUE(o.stop_after.has_value());
  EXPECT_EQ(o.stop_after->count(), 1.5);
  // --send-timeout has a default, so it is a plain duration rather than an optional like
  // stop_after.
  EXPECT_EQ(o.send_timeout.count(), 0.25);
  EXPECT_EQ(o.name, "lab bench");
  EXPECT_EQ(o.serial, "X=1");
  EXPECT_EQ(o.path, "/api/kavlo.json");
  EXPECT_EQ(o.listen, "::1");
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.journal, "j.jsonl");
  EXPECT_EQ(o.url_file, "u");
  // A --user value splits at its first and last colons: "carol:a:b:rw" gives name carol, password
  // "a:b" and rights rw.
  EXPECT_EQ(o.users, (std::vector<User>{{"bob", "pw", Rights::read_only},
                                        {"carol", "a:b", Rights::read_write}}));
  // Only the path is kept at parse time. In the process tests, an unreadable users file exits with
  // status 1, not the usage status 2.
  EXPECT_EQ(o.users_files, std::vector<std::filesystem::path>{"more"});
}

TEST(SimCommandLine, JoinsTheFaultOptionsInAnyOrder) {
  // --fault-body, --fault-content-type and --fault-method come before --fault and are still
  // accepted. The rejected cases below give these options without a --fault at all.
  const Options status = parse({"--fault-body", "<p>no</p>", "--fault", "status:503",
                                "--fault-content-type", "text/html", "--fault-method", "POST"})
                             .options;
  ASSERT_TRUE(status.fault.has_value());
  EXPECT_EQ(status.fault->kind, FaultKind::status);
  EXPECT_EQ(status.fault->status, 503);
  EXPECT_EQ(status.fault->body, "<p>no</p>");
  EXPECT_EQ(status.fault->content_type, "text/html");
  EXPECT_EQ(status.fault->method, "POST");

  // --drip-interval is accepted before the --fault drip it depends on.
  const Options drip = parse({"--drip-interval", "0.05", "--fault", "drip"}).options;
  EXPECT_EQ(drip.fault->kind, FaultKind::drip);
  EXPECT_EQ(drip.fault->drip_interval.count(), 0.05);
  // Without --fault-method, the fault's method stays unset rather than taking a default value.
  EXPECT_FALSE(drip.fault->method.has_value());

  const Options huge = parse({"--fault=huge", "--huge-size=1000"}).options;
  EXPECT_EQ(huge.fault->kind, FaultKind::huge);
  EXPECT_EQ(huge.fault->huge_size, 1000U);

  // --cert and --key are accepted only together and only with --tls, as the error cases below
  // require.
  const Options tls = parse({"--tls", "--cert", "c.pem", "--key", "k.pem"}).options;
  EXPECT_EQ(tls.cert, "c.pem");
  EXPECT_EQ(tls.key, "k.pem");
}

TEST(SimCommandLine, ReadsTheStuckOutputsAsASetOfIds) {
  // Ranges expand and duplicates merge: "5-6,2,6" gives 5, 6, 2 and 6 again, which the set reduces
  // to {2, 5, 6}.
  EXPECT_EQ(parse({"--stuck-outputs", "5-6,2,6"}).options.stuck_outputs, (std::set<int>{2, 5, 6}));
  EXPECT_TRUE(parse({}).options.stuck_outputs.empty());
}

TEST(SimCommandLine, GivesTheFaultToTheDevicesOfTheList) {
  const Options one = parse({"--fault", "drop"}).options;
  // --devices defaults to 1, and a fault with no --fault-devices reaches that device.
  EXPECT_EQ(one.devices, 1U);
  EXPECT_TRUE(one.fault_of(1).has_value());

  const Options many =
      parse({"--devices=8", "--fault-devices", "2,5-7,5", "--fault", "hang"}).options;
  EXPECT_EQ(many.devices, 8U);
  EXPECT_EQ(many.fault_devices, (std::vector<kavlo::sim::DeviceRange>{{2, 2}, {5, 7}, {5, 5}}));
  std::vector<std::size_t> faulted;
  for (std::size_t device = 1; device <= many.devices; ++device) {
    if (const std::optional<kavlo::sim::Fault> fault = many.fault_of(device)) {
      EXPECT_EQ(fault->kind, FaultKind::hang);
      faulted.push_back(device);
    }
  }
  // fault_of tests membership across the ranges, so 5, named twice, is counted once: 2, 5, 6 and
  // 7.
  EXPECT_EQ(faulted, (std::vector<std::size_t>{2, 5, 6, 7}));

  const Options all = parse({"--devices", "3", "--fault", "empty"}).options;
  // Without --fault-devices every device gets the fault; the last device, 3, stands for the rest.
  EXPECT_TRUE(all.fault_of(3).has_value());
  // The devices take consecutive ports: 55536 + 9999 = 65535, the last port, so this fits. From
  // 55537 it fails, as an error case below shows.
  EXPECT_EQ(parse({"--devices", "10000", "--port", "55536"}).options.devices, 10000U);
}

TEST(SimCommandLine, StopsAtHelpOrVersion) {
  // Parsing stops at --help, so the --bogus after it raises no error.
  EXPECT_EQ(parse({"--port", "1", "--help", "--bogus"}).mode, CommandLine::Mode::help);
  EXPECT_EQ(parse({"-h"}).mode, CommandLine::Mode::help);
  // "extra" after --version would otherwise be an unexpected argument.
  EXPECT_EQ(parse({"--version", "extra"}).mode, CommandLine::Mode::version);
  EXPECT_EQ(parse({}).mode, CommandLine::Mode::run);
}

// The help is made from the parser's own table; its prose may still name options, and those
// must be ones the parser knows.
TEST(SimCommandLine, HelpNamesOnlyOptionsThatItParses) {
  const std::string help = kavlo::sim::help_text(80);
  int named = 0;
  // Every "--name" in the text (<regex> draws false warnings from GCC 12 in sanitizer builds).
  for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
    std::size_t end = at + 2;
    // A name runs over lowercase letters and hyphens, so "--port N" and "--port=" both give
    // "--port".
    while (end < help.size() && ((help[end] >= 'a' && help[end] <= 'z') || help[end] == '-')) {
      ++end;
    }
    // A bare "--" with no name, or a run of dashes such as "---", names no option and is skipped.
    if (end == at + 2 || help[at + 2] == '-') {
      continue;
    }
    ++named;
    const std::string option = help.substr(at, end - at);
    // Alone, many options are rejected for other reasons: a missing value, or a rule such as
    // needing --tls. Only an "unknown option" message counts as a failure.
    try {
      (void)parse({option});
    } catch (const kavlo::sim::UsageError& error) {
      EXPECT_FALSE(std::string(error.what()).starts_with("unknown option")) << error.what();
    }
  }
  // The lower bound guards against a help format that the scan cannot read, which would otherwise
  // pass by finding nothing.
  EXPECT_GT(named, 25);
}

struct ErrorCase {
  Args args;
  // The whole message the UsageError must carry, not a prefix.
  const char* message;
};

// gtest calls this overload to show a case's arguments, separated by spaces, in failure output.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  for (const std::string& arg : c.args) {
    *os << arg << ' ';
  }
}

class SimBadCommandLine : public testing::TestWithParam<ErrorCase> {};

TEST_P(SimBadCommandLine, IsAUsageErrorSayingWhatIsWrong) {
  // Every case must be rejected with UsageError carrying the case's message.
  KAVLO_EXPECT_THROW_MSG((void)parse(GetParam().args), kavlo::sim::UsageError, GetParam().message);
}

// The suite covers several edge cases. "--usr=bob:secret:rw" reports only the name before '=', and
// "-p" counts as an argument, not an option. "--listen=" is an empty value, not a missing one.
// Port 65535 with two devices fails because the second would need port 65536. "--fault-devices"
// rejects reversed, zero, empty and half-open ranges alike.
INSTANTIATE_TEST_SUITE_P(
    Errors, SimBadCommandLine,
    testing::Values(
        ErrorCase{{"--bogus"}, "unknown option '--bogus'"},
        ErrorCase{{"--usr=bob:secret:rw"}, "unknown option '--usr'"},
        ErrorCase{{"extra"}, "unexpected argument 'extra'"},
        ErrorCase{{"-p", "1"}, "unexpected argument '-p'"},
        ErrorCase{{"--port"}, "option --port needs a value"},
        ErrorCase{{"--quiet=yes"}, "option --quiet takes no value"},
        ErrorCase{{"--port", "65536"},
                  "invalid value for --port: '65536' (expected a whole number from 0 to 65535)"},
        ErrorCase{{"--port", "-1"},
                  "invalid value for --port: '-1' (expected a whole number from 0 to 65535)"},
        ErrorCase{{"--port", "80a"},
                  "invalid value for --port: '80a' (expected a whole number from 0 to 65535)"},
        ErrorCase{{"--outputs", "1001"},
                  "invalid value for --outputs: '1001' (expected a whole number from 0 to 1000)"},
        ErrorCase{{"--stuck-outputs", "3-2"},
                  "invalid value for --stuck-outputs: '3-2' (expected output IDs and ranges such "
                  "as 2,5-7)"},
        ErrorCase{{"--stuck-outputs", "0"},
                  "invalid value for --stuck-outputs: '0' (expected output IDs and ranges such "
                  "as 2,5-7)"},
        ErrorCase{{"--outputs", "4", "--stuck-outputs", "2,5"},
                  "--stuck-outputs names output 5, but there are only 4"},
        ErrorCase{{"--pulse-delay", "0"},
                  "invalid value for --pulse-delay: '0' (expected a number of seconds above 0, "
                  "such as 0.5)"},
        ErrorCase{{"--stop-after", "nan"},
                  "invalid value for --stop-after: 'nan' (expected a number of seconds above 0, "
                  "such as 0.5)"},
        ErrorCase{{"--stop-after", "1s"},
                  "invalid value for --stop-after: '1s' (expected a number of seconds above 0, "
                  "such as 0.5)"},
        ErrorCase{{"--send-timeout", "0"},
                  "invalid value for --send-timeout: '0' (expected a number of seconds above 0, "
                  "such as 0.5)"},
        ErrorCase{{"--path", "kavlo.json"},
                  "invalid value for --path: 'kavlo.json' (it must start with /)"},
        ErrorCase{{"--path", "/a b"},
                  "invalid value for --path: '/a b' (only letters, digits, / and -._~!$&'()*+,;=:@ "
                  "may stand in a path)"},
        ErrorCase{{"--path", "/kavlo.json?x=1"},
                  "invalid value for --path: '/kavlo.json?x=1' (only letters, digits, / and "
                  "-._~!$&'()*+,;=:@ may stand in a path)"},
        ErrorCase{{"--path", "/caf\xc3\xa9%20"},
                  "invalid value for --path: '/caf\xc3\xa9%20' (only letters, digits, / and "
                  "-._~!$&'()*+,;=:@ may stand in a path)"},
        ErrorCase{{"--listen="},
                  "invalid value for --listen: '' (expected an address or host name)"},
        ErrorCase{{"--user", "bob:secret"},
                  "invalid value for --user: expected NAME:PASSWORD:rw or NAME:PASSWORD:ro"},
        ErrorCase{{"--user", "bob:secret:all"},
                  "invalid value for --user: the rights after the last colon must be rw or ro"},
        ErrorCase{{"--fault", "teapot"},
                  "invalid value for --fault: 'teapot' (expected status:CODE, not-json, empty, "
                  "hang, drip, huge or drop)"},
        ErrorCase{{"--fault", "status:99"},
                  "invalid value for --fault: 'status:99' (the status must be a number from 100 "
                  "to 599)"},
        ErrorCase{{"--fault", "status:"},
                  "invalid value for --fault: 'status:' (the status must be a number from 100 to "
                  "599)"},
        ErrorCase{{"--fault", "drop", "--fault", "hang"}, "--fault can be given only once"},
        ErrorCase{{"--fault-body", "x"}, "--fault-body needs --fault status:CODE"},
        ErrorCase{{"--fault", "drop", "--fault-body", "x"},
                  "--fault-body needs --fault status:CODE"},
        ErrorCase{{"--fault-content-type", "text/html", "--fault", "empty"},
                  "--fault-content-type needs --fault status:CODE"},
        ErrorCase{{"--fault-method", "GET"}, "--fault-method needs --fault"},
        ErrorCase{{"--fault", "drop", "--fault-method", "PUT"},
                  "invalid value for --fault-method: 'PUT' (expected GET or POST)"},
        ErrorCase{{"--drip-interval", "1", "--fault", "hang"},
                  "--drip-interval needs --fault drip"},
        ErrorCase{{"--huge-size", "10"}, "--huge-size needs --fault huge"},
        ErrorCase{{"--fault", "huge", "--huge-size", "0"},
                  "invalid value for --huge-size: '0' (expected a number of bytes from 1 to 2^40)"},
        ErrorCase{{"--devices", "0"},
                  "invalid value for --devices: '0' (expected a whole number from 1 to 10000)"},
        ErrorCase{{"--devices", "10001"},
                  "invalid value for --devices: '10001' (expected a whole number from 1 to 10000)"},
        ErrorCase{{"--devices", "2", "--port", "65535"},
                  "--devices 2 from port 65535 goes past port 65535"},
        ErrorCase{{"--devices", "10000", "--tls", "--port=55537"},
                  "--devices 10000 from port 55537 goes past port 65535"},
        ErrorCase{{"--fault-devices", "1"}, "--fault-devices needs --fault"},
        ErrorCase{{"--devices", "3", "--fault", "drop", "--fault-devices", "1,2-4"},
                  "--fault-devices names device 4, but there are only 3"},
        ErrorCase{{"--fault", "drop", "--fault-devices", "2"},
                  "--fault-devices names device 2, but there are only 1"},
        ErrorCase{{"--fault", "drop", "--fault-devices", "3-2"},
                  "invalid value for --fault-devices: '3-2' (expected device numbers and ranges "
                  "such as 2,5-7)"},
        ErrorCase{{"--fault", "drop", "--fault-devices", "0"},
                  "invalid value for --fault-devices: '0' (expected device numbers and ranges "
                  "such as 2,5-7)"},
        ErrorCase{{"--fault", "drop", "--fault-devices", "1,,2"},
                  "invalid value for --fault-devices: '1,,2' (expected device numbers and ranges "
                  "such as 2,5-7)"},
        ErrorCase{{"--fault", "drop", "--fault-devices", "1-"},
                  "invalid value for --fault-devices: '1-' (expected device numbers and ranges "
                  "such as 2,5-7)"},
        ErrorCase{{"--fault", "drop", "--fault-devices="},
                  "invalid value for --fault-devices: '' (expected device numbers and ranges "
                  "such as 2,5-7)"},
        ErrorCase{{"--tls", "--cert", "c.pem"}, "--cert and --key go together"},
        ErrorCase{{"--cert", "c.pem", "--key", "k.pem"}, "--cert and --key need --tls"},
        ErrorCase{{"--ca-out", "ca.pem"}, "--ca-out needs --tls"},
        ErrorCase{{"--tls", "--cert", "c.pem", "--key", "k.pem", "--ca-out", "ca.pem"},
                  "--ca-out writes the generated certificate authority: not with --cert"}),
    kavlo::test::NameBy<&ErrorCase::args>{});

}  // namespace
