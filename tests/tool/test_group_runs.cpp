// The kavlo executable on a group of devices: every member does exactly what its own run would
// do, and is reported on its own, in the group's order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/raw_server.hpp"
#include "support/simulator_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_process.hpp"

namespace {

using kavlo::test::BackgroundRun;

namespace fs = std::filesystem;
using kavlo::test::host_of;
using kavlo::test::ProcessResult;
using kavlo::test::SimulatorProcess;
using Words = std::vector<std::string>;

// kavlo with the group's configuration file, which every test writes first.
class GroupRun : public kavlo::test::ToolRunTest {};

// Simulators that outlive every run of a long test.
const kavlo::test::SimulatorSettings long_lived{.stop_after_seconds = 120};

// Each line of `text` after the first, and the first with `lead` before it.
std::string led(const std::string& lead, const std::string& text) {
  return text.empty() ? text : lead + text;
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
  // Distinct devices report distinct serial numbers: a set refuses members that report one.
  SimulatorProcess good({"--outputs", "2", "--serial", "KS-1"}, long_lived);
  SimulatorProcess read_only(
      {"--outputs", "3", "--user", "viewer:pw:ro", "--user", "admin:admin:rw", "--serial", "KS-2"},
      long_lived);
  SimulatorProcess hung({"--fault", "hang", "--serial", "KS-3"}, long_lived);
  SimulatorProcess own_authority({"--tls", "--outputs", "1", "--serial", "KS-4"}, long_lived);
  SimulatorProcess untrusted({"--tls", "--serial", "KS-5"}, long_lived);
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
      EXPECT_EQ(kavlo::test::without_clock(group.out), kavlo::test::without_clock(out));
      EXPECT_EQ(group.err, err);
    }
  }
}

TEST_F(GroupRun, NoControlDocumentIsSentTwice) {
  SimulatorProcess first({"--outputs", "2", "--serial", "KS-1"});
  SimulatorProcess second({"--outputs", "4", "--serial", "KS-2"});
  SimulatorProcess read_only({"--user", "viewer:pw:ro", "--serial", "KS-3"});
  SimulatorProcess hung({"--fault", "hang", "--fault-method", "POST", "--serial", "KS-4"});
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
  EXPECT_EQ(first.requests("POST"), 1u);
  EXPECT_EQ(second.requests("POST"), 1u);
  EXPECT_EQ(read_only.requests("POST"), 1u);
  EXPECT_EQ(hung.requests("POST"), 1u);
  EXPECT_EQ(first.journal().back()["status"], 200);
}

// Control characters of a member's word, or of a device's URL in the file, reach the terminal
// through no trace line: the steps and the failures are shown with them escaped, as the group's
// failure lines are. (A single device's own failure line shows its message as it always has.)
TEST_F(GroupRun, TracesShowControlCharactersOfTheFileEscaped) {
  write_config(
      "[DEFAULT]\nuser = admin\npassword = admin\n"
      "[rack]\ndevices = http://127.0.0.1:9/\x1b]0;pwn\x07x\n"
      "[named]\nurl = http://127.0.0.1:9/\x1b[31m\n");
  for (const char* target : {"rack", "named"}) {
    SCOPED_TRACE(target);
    const ProcessResult result = kavlo({"-vv", target, "get"});
    EXPECT_EQ(result.exit_code, 1);
    const std::size_t trace = result.err.find("\nTrace (most recent step last):\n");
    ASSERT_NE(trace, std::string::npos) << result.err;
    const std::string lines = std::string(target) == "rack" ? result.err : result.err.substr(trace);
    EXPECT_EQ(lines.find_first_of("\x1b\x07"), std::string::npos) << lines;
    EXPECT_NE(lines.find("creating the device for http://127.0.0.1:9/\\x1b"), std::string::npos)
        << lines;
  }
}

TEST_F(GroupRun, GroupFailuresEndTheRunWithOneLine) {
  write_config(
      "[DEFAULT]\nparallel = many\n"
      "[loop]\ndevices = a loop\n[empty]\ndevices =\n[rack]\ndevices = a\n"
      "[fine]\ndevices = a\nparallel = 4\n"
      "[wide]\ndevices = http://admin:SeCrEt@127.0.0.1:9/[1-20000]\n"
      "[backwards]\ndevices = http://admin:SeCrEt@127.0.0.1:9/[5-1]\n"
      "[huge]\ndevices = http://SeCrEt@127.0.0.1:9/[99999999999999999999]\n"
      "[largest]\ndevices = http://bad\x1b[18446744073709551615]\nparallel = 2\n");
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
       "http://bad\\x1b18446744073709551615: Internal error:  Invalid device URL "
       "'http://bad\\x1b18446744073709551615/kavlo.json': it contains a blank or a control "
       "character\n"},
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

