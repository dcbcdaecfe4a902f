// The kavlo executable switching in steps (--stagger, --batch, or their keys), as a process
// against kavlo-sim: the outputs that end on a batch at a time, at least the pause apart by the
// simulator's journal, those that end off in the first step, and a run that stops between steps,
// for an output that isn't confirmed or a signal, saying what it switched and what not.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/simulator_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_process.hpp"

namespace {

using kavlo::test::BackgroundRun;

namespace fs = std::filesystem;
using kavlo::test::ProcessResult;
using kavlo::test::SimulatorProcess;
using Words = std::vector<std::string>;

// Simulators that outlive every run of a test.
const kavlo::test::SimulatorSettings long_lived{.stop_after_seconds = 120};

// One POST of the journal: the device (from 1), its body and when the device answered it.
struct Post {
  int device = 0;
  std::string body;
  double time = 0;
};

std::vector<Post> posts(const SimulatorProcess& sim) {
  std::vector<Post> found;
  for (const nlohmann::json& line : sim.journal()) {
    if (line["method"] == "POST") {
      found.push_back(
          {line["device"].get<int>(), line["body"].get<std::string>(), line["time"].get<double>()});
    }
  }
  return found;
}

// The control document that gives each output (ID, action code) its action, as the tool writes
// it.
std::string control(const std::vector<std::pair<int, int>>& actions) {
  std::string body = R"({"Outputs": [)";
  for (std::size_t i = 0; i < actions.size(); ++i) {
    body += (i == 0 ? "" : ", ") + std::string(R"({"ID": )") + std::to_string(actions[i].first) +
            R"(, "Action": )" + std::to_string(actions[i].second) + "}";
  }
  return body + "]}";
}

// A step as the journal should show it: each device's control document.
using Step = std::set<std::pair<int, std::string>>;

// The journal's POSTs as `steps` expects them: each POST is found in the step that holds its
// device and body (every control document of a case is its own), each step must have come whole,
// and each must have started at least `pause` after the one before had its last POST answered.
// Within a step the documents go out at once, however slow the machine; the time between steps
// is bounded below only.
void expect_steps(const std::vector<Post>& found, const std::vector<Step>& steps, double pause) {
  std::string journal;
  for (const Post& post : found) {
    journal += std::to_string(post.time) + " device " + std::to_string(post.device) + " " +
               post.body + "\n";
  }
  SCOPED_TRACE("the POSTs:\n" + journal);
  std::vector<Step> seen(steps.size());
  std::vector<double> first(steps.size(), 0);
  std::vector<double> last(steps.size(), 0);
  for (const Post& post : found) {
    const std::pair<int, std::string> document{post.device, post.body};
    std::size_t step = 0;
    while (step < steps.size() && !steps[step].contains(document)) {
      ++step;
    }
    ASSERT_LT(step, steps.size()) << "a document that no step holds";
    ASSERT_TRUE(seen[step].insert(document).second) << "a document sent twice";
    first[step] = seen[step].size() == 1 ? post.time : std::min(first[step], post.time);
    last[step] = std::max(last[step], post.time);
  }
  EXPECT_EQ(seen, steps);
  for (std::size_t step = 1; step < steps.size(); ++step) {
    EXPECT_GE(first[step] - last[step - 1], pause) << "step " << step + 1;
  }
}

// Three devices of two outputs (1 on, 2 off) in the group rack, and in the group calm, which
// staggers by its keys.
class StaggeredRun : public kavlo::test::ToolRunTest {
 protected:
  explicit StaggeredRun(Words extra = {}) : sim_(sim_args(std::move(extra)), long_lived) {
    std::string config = "[DEFAULT]\nuser = admin\npassword = admin\ntimeout = 60\n";
    for (std::size_t i = 0; i < sim_.urls().size(); ++i) {
      config += "[d" + std::to_string(i + 1) + "]\nurl = " + sim_.urls()[i] + "\n";
    }
    config +=
        "[rack]\ndevices = d1 d2 d3\n"
        "[calm]\ndevices = d1 d2 d3\nstagger = 0.5\nbatch = 3\n"
        "[web]\noutputs = d3:2 d1:2 d2:1\n";
    write_config(config);
  }

