// The kavlo executable on a group of devices: every member does exactly what its own run would
// do, and is reported on its own, in the group's order.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/raw_server.hpp"
#include "support/simulator_process.hpp"

namespace {

namespace fs = std::filesystem;
using kavlo::test::ProcessResult;
using kavlo::test::SimulatorProcess;
using Words = std::vector<std::string>;

class GroupRun : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavlo-group-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // kavlo with the group's configuration file.
  ProcessResult kavlo(Words args) const {
    args.insert(args.begin(), {KAVLO_TOOL_PATH, "-c", config_.string()});
    return kavlo::test::run_process(std::move(args), {{"KAVLO_CONFIG", ""}, {"COLUMNS", "100"}},
                                    std::chrono::seconds(60));
  }

  void write_config(const std::string& text) {
    config_ = dir_ / "devices.ini";
    std::ofstream(config_) << text;
  }

  static std::size_t posts(const SimulatorProcess& sim) {
    std::size_t count = 0;
    for (const auto& line : sim.journal()) {
      count += line["method"] == "POST" ? 1u : 0u;
    }
    return count;
  }

  fs::path dir_;
  fs::path config_;
};

// The host section of a device URL: its network location.
std::string host_of(const std::string& url) {
  const auto begin = url.find("://") + 3;
  return url.substr(begin, url.find('/', begin) - begin);
}

// Simulators that outlive every run of a long test.
const kavlo::test::SimulatorSettings long_lived{.stop_after_seconds = 120};

// Each line of `text` after the first, and the first with `lead` before it.
std::string led(const std::string& lead, const std::string& text) {
  return text.empty() ? text : lead + text;
}

// `text` without the lines of the device's clock, which moves between two runs.
std::string without_clock(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    if (!line.starts_with("   Uptime ") && !line.starts_with("   Time ")) {
      kept += line + "\n";
    }
  }
  return kept;
}

// Each table row of `out` after the header, with the member's word as a first column.
std::string rows_of(const std::string& word, const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  std::string rows;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    rows += word + "\t" + line + "\n";
  }
  return rows;
}

TEST_F(GroupRun, EachMemberEndsAsItsOwnRunWouldInTheGroupsOrder) {
  constexpr std::chrono::seconds default_timeout{30};
  SimulatorProcess good({"--outputs", "2"}, long_lived);
  SimulatorProcess read_only(
      {"--outputs", "3", "--user", "viewer:pw:ro", "--user", "admin:admin:rw"}, long_lived);
  SimulatorProcess hung({"--fault", "hang"}, long_lived);
  SimulatorProcess own_authority({"--tls", "--outputs", "1"}, long_lived);
  SimulatorProcess untrusted({"--tls"}, long_lived);
  // A port that refuses connections and that no other process can take meanwhile, as the port
  // of a stopped simulator could be.
  const kavlo::test::RefusingPort down;
  const std::string down_url = "http://127.0.0.1:" + std::to_string(down.port()) + "/kavlo.json";
  // Credentials, timeouts and certificates come from the host sections, as for a run alone. The
  // hung member's timeout is one second; every other member has far more than a busy machine
  // needs, so that only the hung one can time out.
  write_config("[DEFAULT]\nuser = admin\npassword = admin\ntimeout = " +
               std::to_string(default_timeout.count()) + "\n" +
               "[rack]\ndevices = good, ro hung down, tls untrusted\n"
               "[good]\nurl = " +
               good.url() + "\n" + "[ro]\nurl = " + read_only.url() + "\n" + "[" +
               host_of(read_only.url()) + "]\nuser = viewer\npassword = pw\n" +
               "[hung]\nurl = " + hung.url() + "\n" + "[" + host_of(hung.url()) +
               "]\ntimeout = 1\n" + "[down]\nurl = " + down_url + "\n" +
               "[tls]\nurl = " + own_authority.url() + "\n" + "[" + host_of(own_authority.url()) +
               "]\ncert = " + own_authority.ca_file().string() + "\n" +
               "[untrusted]\nurl = " + untrusted.url() + "\n");
  // Outputs that are off draw nothing, so that their figures stay the same from run to run.
  for (const char* member : {"good", "tls"}) {
    ASSERT_EQ(kavlo({member, "set", "all", "off"}).exit_code, 0) << member;
  }
  ASSERT_EQ(kavlo({"-u", "admin", "-p", "admin", "ro", "set", "all", "off"}).exit_code, 0);
  const Words members = {"good", "ro", "hung", "down", "tls", "untrusted"};

  const Words commands[] = {{"get"}, {"get", "2"}, {"info"}, {"set", "1", "toggle"}};
  for (const Words& command : commands) {
    for (const Words& options : {Words{}, Words{"-v"}}) {
      SCOPED_TRACE(command.front() + (command.size() > 1 ? " " + command[1] : std::string()) +
                   (options.empty() ? "" : " -v"));
      Words group_args = options;
      group_args.push_back("rack");
      group_args.insert(group_args.end(), command.begin(), command.end());
      const auto started = std::chrono::steady_clock::now();
      const ProcessResult group = kavlo(group_args);
      const auto took = std::chrono::steady_clock::now() - started;
      // The hung member costs its own timeout of one second: with the default one, the run would
      // take the default timeout at least.
      EXPECT_LT(took, default_timeout);
      SCOPED_TRACE(group.err);

      std::string out = command.front() == "get" ? "device\tid\tState\tAction\tDelay\tCurrent\t"
                                                   "PFactor\tLoad\tEnergy\tName\n"
                                                 : "";
      std::string err;
      for (const std::string& member : members) {
        Words alone = options;
        alone.push_back(member);
        alone.insert(alone.end(), command.begin(), command.end());
        const ProcessResult single = kavlo(alone);
        if (single.exit_code == 0) {
          out += command.front() == "get"    ? rows_of(member, single.out)
                 : command.front() == "info" ? "[" + member + "]\n" + single.out
                                             : single.out;
        }
        err += led(member + ": ", single.err);
      }
      EXPECT_EQ(group.exit_code, 1);
      EXPECT_EQ(without_clock(group.out), without_clock(out));
      EXPECT_EQ(group.err, err);
    }
  }
}

