// The kavlo executable as a user runs it: against kavlo-sim over HTTP and HTTPS, checking its
// standard output, standard error, exit status and what the device received.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/simulator_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using kavlo::test::ProcessResult;
using kavlo::test::SimulatorProcess;
using Env = std::map<std::string, std::string>;

class KavloTool : public testing::Test {
 protected:
  // Runs kavlo with `args`; no configuration file unless the test names one.
  static ProcessResult kavlo(std::vector<std::string> args, Env env = {},
                             const kavlo::test::StdoutTarget& stdout_target = {}) {
    return kavlo::test::run_tool(std::move(args), std::move(env), std::chrono::seconds(30),
                                 stdout_target);
  }

  fs::path write_file(const std::string& name, const std::string& text) const {
    return dir_.write(name, text);
  }

  kavlo::test::TempDir dir_;
};

using Methods = std::vector<std::string>;

void expect_result(const ProcessResult& result, int exit_code, const std::string& out,
                   const std::string& err) {
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, exit_code);
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, err);
}

TEST_F(KavloTool, VersionAndHelp) {
  const ProcessResult version = kavlo({"--version"});
  expect_result(version, 0, "kavlo (version " KAVLO_EXPECTED_VERSION ")\n", "");

  const ProcessResult help = kavlo({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  for (const char* text : {"Kavlo device URL", "M2M API username", "device command",
                           "show device info", "Report bugs to: "}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  const ProcessResult set_help = kavlo({"dev", "set", "-h"}, {{"COLUMNS", "400"}});
  EXPECT_EQ(set_help.exit_code, 0);
  EXPECT_NE(set_help.out.find("output ID and action pairs (valid actions: ['OFF', 'ON', "
                              "'SHORT_OFF', 'SHORT_ON', 'TOGGLE', 'NOCHANGE', 'IGNORED'])"),
            std::string::npos)
      << set_help.out;
}

TEST_F(KavloTool, UsageErrorsEndWithStatusTwoAndNoRequest) {
  SimulatorProcess sim;
  const std::vector<std::vector<std::string>> command_lines = {
      {sim.url()},
      {sim.url(), "info", "extra"},
      {sim.url(), "set"},
      {sim.url(), "get", "-u", "admin"},
      {sim.url(), "--c", "x", "get"},
      {sim.url(), "reboot"},
  };
  for (const auto& command_line : command_lines) {
    const ProcessResult result = kavlo(command_line);
    EXPECT_EQ(result.exit_code, 2) << command_line.back();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("usage: kavlo", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(": error: "), std::string::npos) << result.err;
  }
  EXPECT_TRUE(sim.journal().empty());
}

TEST_F(KavloTool, InfoGetAndSetOverHttp) {
  SimulatorProcess sim(
      {"--outputs", "4", "--name", "Rack 4", "--serial", "KV-0042", "--user", "admin:s3cret:rw"});
  const std::vector<std::string> login = {"-u", "admin", "-p", "s3cret", sim.url()};
  auto with = [&](std::vector<std::string> words) {
    std::vector<std::string> args = login;
    args.insert(args.end(), words.begin(), words.end());
    return args;
  };

  const ProcessResult info = kavlo(with({"info"}));
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(info.out.rfind("Agent\n", 0), 0u) << info.out;
  EXPECT_NE(info.out.find("\n   DeviceName          Rack 4\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\n   SerialNumber        KV-0042\n"), std::string::npos);
  EXPECT_EQ(info.out.find("\nOutputs\n"), std::string::npos);
  EXPECT_EQ(info.out.find("Output 1"), std::string::npos);

  const ProcessResult set = kavlo(with({"set", "1", "off", "2", "ON", "4", "toggle"}));
  expect_result(set, 0, "", "");

  const ProcessResult get = kavlo(with({"g", "2", "1", "--no-header", "--action-int", "-d", ","}));
  EXPECT_EQ(get.exit_code, 0) << get.err;
  ASSERT_EQ(std::count(get.out.begin(), get.out.end(), '\n'), 2) << get.out;
  EXPECT_EQ(get.out.rfind("2,1,1,", 0), 0u) << get.out;
  EXPECT_NE(get.out.find("\n1,0,0,"), std::string::npos) << get.out;

  const ProcessResult table = kavlo(with({"get"}));
  EXPECT_EQ(table.exit_code, 0);
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
            "id\tState\tAction\tDelay\tCurrent\tPFactor\tLoad\tEnergy\tName");
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 5);
  EXPECT_NE(table.out.find("\n4\t1\tTOGGLE\t"), std::string::npos) << table.out;

  // info: one read; set: a read, then one control document; get: two reads each.
  EXPECT_EQ(sim.methods(), (Methods{"GET", "GET", "POST", "GET", "GET", "GET", "GET"}));
  const auto journal = sim.journal();
  EXPECT_EQ(
      journal[2]["body"],
      R"({"Outputs": [{"ID": 1, "Action": 0}, {"ID": 2, "Action": 1}, {"ID": 4, "Action": 4}]})");
  for (const auto& line : journal) {
    EXPECT_EQ(line["user"], "admin");
    EXPECT_EQ(line["target"], "/kavlo.json");
  }
}

TEST_F(KavloTool, DeviceByNameWithCredentialsAndCertificateFromTheConfiguration) {
  SimulatorProcess sim({"--tls", "--outputs", "2", "--user", "ops:from-file:rw"});
  const std::string host = sim.origin().substr(std::string("https://").size());
  fs::create_directory(dir_.path() / "certs");
  fs::copy_file(sim.ca_file(), dir_.path() / "certs" / "ca.pem");
  const fs::path config = write_file(
      "devices.ini", "[DEFAULT]\nuser = nobody\n\n[office]\nurl = " + sim.url() + "\n\n[" + host +
                         "]\nuser = ops\npassword = from-file\n"
                         "cert = certs/ca.pem\n");
  const ProcessResult get = kavlo({"-c", config.string(), "office", "get", "all"});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.err, "");
  EXPECT_EQ(std::count(get.out.begin(), get.out.end(), '\n'), 3) << get.out;

  // The same through KAVLO_CONFIG, with the environment's user winning over the file's.
  const ProcessResult refused =
      kavlo({"office", "get"}, {{"KAVLO_CONFIG", config.string()}, {"KAVLO_USER", "intruder"}});
  expect_result(refused, 1, "", "Invalid Username or Password\n");
  EXPECT_EQ(sim.methods(), (Methods{"GET", "GET", "GET"}));
}

