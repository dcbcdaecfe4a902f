// The kavlo executable on device words that name nothing, on hosts that a group's scheme makes
// URLs, and on the groups that --json names for each member.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/simulator_process.hpp"
#include "support/tool_process.hpp"

namespace {

using kavlo::test::ProcessResult;
using kavlo::test::SimulatorProcess;
using Words = std::vector<std::string>;

class DeviceWords : public kavlo::test::ToolRunTest {};

const kavlo::test::SimulatorSettings long_lived{.stop_after_seconds = 120};

// "127.0.0.1:PORT" of a simulator's device URL.
std::string host_of(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

TEST_F(DeviceWords, AWordThatNamesNothingSaysWhereItWasLookedForAndWhatWasMeant) {
  write_config(
      "[rack1]\ndevices = http://127.0.0.1:9/ lab\n"
      "[rack2]\ndevices = http://127.0.0.1:9/\n"
      "[lab]\nurl = http://127.0.0.1:9/\n"
      "[web07]\noutputs = lba:1\n"
      "[192.0.2.10]\nuser = admin\n"
      "[outer]\ndevices = rack1 rakc2 pdu1.lab\n");
  const std::string file = config_.string();
  const std::string lead = "Internal error:  ";
  const struct {
    Words args;
    std::string err;
  } cases[] = {
      {{"rakc1", "get"},
       lead + "'rakc1' is no device URL and no device, group or load of " + file +
           " (did you mean 'rack1'?)\n"},
      // Two names at the same distance are both offered.
      {{"rack3", "get"},
       lead + "'rack3' is no device URL and no device, group or load of " + file +
           " (did you mean 'rack1' or 'rack2'?)\n"},
      {{"storage", "info"},
       lead + "'storage' is no device URL and no device, group or load of " + file + "\n"},
      // A bare address: no section of that kind, and no group to make it a host.
      {{"198.51.100.7", "get"},
       lead + "'198.51.100.7' is no device URL and no device, group or load of " + file +
           " (a URL starts with http:// or https://)\n"},
      // A host's section holds credentials; it doesn't make the word a device.
      {{"192.0.2.10", "get"},
       lead + "'192.0.2.10' is no device URL, and its section in " + file +
           " sets no url, devices or outputs\n"},
      // Inside a group or a load, the message names it; the run goes on for the other members.
      {{"web07", "get"},
       "lba: " + lead + "'lba' in load 'web07' is no device URL and no device, group or load of " +
           file + " (did you mean 'lab'?)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ProcessResult result = kavlo(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.err);
  }

  const ProcessResult outer = kavlo({"--json", "outer", "get"});
  EXPECT_EQ(outer.exit_code, 1);
  const nlohmann::json entries = nlohmann::json::parse(outer.out);
  // lab is rack1's URL again: one entry for both.
  ASSERT_EQ(entries.size(), 3U) << outer.out;
  EXPECT_EQ(entries[1]["device"], "rakc2");
  EXPECT_EQ(entries[1]["error"], lead +
                                     "'rakc2' in group 'outer' is no device URL and no device, "
                                     "group or load of " +
                                     file + " (did you mean 'rack2'?)");
  EXPECT_EQ(entries[2]["error"],
            lead + "'pdu1.lab' in group 'outer' is no device URL and no device, group or load of " +
                file + " (a host needs scheme = http or https in its group or in DEFAULT)");
}

TEST_F(DeviceWords, WithoutAConfigurationFileTheMessageSaysThereIsNone) {
  for (const char* word : {"rakc1", "192.0.2.10"}) {
    SCOPED_TRACE(word);
    const ProcessResult result = kavlo({word, "get"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Internal error:  '" + std::string(word) +
                              "' is no device URL (expected http:// or https://), and no "
                              "configuration file was given (-c or KAVLO_CONFIG) to name a "
                              "device, group or load\n");
  }
}

// A group's scheme, port and path make its bare host words URLs, whose host sections give their
// credentials as a URL's do.
TEST_F(DeviceWords, AGroupsSchemeMakesHostsOfItsWords) {
  SimulatorProcess sim({"--devices", "2", "--path", "/pdu.json"}, long_lived);
  const std::string first = host_of(sim.urls()[0]);
  const std::string second = host_of(sim.urls()[1]);
  const std::string second_port = second.substr(second.find(':') + 1);
  write_config(
      "[DEFAULT]\nuser = admin\npassword = admin\n"
      "[rack]\ndevices = " +
      first + " localhost\nscheme = http\nport = " + second_port +
      "\npath = /pdu.json\n"
      "[" +
      second + "]\npassword = wrong\n");

  const ProcessResult rack = kavlo({"--json", "rack", "get", "1"});
  EXPECT_EQ(rack.exit_code, 0) << rack.err;
  const nlohmann::json entries = nlohmann::json::parse(rack.out);
  ASSERT_EQ(entries.size(), 2U) << rack.out;
  EXPECT_EQ(entries[0]["device"], first);
  EXPECT_EQ(entries[0]["url"], "http://" + first + "/pdu.json");
  EXPECT_EQ(entries[0]["ok"], true) << rack.err;
  // A word without a port gets the group's; its host key is then localhost:PORT, which has no
  // section, so DEFAULT's credentials apply.
  EXPECT_EQ(entries[1]["url"], "http://localhost:" + second_port + "/pdu.json");
  EXPECT_EQ(entries[1]["ok"], true) << rack.err;

  write_config(
      "[DEFAULT]\nuser = admin\npassword = admin\n"
      "[rack]\ndevices = " +
      first + " " + second +
      "\nscheme = http\npath = /pdu.json\n"
      "[" +
      second + "]\npassword = wrong\n");
  const ProcessResult credentials = kavlo({"rack", "get", "1"});
  EXPECT_EQ(credentials.exit_code, 1);
  EXPECT_EQ(credentials.err, second + ": Invalid Username or Password\n");
  EXPECT_NE(credentials.out.find(first + "\t1\t"), std::string::npos) << credentials.out;

  write_config(
      "[DEFAULT]\nuser = admin\npassword = admin\n"
      "[web]\noutputs = " +
      first +
      ":1-2\nscheme = http\npath = /pdu.json\n"
      "[nameless]\ndevices = " +
      first +
      "\n"
      "[ftp]\ndevices = a.lab\nscheme = ftp\n"
      "[port]\ndevices = a.lab\nscheme = https\nport = 70000\n"
      "[path]\ndevices = a.lab\nscheme = https\npath = pdu.json\n");
  const ProcessResult load = kavlo({"web", "get"});
  EXPECT_EQ(load.exit_code, 0) << load.err;
  EXPECT_NE(load.out.find(first + "\t2\t"), std::string::npos) << load.out;

  const struct {
    const char* group;
    std::string err;
  } faults[] = {
      {"nameless", first + ": Internal error:  '" + first +
                       "' in group 'nameless' is no device URL and no " +
                       "device, group or load of " + config_.string() +
                       " (a host needs scheme = http or https in its group or in DEFAULT)\n"},
      {"ftp", "a.lab: Invalid scheme 'ftp' for group 'ftp': expecting http or https\n"},
      {"port",
       "a.lab: Invalid port '70000' for group 'port': expecting a whole number from 1 to 65535\n"},
      {"path",
       "a.lab: Invalid path 'pdu.json' for group 'path': expecting a path that starts "
       "with /\n"},
  };
  for (const auto& c : faults) {
    SCOPED_TRACE(c.group);
    const ProcessResult result = kavlo({c.group, "get"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(sim.requests("POST"), 0U);
}

// DEFAULT's scheme makes a host of the target itself, too.
TEST_F(DeviceWords, DefaultsSchemeMakesAHostOfTheTarget) {
  SimulatorProcess sim({}, long_lived);
  write_config("[DEFAULT]\nuser = admin\npassword = admin\nscheme = http\n");
  const ProcessResult result = kavlo({host_of(sim.url()), "get", "1"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(sim.requests("GET"), 0U);
}

// --json names the innermost group that brought each member in; the table is unchanged.
TEST_F(DeviceWords, JsonEntriesNameTheGroupThatBroughtTheMemberIn) {
  SimulatorProcess sim({"--devices", "3"}, long_lived);
  const auto& urls = sim.urls();
  write_config(
      "[DEFAULT]\nuser = admin\npassword = admin\n"
      "[all]\ndevices = rack[1-2] " +
      urls[2] +
      "\n"
      "[rack1]\ndevices = " +
      urls[0] +
      "\n"
      "[rack2]\ndevices = " +
      urls[0] +
      " web\n"
      "[web]\noutputs = " +
      urls[1] + ":1\n");
  const ProcessResult all = kavlo({"--json", "all", "get"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  const nlohmann::json entries = nlohmann::json::parse(all.out);
  ASSERT_EQ(entries.size(), 3U) << all.out;
  // A device two groups name runs once, under the first.
  EXPECT_EQ(entries[0]["group"], "rack1");
  EXPECT_EQ(entries[1]["device"], urls[1]);
  EXPECT_EQ(entries[1]["group"], "rack2");  // through the load that rack2 lists
  EXPECT_EQ(entries[2]["group"], "all");

  const ProcessResult table = kavlo({"all", "get"});
  EXPECT_EQ(table.out.find("rack"), std::string::npos) << table.out;

  // A load that is the target has no group to name.
  const ProcessResult load = kavlo({"--json", "web", "get"});
  EXPECT_EQ(load.exit_code, 0) << load.err;
  EXPECT_FALSE(nlohmann::json::parse(load.out)[0].contains("group")) << load.out;
}

}  // namespace