TEST_F(GroupRun, NoControlDocumentIsSentTwice) {
  SimulatorProcess first({"--outputs", "2"});
  SimulatorProcess second({"--outputs", "4"});
  SimulatorProcess read_only({"--user", "viewer:pw:ro"});
  SimulatorProcess hung({"--fault", "hang", "--fault-method", "POST"});
  write_config(
      "[DEFAULT]\nuser = admin\npassword = admin\ntimeout = 30\n"
      "[rack]\ndevices = pdu[1-2] ro hung pdu1 " +
      first.url() + "\n" + "[pdu1]\nurl = " + first.url() + "\n" + "[pdu2]\nurl = " + second.url() +
      "\n" + "[ro]\nurl = " + read_only.url() + "\n" + "[" + host_of(read_only.url()) +
      "]\nuser = viewer\npassword = pw\n" + "[hung]\nurl = " + hung.url() + "\n" + "[" +
      host_of(hung.url()) + "]\ntimeout = 1\n");
  const ProcessResult result = kavlo({"rack", "set", "all", "on"});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.out, "");
  // A device the group names twice, by its name and by its URL, is switched once; the read-only
  // member is refused by the device, the hung one times out while its control document is under
  // way.
  EXPECT_EQ(posts(first), 1u);
  EXPECT_EQ(posts(second), 1u);
  EXPECT_EQ(posts(read_only), 1u);
  EXPECT_EQ(posts(hung), 1u);
  EXPECT_EQ(first.journal().back()["status"], 200);
}

TEST_F(GroupRun, GroupFailuresEndTheRunWithOneLine) {
  write_config(
      "[DEFAULT]\nparallel = many\n"
      "[loop]\ndevices = a loop\n[empty]\ndevices =\n[rack]\ndevices = a\n"
      "[fine]\ndevices = a\nparallel = 4\n"
      "[wide]\ndevices = http://admin:SeCrEt@127.0.0.1:9/[1-20000]\n"
      "[backwards]\ndevices = http://admin:SeCrEt@127.0.0.1:9/[5-1]\n"
      "[huge]\ndevices = http://SeCrEt@127.0.0.1:9/[99999999999999999999]\n"
      "[largest]\ndevices = bad\x1b[18446744073709551615]\nparallel = 2\n");
  const struct {
    Words args;
    const char* err;
  } cases[] = {
      {{"loop", "get"}, "Group 'loop' names itself: 'loop' -> 'loop'\n"},
      {{"empty", "get"}, "Group 'empty' lists no devices\n"},
      {{"rack", "get"}, "Invalid parallel 'many': expecting a whole number from 1 to 1024\n"},
      {{"--parallel", "0", "fine", "get"},
       "Invalid parallel '0': expecting a whole number from 1 to 1024\n"},
      {{"--parallel", "1025", "fine", "get"},
       "Invalid parallel '1025': expecting a whole number from 1 to 1024\n"},
      // One device refuses a bad --parallel as a group does (DEFAULT's key is not its concern).
      {{"--parallel", "0", "http://127.0.0.1:9/", "get"},
       "Invalid parallel '0': expecting a whole number from 1 to 1024\n"},
      // A password in a bad word is hidden as in every other message.
      {{"wide", "info"},
       "Device word 'http://admin:***@127.0.0.1:9/[1-20000]' stands for more than 10000 "
       "devices\n"},
      {{"backwards", "info"},
       "Invalid range in device word 'http://admin:***@127.0.0.1:9/[5-1]': '5-1' runs "
       "backwards\n"},
      {{"huge", "info"},
       "Invalid range in device word 'http://***@127.0.0.1:9/[99999999999999999999]': "
       "'99999999999999999999' is not a number\n"},
      // The largest bound ends its range; the member's control character is shown, not sent.
      {{"largest", "info"},
       "bad\\x1b18446744073709551615: Internal error:  Invalid device URL "
       "'bad\\x1b18446744073709551615': it contains a blank or a control character\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ProcessResult result = kavlo(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// Groups nested as deeply as a file allows: walked without the call stack, to their one device.
TEST_F(GroupRun, DeeplyNestedGroupsReachTheirDevice) {
  SimulatorProcess sim({"--outputs", "1"});
  std::string config = "[DEFAULT]\nuser = admin\npassword = admin\n";
  constexpr int depth = 40'000;
  for (int i = 0; i + 1 < depth; ++i) {
    config += "[g" + std::to_string(i) + "]\ndevices = g" + std::to_string(i + 1) + "\n";
  }
  config += "[g" + std::to_string(depth - 1) + "]\ndevices = " + sim.url() + "\n";
  write_config(config);
  const ProcessResult result = kavlo({"g0", "info"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out.rfind("[" + sim.url() + "]\n", 0), 0u) << result.out;
  EXPECT_EQ(result.err, "");
}

}  // namespace