// The host section of an IPv6 device is named with its brackets, "[[::1]:PORT]", and each port
// has its own: a read-only user's section is not passed over for DEFAULT's.
TEST_F(KavloTool, HostSectionsOfIpv6DevicesApply) {
  const std::vector<std::string> users = {"--listen",     "::1",    "--user",
                                          "viewer:pw:ro", "--user", "admin:admin:rw"};
  SimulatorProcess read_only(users);
  SimulatorProcess writable(users);
  ASSERT_EQ(read_only.host(), "::1");
  const auto section = [](const SimulatorProcess& sim) {
    return "[[::1]:" + std::to_string(sim.port()) + "]\n";
  };
  const fs::path config =
      write_file("devices.ini", "[DEFAULT]\nuser = admin\npassword = admin\n" + section(read_only) +
                                    "user = viewer\npassword = pw\n" + section(writable) +
                                    "user = admin\npassword = admin\n");
  expect_result(kavlo({"-c", config.string(), read_only.url(), "set", "1", "off"}), 1, "",
                "Insufficient permissions to write\n");
  const ProcessResult switched = kavlo({"-c", config.string(), writable.url(), "set", "1", "off"});
  expect_result(switched, 0, "", "");
  ASSERT_FALSE(read_only.journal().empty());
  for (const auto& line : read_only.journal()) {
    EXPECT_EQ(line["user"], "viewer");
  }
  EXPECT_EQ(writable.journal().back()["user"], "admin");
  EXPECT_EQ(writable.journal().back()["status"], 200);
}

TEST_F(KavloTool, CertificateChecksOverHttps) {
  SimulatorProcess sim({"--tls", "--outputs", "1"});
  const std::vector<std::string> login = {"-u", "admin", "-p", "admin"};
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = login;
    args.insert(args.end(), extra.begin(), extra.end());
    return kavlo(args);
  };

  // The generated CA is not among the system's trusted certificates.
  expect_result(run({sim.url(), "info"}), 1, "", "Invalid certificate\n");

  const ProcessResult unverified = run({"-C", sim.url(), "set", "1", "on"});
  EXPECT_EQ(unverified.exit_code, 0);
  EXPECT_EQ(unverified.err, "Warning: certificate verification is off for " + sim.url() +
                                ": the device's identity is not checked\n");

  expect_result(run({"-C", "--no-cert-warning", sim.url(), "set", "1", "on"}), 0, "", "");
  EXPECT_EQ(sim.methods(), (Methods{"GET", "POST", "GET", "POST"}));
}