// The port of a device URL, and the URL's text after it.
struct UrlTail {
  std::string port;
  std::string path;
};
UrlTail tail_of(const std::string& url) {
  const std::string host = host_of(url);
  const auto colon = host.rfind(':');
  return {host.substr(colon + 1), url.substr(url.find(host) + host.size())};
}

TEST_F(GroupRun, OneDeviceNamedTwoWaysIsSwitchedOnceOrNotAtAll) {
  SimulatorProcess sim({"--outputs", "2"}, long_lived);
  const auto [port, path] = tail_of(sim.url());
  const struct {
    std::string spelling;  // the device's second word; {port} and {path} as in sim.url()
    bool refused;          // the set refuses the pair, else runs the device once
  } cases[] = {
      {"http://127.0.0.1:0{port}{path}", false},
      {"http://127.0.0.1:00{port}", false},
      {"http://admin:admin@127.0.0.1:{port}{path}", false},
      {"http://viewer@127.0.0.1:{port}{path}", false},
      {"HTTP://127.0.0.1:{port}{path}#end", false},
      {"http://127.1:{port}{path}", false},
      {"http://0x7f.0.0.1:{port}{path}", false},
      {"http://[::ffff:127.0.0.1]:{port}{path}", false},
      {"http://[::FFFF:7F00:1]:{port}{path}", false},
      // Told apart only by where they connect.
      {"http://localhost:{port}{path}", true},
  };
  std::size_t posts_before = 0;
  int state = 1;  // output 1 starts on
  for (const auto& c : cases) {
    std::string word = c.spelling;
    word.replace(word.find("{port}"), 6, port);
    if (const auto at = word.find("{path}"); at != std::string::npos) {
      word.replace(at, 6, path);
    }
    SCOPED_TRACE(word);
    write_config("[DEFAULT]\nuser = admin\npassword = admin\n[rack]\ndevices = pdu " + word +
                 "\n[pdu]\nurl = " + sim.url() + "\n");
    const ProcessResult set = kavlo({"rack", "set", "1", "toggle"});
    EXPECT_EQ(set.out, "");
    if (c.refused) {
      EXPECT_EQ(set.exit_code, 1);
      EXPECT_EQ(set.err, "pdu and " + word + " are one device (both reach 127.0.0.1:" + port +
                             path + "): nothing was switched\n");
      EXPECT_EQ(sim.requests("POST"), posts_before);
      // Reading a device twice harms nothing: reads run every member.
      const ProcessResult get = kavlo({"rack", "get", "1"});
      EXPECT_EQ(get.exit_code, 0) << get.err;
      EXPECT_NE(get.out.find("\n" + word + "\t1\t"), std::string::npos) << get.out;
    } else {
      EXPECT_EQ(set.exit_code, 0);
      EXPECT_EQ(set.err, "");
      EXPECT_EQ(sim.requests("POST"), posts_before + 1);
      state = 1 - state;
    }
    posts_before = sim.requests("POST");
    const ProcessResult get = kavlo({"pdu", "get", "1"});
    EXPECT_NE(get.out.find("\n1\t" + std::to_string(state) + "\t"), std::string::npos) << get.out;
  }
}

TEST_F(GroupRun, DevicesThatReportOneSerialNumberAreNotSwitched) {
  // Two devices that can't be told apart, and a third.
  SimulatorProcess first({"--serial", "KS-7"});
  SimulatorProcess twin({"--serial", "KS-7"});
  SimulatorProcess other({"--serial", "KS-8"});
  write_config("[DEFAULT]\nuser = admin\npassword = admin\n[rack]\ndevices = a b c\n[a]\nurl = " +
               first.url() + "\n[b]\nurl = " + other.url() + "\n[c]\nurl = " + twin.url() + "\n");
  for (const Words& wait : {Words{}, Words{"--wait"}}) {
    Words args = {"rack", "set", "1", "off"};
    args.insert(args.end(), wait.begin(), wait.end());
    const ProcessResult result = kavlo(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "a and c may be one device (both report serial number 'KS-7'): nothing was "
              "switched\n");
  }
  EXPECT_EQ(first.requests("POST"), 0u);
  EXPECT_EQ(twin.requests("POST"), 0u);
  EXPECT_EQ(other.requests("POST"), 0u);
}

