// The kind of each failed member in a group's --json entries, the executable run as a process
// against kavlo-sim's faults, users and certificates and against servers that misbehave, read
// back with jq: one group whose every member fails in its own way, a set --wait whose outputs
// stay put, and a set that a signal stops.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/process.hpp"
#include "support/raw_server.hpp"
#include "support/simulator_process.hpp"
#include "support/tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using kavlo::test::host_of;
using kavlo::test::ProcessResult;
using kavlo::test::SimulatorProcess;
using Words = std::vector<std::string>;

const kavlo::test::SimulatorSettings long_lived{.stop_after_seconds = 120};

class FailureKinds : public kavlo::test::ToolRunTest {
 protected:
  void SetUp() override {
    if (std::string(KAVLO_JQ_PATH).empty()) {
      GTEST_SKIP() << "jq was not found when the build was configured";
    }
  }

  // jq's raw result of `filter` over `json`; fails the test unless jq reads it as JSON.
  std::string jq(const std::string& json, const std::string& filter) const {
    const fs::path input = dir_.path() / "input.json";
    std::ofstream(input, std::ios::binary) << json;
    const ProcessResult result =
        kavlo::test::run_process({KAVLO_JQ_PATH, "-r", filter, input.string()});
    EXPECT_EQ(result.exit_code, 0) << "jq: " << result.err << "\non: " << json;
    return result.out;
  }
};

// What a failed entry holds after its error: its kind, and the reply's status when there was one.
const std::string kind_lines =
    R"(.[] | [.device, .kind // "-", (.http_status // "-" | tostring),)"
    R"( (keys_unsorted | .[(index("error") // length) + 1:] | join(","))] | join(" "))";

// The failed members' lines on the error stream, from their entries.
const std::string error_lines = R"(.[] | select(.ok | not) | .device + ": " + .error)";