TEST_F(KavloTool, FamilyErrorsPrintTheirMessageAlone) {
  SimulatorProcess sim({"--outputs", "4", "--user", "viewer:pw:ro"});
  struct Case {
    std::vector<std::string> args;
    const char* err;
    Methods methods;
  };
  const Case cases[] = {
      {{"-u", "viewer", "-p", "wrong", sim.url(), "info"},
       "Invalid Username or Password\n",
       {"GET"}},
      {{"-u", "viewer", "-p", "pw", sim.url(), "set", "1", "on"},
       "Insufficient permissions to write\n",
       {"GET", "POST"}},
      {{"-u", "viewer", "-p", "pw", sim.url(), "get", "9"},
       "Invalid output ID '9', valid range is 1-4 or 'ALL'\n",
       {"GET"}},
      {{"-u", "viewer", "-p", "pw", sim.url(), "set", "1", "on", "1", "off"},
       "Multiple actions given for id '1' but expecting only one\n",
       {"GET"}},
      {{"-c", (dir_.path() / "missing.ini").string(), sim.url(), "info"},
       "Failed reading config (FileNotFoundError)\n",
       {}},
  };
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    expect_result(kavlo(c.args), 1, "", c.err);
    const auto all = sim.methods();
    EXPECT_EQ(Methods(all.begin() + static_cast<std::ptrdiff_t>(requests), all.end()), c.methods);
    requests = all.size();
  }
}

TEST_F(KavloTool, OtherFailuresAreInternalErrors) {
  SimulatorProcess sim({"--outputs", "2"});
  const std::string port = sim.origin().substr(sim.origin().rfind(':') + 1);
  const fs::path bad_utf8 = write_file("bad.ini", "[DEFAULT]\nuser = \xff\xfe\n");

  const ProcessResult bad_action =
      kavlo({"-u", "admin", "-p", "admin", sim.url(), "set", "1", "foo"});
  expect_result(bad_action, 1, "", "Internal error:  'foo' is not a valid ACTION\n");
  EXPECT_EQ(sim.methods(), (Methods{"GET"}));

  const ProcessResult bare = kavlo({"-u", "admin", "-p", "admin", "127.0.0.1:" + port, "info"});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.err.rfind("Internal error:  ", 0), 0u) << bare.err;

  const ProcessResult config = kavlo({"-c", bad_utf8.string(), sim.url(), "info"});
  EXPECT_EQ(config.exit_code, 1);
  EXPECT_EQ(config.err.rfind("Internal error:  ", 0), 0u) << config.err;
  EXPECT_EQ(sim.methods().size(), 1u);

  sim.stop();
  const ProcessResult unreachable = kavlo({"-u", "admin", "-p", "admin", sim.url(), "info"});
  expect_result(unreachable, 1, "",
                "Internal error:  Cannot reach " + sim.url() + ": Connection refused\n");
}

// A result that can't be written is a failure, as for printf and coreutils: into a full disk
// (/dev/full) or without a standard output. A run that writes nothing, or that failed already,
// keeps its own status and message.
TEST_F(KavloTool, WriteErrorsOfTheStandardOutputFailTheRun) {
  // Enough outputs for a table longer than the tool's output buffer: its first write fails while
  // the table is being printed.
  SimulatorProcess sim({"--outputs", "300"});
  const std::vector<std::string> login = {"-u", "admin", "-p", "admin", sim.url()};
  auto with = [&](std::vector<std::string> words) {
    std::vector<std::string> args = login;
    args.insert(args.end(), words.begin(), words.end());
    return args;
  };
  using kavlo::test::StdoutTarget;
  const StdoutTarget full = StdoutTarget::file("/dev/full");
  const StdoutTarget closed = StdoutTarget::closed();
  const std::string no_space = "kavlo: write error: No space left on device\n";
  const std::string bad_fd = "kavlo: write error: Bad file descriptor\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    StdoutTarget target;
    int exit_code;
    std::string err;  // exactly, or only its beginning for a usage error
    Methods methods;
  };
  const Case cases[] = {
      {"get into a full disk", with({"get"}), full, 1, no_space, {"GET", "GET"}},
      {"one output into a full disk", with({"get", "1"}), full, 1, no_space, {"GET", "GET"}},
      {"info into a full disk", with({"info"}), full, 1, no_space, {"GET"}},
      {"version into a full disk", {"--version"}, full, 1, no_space, {}},
      {"help into a full disk", {"--help"}, full, 1, no_space, {}},
      {"command help into a full disk", {"dev", "get", "-h"}, full, 1, no_space, {}},
      {"get without a standard output", with({"get", "1"}), closed, 1, bad_fd, {"GET", "GET"}},
      {"info without a standard output", with({"info"}), closed, 1, bad_fd, {"GET"}},
      {"version without a standard output", {"--version"}, closed, 1, bad_fd, {}},
      {"set writes nothing", with({"set", "1", "on"}), full, 0, "", {"GET", "POST"}},
      {"set without a standard output", with({"set", "2", "on"}), closed, 0, "", {"GET", "POST"}},
      {"a failed command keeps its message",
       with({"get", "999"}),
       full,
       1,
       "Invalid output ID '999', valid range is 1-300 or 'ALL'\n",
       {"GET"}},
      {"a usage error keeps its status", with({"reboot"}), closed, 2, "usage: kavlo", {}},
  };
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult result = kavlo(c.args, {}, c.target);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    if (c.exit_code == 2) {
      EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err);
    }
    const auto all = sim.methods();
    EXPECT_EQ(Methods(all.begin() + static_cast<std::ptrdiff_t>(requests), all.end()), c.methods);
    requests = all.size();
  }
}