// The POSTs each device of a `--devices` simulator has received, by device number.
std::map<int, int> posts_by_device(const SimulatorProcess& sim) {
  std::map<int, int> count;
  for (const auto& line : sim.journal()) {
    if (line["method"] == "POST") {
      ++count[line["device"].get<int>()];
    }
  }
  return count;
}

TEST_F(GroupRun, ASignalStopsASetAndSaysWhatBecameOfEachMember) {
  const struct {
    int signal;
    const char* name;
    int status;
  } cases[] = {{SIGTERM, "SIGTERM", 143}, {SIGINT, "SIGINT", 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Devices 2 and 3 take the control document and never answer.
    SimulatorProcess sim(
        {"--devices", "5", "--fault", "hang", "--fault-method", "POST", "--fault-devices", "2-3"},
        long_lived);
    std::string config =
        "[DEFAULT]\nuser = admin\npassword = admin\ntimeout = 60\n"
        "[rack]\ndevices = d[1-5]\n";
    for (std::size_t i = 0; i < sim.urls().size(); ++i) {
      config += "[d" + std::to_string(i + 1) + "]\nurl = " + sim.urls()[i] + "\n";
    }
    write_config(config);
    // Two at once: d1 and d2 start, d3 follows d1; the hung d2 and d3 then hold d4 and d5 back.
    BackgroundRun run(
        {KAVLO_TOOL_PATH, "-c", config_.string(), "--parallel", "2", "rack", "set", "all", "on"},
        dir_.path());
    const std::map<int, int> under_way{{1, 1}, {2, 1}, {3, 1}};
    for (int tries = 0; tries < 3000 && posts_by_device(sim) != under_way; ++tries) {
      ASSERT_FALSE(run.wait(std::chrono::seconds(0))) << run.err();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(posts_by_device(sim), under_way);
    run.signal(c.signal);
    ASSERT_EQ(run.wait(std::chrono::seconds(30)), c.status) << run.err();
    EXPECT_EQ(run.out(), "");
    const std::string stopped = std::string("Stopped by ") + c.name;
    EXPECT_EQ(run.err(),
              "d1: switched\n"
              "d2: " +
                  stopped +
                  " while switching: it may or may not have switched\n"
                  "d3: " +
                  stopped +
                  " while switching: it may or may not have switched\n"
                  "d4: " +
                  stopped +
                  ": not switched\n"
                  "d5: " +
                  stopped +
                  ": not switched\n"
                  "kavlo: stopped by " +
                  c.name + ": 1 switched, 2 under way, 2 not switched\n");
    // Nothing was sent after the signal, nor twice.
    EXPECT_EQ(posts_by_device(sim), under_way);
  }
}

// The requests of `sim`'s journal by method, counting only those after its first POST for a GET
// when `after_post`.
std::size_t requests(const SimulatorProcess& sim, const std::string& method, bool after_post) {
  std::size_t count = 0;
  bool posted = !after_post;
  for (const auto& line : sim.journal()) {
    if (line["method"] == method && posted) {
      ++count;
    }
    posted = posted || line["method"] == "POST";
  }
  return count;
}

TEST_F(GroupRun, ASignalStopsASetWaitAndSaysWhatBecameOfEachMember) {
  const std::string not_switched = ": not switched\n";
  const std::string under_way = " while switching: it may or may not have switched\n";
  const std::string unconfirmed = " after the device accepted the switch: output 1 not confirmed\n";
  const struct {
    const char* phase;
    std::vector<Words> simulators;  // each one's options; the members are their devices in order
    Words command;
    // Whether the run has come where the signal is to find it.
    std::function<bool(const std::vector<std::unique_ptr<SimulatorProcess>>&)> ready;
    int signal;
    const char* name;
    int status;
    // The error stream, "@" standing for the "Stopped by" and the signal's name.
    std::vector<std::string> lines;
    std::string summary;
  } cases[] = {
      {"reading the outputs to toggle, one device hanging",
       {{"--devices", "3", "--fault", "hang", "--fault-method", "GET", "--fault-devices", "2"}},
       {"set", "1", "toggle"},
       [](const auto& sims) { return requests(*sims[0], "GET", false) == 3; },
       SIGINT,
       "SIGINT",
       130,
       {"d1: @" + not_switched, "d2: @" + not_switched, "d3: @" + not_switched},
       "0 switched, 0 not confirmed, 0 under way, 3 not switched"},
      {"switching, two devices hanging on their control documents",
       {{"--devices", "5", "--fault", "hang", "--fault-method", "POST", "--fault-devices", "2-3"}},
       {"set", "1", "off"},
       [](const auto& sims) {
         return posts_by_device(*sims[0]) == std::map<int, int>{{1, 1}, {2, 1}, {3, 1}};
       },
       SIGTERM,
       "SIGTERM",
       143,
       {"d1: @" + unconfirmed, "d2: @" + under_way, "d3: @" + under_way, "d4: @" + not_switched,
        "d5: @" + not_switched},
       "0 switched, 1 not confirmed, 2 under way, 2 not switched"},
      // Several readings have gone by: the next one is due hundreds of milliseconds later.
      {"confirming, one device's output stuck",
       {{"--serial", "KS-1"}, {"--serial", "KS-2", "--stuck-outputs", "1"}},
       {"set", "1", "off"},
       [](const auto& sims) { return requests(*sims[1], "GET", true) >= 5; },
       SIGTERM,
       "SIGTERM",
       143,
       {"d1: switched\n", "d2: @" + unconfirmed},
       "1 switched, 1 not confirmed, 0 under way, 0 not switched"},
      {"confirming, with --json",
       {{"--serial", "KS-1"}, {"--serial", "KS-2", "--stuck-outputs", "1"}},
       {"--json", "set", "1", "off"},
       [](const auto& sims) { return requests(*sims[1], "GET", true) >= 5; },
       SIGINT,
       "SIGINT",
       130,
       {"d1: switched\n", "d2: @" + unconfirmed},
       "1 switched, 1 not confirmed, 0 under way, 0 not switched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    std::vector<std::unique_ptr<SimulatorProcess>> sims;
    std::vector<std::string> urls;
    for (const Words& options : c.simulators) {
      sims.push_back(std::make_unique<SimulatorProcess>(options, long_lived));
      urls.insert(urls.end(), sims.back()->urls().begin(), sims.back()->urls().end());
    }
    std::string config =
        "[DEFAULT]\nuser = admin\npassword = admin\ntimeout = 60\nwait_timeout = 60\n"
        "[rack]\ndevices = d[1-" +
        std::to_string(urls.size()) + "]\n";
    for (std::size_t i = 0; i < urls.size(); ++i) {
      config += "[d" + std::to_string(i + 1) + "]\nurl = " + urls[i] + "\n";
    }
    write_config(config);
    Words argv{KAVLO_TOOL_PATH, "-c", config_.string(), "--parallel", "2"};
    const bool json = c.command.front() == "--json";
    argv.insert(argv.end(), c.command.begin(), c.command.begin() + (json ? 1 : 0));
    argv.push_back("rack");
    argv.insert(argv.end(), c.command.begin() + (json ? 1 : 0), c.command.end());
    argv.push_back("--wait");
    BackgroundRun run(argv, dir_.path());
    for (int tries = 0; tries < 3000 && !c.ready(sims); ++tries) {
      ASSERT_FALSE(run.wait(std::chrono::seconds(0))) << run.err();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(c.ready(sims));
    std::vector<std::size_t> journals;
    for (const auto& sim : sims) {
      journals.push_back(sim->journal().size());
    }
    run.signal(c.signal);
    ASSERT_EQ(run.wait(std::chrono::seconds(30)), c.status) << run.err();

    const std::string stopped = std::string("Stopped by ") + c.name;
    std::string err;
    std::vector<std::string> errors;
    for (const std::string& line : c.lines) {
      std::string expected = line;
      if (const auto at = expected.find('@'); at != std::string::npos) {
        expected.replace(at, 1, stopped);
      }
      err += expected;
      errors.push_back(
          expected.substr(expected.find(": ") + 2, expected.size() - expected.find(": ") - 3));
    }
    EXPECT_EQ(run.err(), err + "kavlo: stopped by " + c.name + ": " + c.summary + "\n");
    if (json) {
      // The entries first, as without --wait.
      const nlohmann::json entries = nlohmann::json::parse(run.out());
      ASSERT_EQ(entries.size(), errors.size());
      for (std::size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(entries[i]["ok"], errors[i] == "switched");
        if (errors[i] != "switched") {
          EXPECT_EQ(entries[i]["error"], errors[i]);
        }
      }
    } else {
      EXPECT_EQ(run.out(), "");
    }
    // Nothing was sent after the signal.
    for (std::size_t i = 0; i < sims.size(); ++i) {
      EXPECT_EQ(sims[i]->journal().size(), journals[i]);
    }
  }
}

TEST_F(GroupRun, TooFewFileDescriptorsCostNoHealthyMember) {
  SimulatorProcess sim({"--devices", "60"}, long_lived);
  std::string devices;
  for (const std::string& url : sim.urls()) {
    devices += url + " ";
  }
  write_config("[DEFAULT]\nuser = admin\npassword = admin\n[rack]\ndevices = " + devices + "\n");
  // Soft and hard limit alike: the run can't raise them.
  const auto limited = [&](const std::string& files, const Words& args) {
    std::string command = "ulimit -n " + files + " && exec " + std::string(KAVLO_TOOL_PATH);
    for (const std::string& arg : args) {
      command += " '" + arg + "'";
    }
    return kavlo::test::run_process(
        {"sh", "-c", command},
        {{"KAVLO_CONFIG", ""}, {"KAVLO_AUDIT_LOG", "off"}, {"COLUMNS", "100"}},
        std::chrono::seconds(60));
  };
  const ProcessResult group =
      limited("40", {"-c", config_.string(), "--parallel", "60", "rack", "get", "1"});
  EXPECT_EQ(group.exit_code, 0);
  EXPECT_EQ(group.err, "");
  EXPECT_EQ(std::count(group.out.begin(), group.out.end(), '\n'), 61);

  // With no descriptor left for the connection, the run says so. (Not under the sanitizers, whose
  // runtime needs descriptors of its own to report.)
#if !defined(__SANITIZE_ADDRESS__)
  bool told = false;
  for (int files = 3; files <= 12; ++files) {
    SCOPED_TRACE(files);
    const ProcessResult alone =
        limited(std::to_string(files), {"-u", "admin", "-p", "admin", sim.url(), "get", "1"});
    // Too few for the dynamic loader: kavlo never ran.
    if (alone.err.find("error while loading shared libraries") != std::string::npos) {
      continue;
    }
    if (alone.exit_code != 0) {
      EXPECT_NE(alone.err.find("Too many open files"), std::string::npos) << alone.err;
      told = told || alone.err.find("Cannot reach " + sim.url() + ": Too many open files") !=
                         std::string::npos;
    }
  }
  EXPECT_TRUE(told);
#endif
}

}  // namespace

// A large group's reads are spread over threads (without -v): the output is the very one a run
// on one fleet (--parallel 1 keeps it to one) prints, members and failures in the group's order.
TEST_F(GroupRun, ALargeGroupReadOnThreadsPrintsWhatOneFleetPrints) {
  SimulatorProcess sims({"--devices", "150", "--outputs", "2"}, long_lived);
  const kavlo::test::RefusingPort downs[3];
  std::string words;
  for (std::size_t i = 0; i < sims.urls().size(); ++i) {
    // Failures among them: refused devices, a name that names nothing, a repeat.
    if (i == 0 || i == 70 || i == 149) {
      words += "http://127.0.0.1:" + std::to_string(downs[i % 3].port()) + "/kavlo.json ";
    }
    if (i == 100) {
      words += "nothing " + sims.urls()[3] + " ";
    }
    words += sims.urls()[i] + " ";
  }
  write_config("[DEFAULT]\nuser = admin\npassword = admin\n[rack]\ndevices = " + words + "\n");
  // Outputs that are off draw nothing, so that their figures stay the same from run to run.
  ASSERT_EQ(kavlo({"rack", "set", "all", "off"}).exit_code, 1);
  for (const Words& command :
       {Words{"get"}, Words{"get", "2"}, Words{"--json", "get"}, Words{"info"}}) {
    Words threaded{"rack"};
    threaded.insert(threaded.end(), command.begin(), command.end());
    Words alone{"--parallel", "1", "rack"};
    alone.insert(alone.end(), command.begin(), command.end());
    const ProcessResult many = kavlo(threaded);
    const ProcessResult one = kavlo(alone);
    SCOPED_TRACE(threaded.back());
    EXPECT_EQ(many.exit_code, 1);
    EXPECT_EQ(one.exit_code, 1);
    const bool info = command.front() == "info";
    EXPECT_EQ(info ? kavlo::test::without_clock(many.out) : many.out,
              info ? kavlo::test::without_clock(one.out) : one.out);
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(std::count(many.err.begin(), many.err.end(), '\n'), 4) << many.err;
  }
}