TEST_F(FailureKinds, EachMemberOfAGroupFailsWithTheKindOfItsCause) {
  // Devices that are reached report distinct serial numbers: a set refuses members that share one.
  SimulatorProcess good({"--outputs", "2", "--serial", "KS-1"}, long_lived);
  SimulatorProcess busy({"--fault", "status:503"}, long_lived);
  SimulatorProcess page({"--fault", "not-json"}, long_lived);
  SimulatorProcess hung({"--fault", "hang"}, long_lived);
  SimulatorProcess dropping({"--fault", "drop"}, long_lived);
  SimulatorProcess huge({"--fault", "huge"}, long_lived);
  SimulatorProcess untrusted({"--tls", "--serial", "KS-2"}, long_lived);
  SimulatorProcess locked({"--user", "admin:other:rw", "--serial", "KS-3"}, long_lived);
  SimulatorProcess read_only({"--outputs", "2", "--user", "viewer:pw:ro", "--serial", "KS-4"},
                             long_lived);
  SimulatorProcess one_output({"--outputs", "1", "--serial", "KS-5"}, long_lived);
  // A device whose status document lacks its "Agent".
  kavlo::test::HttpTestServer agentless([](const kavlo::test::RecordedRequest&) {
    return kavlo::test::CannedReply{.status = 200, .body = R"({"Outputs": []})"};
  });
  // A port that refuses connections and that no other process can take meanwhile.
  const kavlo::test::RefusingPort closed;
  const std::string closed_url =
      "http://127.0.0.1:" + std::to_string(closed.port()) + "/kavlo.json";

  const struct {
    const char* member;
    std::string url;
    std::string host_section;  // settings of the member's host, as a run alone would read them
    const char* kind;          // "-" for a member that succeeds
    const char* http_status;   // "-" for none
  } cases[] = {
      {"good", good.url(), "", "-", "-"},
      {"busy", busy.url(), "", "reply", "503"},
      {"page", page.url(), "", "reply", "-"},
      // Its own timeout, one second; every other member has far more than a busy machine needs.
      {"hung", hung.url(), "timeout = 1\n", "timeout", "-"},
      {"dropping", dropping.url(), "", "transport", "-"},
      {"huge", huge.url(), "", "transport", "-"},
      {"closed", closed_url, "", "transport", "-"},
      {"untrusted", untrusted.url(), "", "tls", "-"},
      {"locked", locked.url(), "", "auth", "401"},
      {"read_only", read_only.url(), "user = viewer\npassword = pw\n", "permission", "403"},
      {"one_output", one_output.url(), "", "request", "-"},
      {"agentless", agentless.url(), "", "document", "-"},
      {"bad_setting", "http://192.0.2.5/kavlo.json", "timeout = soon\n", "settings", "-"},
  };
  std::string config = "[DEFAULT]\nuser = admin\npassword = admin\ntimeout = 60\n[rack]\ndevices =";
  std::string members;
  std::string expected;
  for (const auto& c : cases) {
    config += std::string(" ") + c.member;
    members.append("[").append(c.member).append("]\nurl = ").append(c.url).append("\n");
    if (!c.host_section.empty()) {
      members.append("[").append(host_of(c.url)).append("]\n").append(c.host_section);
    }
    const std::string kind = c.kind;
    const std::string status = c.http_status;
    expected += std::string(c.member) + " " + kind + " " + status + " " +
                (kind == "-"     ? ""
                 : status == "-" ? "kind"
                                 : "kind,http_status") +
                "\n";
  }
  write_config(config + "\n" + members);

  const ProcessResult result = kavlo({"--json", "rack", "set", "2", "on"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(jq(result.out, kind_lines), expected);
  // The errors keep their text: each is its line on the error stream.
  EXPECT_EQ(jq(result.out, error_lines), result.err);
  EXPECT_NE(result.err.find("locked: Invalid Username or Password\n"), std::string::npos);
  EXPECT_EQ(good.requests("POST"), 1U);
  EXPECT_EQ(read_only.requests("POST"), 1U);  // refused with 403
  EXPECT_EQ(one_output.requests("POST"), 0U);

  // Without --json nothing tells the kinds: the error stream is as it was.
  const ProcessResult plain = kavlo({"rack", "set", "2", "on"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, result.err);
}

TEST_F(FailureKinds, AnUnconfirmedSwitchAndASignalHaveKindsOfTheirOwn) {
  SimulatorProcess good({"--outputs", "2", "--serial", "KS-1"}, long_lived);
  SimulatorProcess stuck({"--outputs", "2", "--stuck-outputs", "2", "--serial", "KS-2"},
                         long_lived);
  // Takes the identity read, then never answers its control document.
  SimulatorProcess hanging({"--fault", "hang", "--fault-method", "POST", "--serial", "KS-3"},
                           long_lived);
  write_config(
      "[DEFAULT]\nuser = admin\npassword = admin\ntimeout = 60\nwait_timeout = 0.5\n"
      "[confirmed]\ndevices = good stuck\n[stopped]\ndevices = good hanging\n"
      "[good]\nurl = " +
      good.url() + "\n[stuck]\nurl = " + stuck.url() + "\n[hanging]\nurl = " + hanging.url() +
      "\n");

  const ProcessResult wait = kavlo({"--json", "confirmed", "set", "2", "on", "--wait"});
  EXPECT_EQ(wait.exit_code, 1);
  EXPECT_EQ(jq(wait.out, kind_lines), "good - - \nstuck unconfirmed - kind\n");
  EXPECT_EQ(jq(wait.out, error_lines), wait.err);

  // One exchange at a time, in the group's order: once the hanging device has its control
  // document, the good one's exchange has ended, however slow the machine.
  kavlo::test::BackgroundRun run({KAVLO_TOOL_PATH, "-c", config_.string(), "--json", "--parallel",
                                  "1", "stopped", "set", "1", "off"},
                                 dir_.path());
  for (int tries = 0; tries < 3000 && hanging.requests("POST") == 0; ++tries) {
    ASSERT_FALSE(run.wait(std::chrono::seconds(0))) << run.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(hanging.requests("POST"), 1U);
  run.signal(SIGTERM);
  ASSERT_EQ(run.wait(std::chrono::seconds(30)), 143) << run.err();
  EXPECT_EQ(jq(run.out(), kind_lines), "good - - \nhanging interrupted - kind\n");
  EXPECT_EQ(jq(run.out(), R"(.[1].error)"),
            "Stopped by SIGTERM while switching: it may or may not have switched\n");
}

}  // namespace