TEST_F(KavloTool, UrlsAreCompletedWithTheDevicePath) {
  SimulatorProcess sim({"--outputs", "1"});
  const std::string authority = sim.origin().substr(std::string("http://").size());
  for (const std::string& device :
       {"http://" + authority, "HTTP://" + authority + "?", "http://" + authority + "#top"}) {
    SCOPED_TRACE(device);
    expect_result(kavlo({"-u", "admin", "-p", "admin", device, "set", "1", "on"}), 0, "", "");
  }
  // A URL with a path keeps it: the simulator answers "/" with a page that is not JSON.
  const ProcessResult root = kavlo({"-u", "admin", "-p", "admin", sim.origin() + "/", "info"});
  EXPECT_EQ(root.exit_code, 1);
  for (const auto& line : sim.journal()) {
    if (line["target"] != "/") {
      EXPECT_EQ(line["target"], "/kavlo.json");
    }
  }
  EXPECT_EQ(sim.journal().size(), 7u);
}

TEST_F(KavloTool, VerboseRunsTraceFailuresAndLogExchangesWithoutSecrets) {
  SimulatorProcess sim({"--outputs", "1", "--user", "admin:top-secret-pw:rw"});
  const ProcessResult quiet = kavlo({"-u", "admin", "-p", "wrong-pw", sim.url(), "info"});
  expect_result(quiet, 1, "", "Invalid Username or Password\n");

  const ProcessResult traced = kavlo({"-v", "-u", "admin", "-p", "wrong-pw", sim.url(), "info"});
  EXPECT_EQ(traced.exit_code, 1);
  EXPECT_EQ(traced.err.rfind("Invalid Username or Password\nTrace", 0), 0u) << traced.err;
  EXPECT_NE(traced.err.find("kavlo::AuthError: Invalid Username or Password"), std::string::npos)
      << traced.err;
  EXPECT_NE(traced.err.find("info: reading the device information"), std::string::npos)
      << traced.err;

  const ProcessResult logged =
      kavlo({"-vv", "-u", "admin", "-p", "top-secret-pw", sim.url(), "get"});
  EXPECT_EQ(logged.exit_code, 0) << logged.err;
  EXPECT_EQ(logged.err.rfind("HTTP GET " + sim.url() + " -> 200, ", 0), 0u) << logged.err;
  EXPECT_EQ(std::count(logged.err.begin(), logged.err.end(), '\n'), 2) << logged.err;

  for (const ProcessResult* result : {&quiet, &traced, &logged}) {
    EXPECT_EQ(result->err.find("top-secret-pw"), std::string::npos);
    EXPECT_EQ(result->err.find("wrong-pw"), std::string::npos);
    EXPECT_EQ(result->err.find("Authorization"), std::string::npos);
  }
}