  static Words sim_args(Words extra) {
    Words args = {"--devices", "3", "--outputs", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  [[nodiscard]] Words argv(const Words& args) const {
    Words all = {KAVLO_TOOL_PATH, "-c", config_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  SimulatorProcess sim_;
};

constexpr int on = 1;
constexpr int off = 0;
constexpr int toggle = 4;

TEST_F(StaggeredRun, SwitchesTheOutputsThatEndOnABatchAtATimeAtLeastThePauseApart) {
  struct Case {
    Words args;
    double pause;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Six outputs on three devices, two a step.
      {{"rack", "set", "all", "on", "--stagger", "0.5", "--batch", "2"},
       0.5,
       {{{1, control({{1, on}, {2, on}})}},
        {{2, control({{1, on}, {2, on}})}},
        {{3, control({{1, on}, {2, on}})}}}},
      // Three a step, by the group's keys: a step may take in two devices, each one document.
      {{"calm", "set", "all", "on"},
       0.5,
       {{{1, control({{1, on}, {2, on}})}, {2, control({{1, on}})}},
        {{2, control({{2, on}})}, {3, control({{1, on}, {2, on}})}}}},
      // The OFFs go in the first step, together, with the first output to go on.
      {{"rack", "set", "1", "off", "2", "on", "--stagger", "0.5"},
       0.5,
       {{{1, control({{1, off}, {2, on}})}, {2, control({{1, off}})}, {3, control({{1, off}})}},
        {{2, control({{2, on}})}},
        {{3, control({{2, on}})}}}},
      // A TOGGLE of an output read on ends off: the first step; of one read off, staggered.
      {{"rack", "set", "all", "toggle", "--stagger", "0.5", "--batch", "2"},
       0.5,
       {{{1, control({{1, toggle}, {2, toggle}})},
         {2, control({{1, toggle}, {2, toggle}})},
         {3, control({{1, toggle}})}},
        {{3, control({{2, toggle}})}}}},
      // A load's outputs in the load's order.
      {{"web", "set", "all", "on", "--stagger", "0.5"},
       0.5,
       {{{3, control({{2, on}})}}, {{1, control({{2, on}})}}, {{2, control({{1, on}})}}}},
      // One device staggers its own outputs.
      {{"d2", "set", "all", "on", "--stagger", "0.5"},
       0.5,
       {{{2, control({{1, on}})}}, {{2, control({{2, on}})}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::size_t before = posts(sim_).size();
    const ProcessResult result = kavlo(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    std::vector<Post> found = posts(sim_);
    found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(before));
    expect_steps(found, c.steps, c.pause);
    // Back to 1 on, 2 off for the next case.
    ASSERT_EQ(kavlo({"rack", "set", "1", "on", "2", "off"}).exit_code, 0);
  }
}

TEST_F(StaggeredRun, WithoutAStaggerASetSendsEachDeviceOneDocumentAtOnce) {
  const ProcessResult result = kavlo({"rack", "set", "all", "on", "--batch", "1"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<Post> found = posts(sim_);
  ASSERT_EQ(found.size(), 3U);
  for (const Post& post : found) {
    EXPECT_EQ(post.body, control({{1, on}, {2, on}}));
  }
}

TEST_F(StaggeredRun, JsonGivesEachMembersEntryAndWithWaitItsReadings) {
  const ProcessResult result =
      kavlo({"--json", "rack", "set", "all", "on", "--stagger", "0.2", "--batch", "3", "--wait"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json entries = nlohmann::json::parse(result.out);
  ASSERT_EQ(entries.size(), 3U);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["device"], std::string("d").append(std::to_string(i + 1)));
    EXPECT_EQ(entries[i]["ok"], true);
    ASSERT_EQ(entries[i]["outputs"].size(), 2U) << entries[i].dump();
    for (const nlohmann::json& output : entries[i]["outputs"]) {
      EXPECT_EQ(output["State"], 1);
    }
  }
}

class StuckStaggeredRun : public StaggeredRun {
 protected:
  StuckStaggeredRun() : StaggeredRun({"--stuck-outputs", "2"}) {}
};

TEST_F(StuckStaggeredRun, AStepNotConfirmedStopsTheRunBeforeTheNextStep) {
  const ProcessResult result = kavlo({"rack", "set", "all", "on", "--wait", "--wait-timeout", "1",
                                      "--stagger", "0.2", "--batch", "2"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "d1: Output 2 is still off after 1 s (asked ON)\n"
            "kavlo: stopped after step 1 of 3: switched d1 1; not confirmed d1 2; not switched "
            "d2 1, d2 2, d3 1, d3 2\n");
  const std::vector<Post> found = posts(sim_);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].device, 1);

  // With --json the entries tell the two apart: d1's output missed, the stop left d2 and d3.
  const ProcessResult json = kavlo({"--json", "rack", "set", "all", "on", "--wait",
                                    "--wait-timeout", "1", "--stagger", "0.2", "--batch", "2"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.err, result.err);
  const nlohmann::json entries = nlohmann::json::parse(json.out);
  ASSERT_EQ(entries.size(), 3U);
  const char* kinds[] = {"unconfirmed", "interrupted", "interrupted"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["ok"], false);
    EXPECT_EQ(entries[i]["kind"], kinds[i]) << entries[i].dump();
    EXPECT_FALSE(entries[i].contains("http_status"));
  }
  EXPECT_EQ(entries[1]["error"], "not every output was switched");
  EXPECT_EQ(posts(sim_).size(), 2U);
}

TEST_F(StaggeredRun, ASignalBetweenStepsStopsTheRunWithWhatItSwitched) {
  const struct {
    int signal;
    const char* name;
    int status;
  } cases[] = {{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = posts(sim_).size();
    // A pause far longer than the test waits: the signal comes within it. -vv logs each
    // exchange once it has ended, so that the signal comes after the first step's.
    BackgroundRun run(argv({"-vv", "rack", "set", "all", "on", "--stagger", "600", "--batch", "2"}),
                      dir_.path());
    const auto post_logs = [&run] {
      std::size_t count = 0;
      const std::string err = run.err();
      for (std::size_t at = err.find("HTTP POST "); at != std::string::npos;
           at = err.find("HTTP POST ", at + 1)) {
        ++count;
      }
      return count;
    };
    for (int tries = 0; tries < 3000 && post_logs() == 0; ++tries) {
      ASSERT_FALSE(run.wait(std::chrono::seconds(0))) << run.err();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(posts(sim_).size(), before + 1);
    run.signal(c.signal);
    ASSERT_EQ(run.wait(std::chrono::seconds(30)), c.status) << run.err();
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(post_logs(), 1U);
    const std::string report = std::string("kavlo: stopped by ") + c.name +
                               " after step 1 of 3: switched d1 1, d1 2; not switched d2 1, d2 2, "
                               "d3 1, d3 2\n";
    EXPECT_TRUE(run.err().ends_with("\n" + report)) << run.err();
    // Nothing was sent after the signal, nor twice.
    const std::vector<Post> found = posts(sim_);
    ASSERT_EQ(found.size(), before + 1);
    EXPECT_EQ(found.back().device, 1);
    EXPECT_EQ(found.back().body, control({{1, on}, {2, on}}));
  }
}

TEST(StaggeredRunAlone, DevicesThatReportOneSerialNumberInDifferentStepsAreNotSwitched) {
  SimulatorProcess first({"--serial", "KS-7"});
  SimulatorProcess other({"--serial", "KS-8"});
  SimulatorProcess twin({"--serial", "KS-7"});
  kavlo::test::TempDir dir;
  const std::string config = dir.write(
      "devices.ini",
      "[DEFAULT]\nuser = admin\npassword = admin\n[rack]\ndevices = a b c\n"
      "[a]\nurl = " +
          first.url() + "\n[b]\nurl = " + other.url() + "\n[c]\nurl = " + twin.url() + "\n");
  for (const Words& wait : {Words{}, Words{"--wait"}}) {
    Words args = {"-c", config, "rack", "set", "1", "on", "--stagger", "0.1"};
    args.insert(args.end(), wait.begin(), wait.end());
    const ProcessResult result = kavlo::test::run_tool(args, {}, std::chrono::seconds(60));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "a and c may be one device (both report serial number 'KS-7'): nothing was "
              "switched\n");
  }
  for (const SimulatorProcess* sim : {&first, &other, &twin}) {
    EXPECT_EQ(sim->requests("POST"), 0U);
  }
}

TEST_F(StaggeredRun, BadValuesAreRefusedBeforeAnythingIsSent) {
  const struct {
    Words args;
    std::string err;
  } cases[] = {
      {{"rack", "set", "all", "on", "--stagger", "0"},
       "Invalid stagger '0': expecting a number of seconds greater than 0, at most 3600\n"},
      {{"d1", "set", "all", "on", "--stagger", "1", "--batch", "0"},
       "Invalid batch '0': expecting a whole number from 1 to 1024\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult result = kavlo(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_TRUE(sim_.journal().empty());
}

}  // namespace