// A password written into the device URL never reaches the error stream: not in the failure's
// line, not in a trace, not in the exchange log, whether the URL is typed or configured.
TEST_F(KavloTool, PasswordsInDeviceUrlsAreShownAsStars) {
  const struct {
    const char* device;
    const char* shown;  // how the failure line names the URL
  } cases[] = {
      {"//admin:SeCrEt@127.0.0.1:9", "//admin:***@127.0.0.1:9"},
      {"admin:SeCrEt@127.0.0.1:9", "admin:***@127.0.0.1:9"},
      {"http://admin:SeCrEt@127.0.0.1:9", "http://admin:***@127.0.0.1:9/kavlo.json"},
      {"HTTP://admin:SeCrEt@127.0.0.1:9/x", "http://admin:***@127.0.0.1:9/x"},
      {"http://admin:Se%43rEt@127.0.0.1:9", "http://admin:***@127.0.0.1:9/kavlo.json"},
      {"http://admin:Se:cr@Et@127.0.0.1:9", "http://admin:***@127.0.0.1:9/kavlo.json"},
      {"https://admin:SeCrEt@[::1]:9/kavlo.json", "https://admin:***@[::1]:9/kavlo.json"},
      {"http://SeCrEt@127.0.0.1:9", "http://***@127.0.0.1:9/kavlo.json"},
      {"http://admin%3ASeCrEt@127.0.0.1:9", "http://***@127.0.0.1:9/kavlo.json"},
  };
  for (const auto& c : cases) {
    std::string configured = c.device;  // a "%" is written "%%" in the configuration file
    for (std::size_t at = 0; (at = configured.find('%', at)) != std::string::npos; at += 2) {
      configured.insert(at, 1, '%');
    }
    const fs::path config = write_file("devices.ini", "[pdu]\nurl = " + configured);
    for (const std::vector<std::string>& program_options :
         {std::vector<std::string>{}, {"-v"}, {"-vv"}}) {
      for (const std::string device : {c.device, "pdu"}) {
        SCOPED_TRACE(device + " with " + std::to_string(program_options.size()) + " option(s)");
        std::vector<std::string> args = program_options;
        args.insert(args.end(),
                    {"--timeout", "5", "-u", "a", "-p", "b", "-c", config.string(), device, "get"});
        const ProcessResult result = kavlo(args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.find("SeCrEt"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Se%43rEt"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("cr@Et"), std::string::npos) << result.err;
        const std::string first_line = result.err.substr(0, result.err.find('\n'));
        EXPECT_NE(first_line.find(c.shown), std::string::npos) << result.err;
      }
    }
  }
}

TEST_F(KavloTool, AHungDeviceEndsAtTheTimeout) {
  SimulatorProcess sim({"--fault", "hang"});
  const ProcessResult result =
      kavlo({"--timeout", "0.5", "-u", "admin", "-p", "admin", sim.url(), "get"});
  expect_result(result, 1, "",
                "Internal error:  Exchange with " + sim.url() + " timed out after 0.5 seconds\n");

  const ProcessResult configured =
      kavlo({"-c", write_file("t.ini", "[DEFAULT]\ntimeout = 0.3\n").string(), "-u", "admin", "-p",
             "admin", sim.url(), "get"});
  EXPECT_EQ(configured.err,
            "Internal error:  Exchange with " + sim.url() + " timed out after 0.3 seconds\n");

  expect_result(kavlo({"--timeout", "soon", sim.url(), "get"}), 1, "",
                "Invalid timeout 'soon': expecting a number of seconds greater than 0, at most "
                "86400\n");
}

TEST_F(KavloTool, UnusableRepliesAreReportedAsSuch) {
  struct Case {
    std::vector<std::string> fault;
    const char* err;
  };
  const Case cases[] = {
      {{"--fault", "status:500"}, "Communication with device failed\n"},
      {{"--fault", "status:404"}, "Communication with device failed\n"},
      {{"--fault", "not-json"}, "Response does not contain valid json\n"},
      {{"--fault", "empty"}, "Response does not contain valid json\n"},
      {{"--fault", "status:401", "--fault-body", "<html>no</html>"},
       "Response does not contain valid json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    SimulatorProcess sim(c.fault);
    expect_result(kavlo({"-u", "admin", "-p", "admin", sim.url(), "get"}), 1, "", c.err);
  }
}

#ifdef KAVLO_EXAMPLE_PATH
TEST_F(KavloTool, TheReadmeExampleReadsAndSwitchesADevice) {
  SimulatorProcess sim({"--outputs", "2", "--name", "Lab", "--serial", "KV-7"});
  const ProcessResult result =
      kavlo::test::run_process({KAVLO_EXAMPLE_PATH, sim.url(), "admin", "admin"});
  expect_result(result, 0, "<Kavlo Lab [KV-7]>\n1 NOCHANGE\n2 NOCHANGE\n", "");
  ASSERT_EQ(sim.methods(), (Methods{"GET", "GET", "POST"}));
  EXPECT_EQ(sim.journal()[2]["body"], R"({"Outputs": [{"ID": 1, "Action": 4}]})");
}
#endif

}  // namespace
