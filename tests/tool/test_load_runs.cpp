// The kavlo executable on loads: the outputs that feed one machine, on one device or several. Each
// device gets one control document per run holding each of its outputs once; what the words
// can't mean is refused before anything is sent.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/simulator_process.hpp"
#include "support/tool_process.hpp"

namespace {

using kavlo::test::ProcessResult;
using kavlo::test::SimulatorProcess;
using Words = std::vector<std::string>;

class LoadRun : public kavlo::test::ToolRunTest {};

// Simulators that outlive every run of a test.
const kavlo::test::SimulatorSettings long_lived{.stop_after_seconds = 120};

const std::string credentials = "[DEFAULT]\nuser = admin\npassword = admin\n";

// The bodies of the POSTs in `sim`'s journal, those of device `device` of a --devices simulator
// when given, from its `from`-th line of the journal on.
std::vector<std::string> posts(const SimulatorProcess& sim, std::optional<int> device = {},
                               std::size_t from = 0) {
  std::vector<std::string> bodies;
  const std::vector<nlohmann::json> lines = sim.journal();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i]["method"] == "POST" && (!device || lines[i]["device"] == *device)) {
      bodies.push_back(lines[i]["body"].get<std::string>());
    }
  }
  return bodies;
}

// The journal's lines of device `device` from line `from` on.
std::size_t requests_of(const SimulatorProcess& sim, int device, std::size_t from) {
  std::size_t count = 0;
  const std::vector<nlohmann::json> lines = sim.journal();
  for (std::size_t i = from; i < lines.size(); ++i) {
    count += lines[i]["device"] == device ? 1U : 0U;
  }
  return count;
}

// The control document that gives each output ID its action's code, in order, as the tool writes
// it.
std::string control(const std::vector<std::pair<int, int>>& actions) {
  std::string body = R"({"Outputs": [)";
  for (std::size_t i = 0; i < actions.size(); ++i) {
    body += (i == 0 ? "" : ", ") + std::string(R"({"ID": )") + std::to_string(actions[i].first) +
            R"(, "Action": )" + std::to_string(actions[i].second) + "}";
  }
  return body + "]}";
}

// The control document that gives each of `ids` the action of code `action`.
std::string control(const std::vector<int>& ids, int action) {
  std::vector<std::pair<int, int>> actions;
  for (const int id : ids) {
    actions.emplace_back(id, action);
  }
  return control(actions);
}

constexpr int off = 0;
constexpr int on = 1;
constexpr int toggle = 4;

// The first `count` columns of each line of a table: the ones that don't move while outputs
// draw power.
std::string columns(const std::string& table, std::size_t count) {
  std::istringstream lines(table);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < count && end != std::string::npos; ++i) {
      end = line.find('\t', end == 0 ? 0 : end + 1);
    }
    kept += line.substr(0, end) + "\n";
  }
  return kept;
}

// Each output's "State" by ID, from the --json of a device's get.
std::map<int, int> states(const ProcessResult& get) {
  std::map<int, int> by_id;
  for (const nlohmann::json& output : nlohmann::json::parse(get.out)) {
    by_id[output["ID"].get<int>()] = output["State"].get<int>();
  }
  return by_id;
}

TEST_F(LoadRun, ADualFedLoadIsSwitchedOffAndOnWithOnePostPerDeviceAndConfirmed) {
  // Two devices, as the A and B feeds of a rack; distinct devices report distinct serials.
  SimulatorProcess feed_a({"--outputs", "8", "--serial", "KS-A"}, long_lived);
  SimulatorProcess feed_b({"--outputs", "8", "--serial", "KS-B"}, long_lived);
  write_config(credentials + "wait_timeout = 30\n[pdu3]\nurl = " + feed_a.url() +
               "\n[pdu4]\nurl = " + feed_b.url() +
               "\n"
               // The load lists pdu4 first: its devices come in the load's order.
               "[web07]\noutputs = pdu4:5 pdu3:5\n");
  const auto device_states = [this](const char* device) {
    const ProcessResult get = kavlo({"--json", device, "get"});
    EXPECT_EQ(get.exit_code, 0) << get.err;
    return states(get);
  };
  // Odd outputs start on, even ones off.
  const std::map<int, int> initial{{1, 1}, {2, 0}, {3, 1}, {4, 0}, {5, 1}, {6, 0}, {7, 1}, {8, 0}};
  ASSERT_EQ(device_states("pdu3"), initial);
  ASSERT_EQ(device_states("pdu4"), initial);

  std::vector<std::string> sent;
  for (const auto& [action, code] : {std::pair{"off", off}, std::pair{"on", on}}) {
    SCOPED_TRACE(action);
    const std::size_t journal_a = feed_a.journal().size();
    const std::size_t journal_b = feed_b.journal().size();
    // --json on the way off: the readings that confirmed the switch, of output 5 only.
    const bool json = code == off;
    Words args = json ? Words{"--json"} : Words{};
    args.insert(args.end(), {"web07", "set", "all", action, "--wait"});
    const ProcessResult set = kavlo(args);
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.err, "");
    if (json) {
      const nlohmann::json entries = nlohmann::json::parse(set.out);
      ASSERT_EQ(entries.size(), 2u) << set.out;
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(entries[i]["device"], i == 0 ? "pdu4" : "pdu3");
        EXPECT_EQ(entries[i]["ok"], true);
        ASSERT_EQ(entries[i]["outputs"].size(), 1u) << set.out;
        EXPECT_EQ(entries[i]["outputs"][0]["ID"], 5);
        EXPECT_EQ(entries[i]["outputs"][0]["State"], code);
      }
    } else {
      EXPECT_EQ(set.out, "");
    }
    // One control document each, switching output 5 alone, then readings that confirmed it.
    sent.push_back(control({5}, code));
    EXPECT_EQ(posts(feed_a), sent);
    EXPECT_EQ(posts(feed_b), sent);
    for (const SimulatorProcess* feed : {&feed_a, &feed_b}) {
      const std::vector<nlohmann::json> lines = feed->journal();
      const std::size_t from = feed == &feed_a ? journal_a : journal_b;
      ASSERT_GE(lines.size(), from + 3);  // identity, switch, a reading at least
      EXPECT_EQ(lines[from]["method"], "GET");
      EXPECT_EQ(lines[from + 1]["method"], "POST");
      for (std::size_t i = from + 2; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["method"], "GET");
      }
    }
    // Nothing else switched.
    std::map<int, int> expected = initial;
    expected[5] = code;
    EXPECT_EQ(device_states("pdu3"), expected);
    EXPECT_EQ(device_states("pdu4"), expected);

    // get shows the load's outputs alone, device by device in the load's order.
    const ProcessResult get = kavlo({"web07", "get"});
    EXPECT_EQ(get.exit_code, 0) << get.err;
    EXPECT_EQ(get.err, "");
    const std::string state = std::to_string(code);
    EXPECT_EQ(columns(get.out, 3),
              "device\tid\tState\npdu4\t5\t" + state + "\npdu3\t5\t" + state + "\n");
    const ProcessResult listed = kavlo({"--json", "web07", "get"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    const nlohmann::json entries = nlohmann::json::parse(listed.out);
    ASSERT_EQ(entries.size(), 2u) << listed.out;
    EXPECT_EQ(entries[0]["device"], "pdu4");
    EXPECT_EQ(entries[0]["url"], feed_b.url());
    EXPECT_EQ(entries[1]["device"], "pdu3");
    EXPECT_EQ(entries[1]["url"], feed_a.url());
    for (const nlohmann::json& entry : entries) {
      EXPECT_EQ(entry["ok"], true);
      ASSERT_EQ(entry["outputs"].size(), 1u) << listed.out;
      EXPECT_EQ(entry["outputs"][0]["ID"], 5);
      EXPECT_EQ(entry["outputs"][0]["State"], code);
    }
  }
  // The readings sent no further control document.
  EXPECT_EQ(posts(feed_a), sent);
  EXPECT_EQ(posts(feed_b), sent);
}

// Devices 1 to 3 of one simulator; device 1 is reached by three loads, one of them through its
// URL, device 2 by two, device 3 as a whole and by a load.
class SharedDevices : public LoadRun {
 protected:
  void SetUp() override {
    sim_.emplace(Words{"--devices", "3", "--outputs", "4"}, long_lived);
    const std::vector<std::string>& urls = sim_->urls();
    write_config(credentials + "[pdu1]\nurl = " + urls[0] + "\n[pdu2]\nurl = " + urls[1] +
                 "\n[pdu3]\nurl = " + urls[2] +
                 "\n"
                 "[web07]\noutputs = pdu1:1 pdu2:1\n"
                 "[web08]\noutputs = pdu1:2 pdu2:2\n"
                 "[web09]\noutputs = pdu3:2\n"
                 // A URL with a port: the IDs come after its last colon.
                 "[web10]\noutputs = " +
                 urls[0] +
                 ":3\n"
                 "[web11]\noutputs = pdu1:1-2\n"
                 "[storage]\noutputs = pdu2:3,1 pdu1:4,2\n"
                 // web07 twice, through nested groups; pdu3 whole, and web09 on it.
                 "[row]\ndevices = web[07-08]\n"
                 "[again]\ndevices = web07\n"
                 "[rack]\ndevices = row again pdu3 web09 web10\n"
                 // web07 and web11 share output 1 of pdu1.
                 "[pair]\ndevices = web07 web11\n");
  }

  std::optional<SimulatorProcess> sim_;
};

TEST_F(SharedDevices, EachDeviceGetsOnePostHoldingEachOfItsOutputsOnce) {
  const struct {
    Words args;
    // The control document each device gets; none when it sees no request at all.
    std::optional<std::string> device1, device2, device3;
    std::string out;
  } cases[] = {
      {{"rack", "set", "all", "off"},
       control({1, 2, 3}, off),
       control({1, 2}, off),
       control({1, 2, 3, 4}, off),
       ""},
      // A device that no named load reaches is not contacted.
      {{"rack", "set", "web08", "on"}, control({2}, on), control({2}, on), std::nullopt, ""},
      {{"rack", "set", "web09", "on", "web07", "toggle", "web10", "on"},
       control({{1, toggle}, {3, on}}),
       control({1}, toggle),
       control({2}, on),
       ""},
      // Two loads that ask one action of an output: it is switched once.
      {{"pair", "set", "web07", "off", "web11", "off"},
       control({1, 2}, off),
       control({1}, off),
       std::nullopt,
       ""},
      {{"storage", "set", "all", "on"}, control({4, 2}, on), control({3, 1}, on), std::nullopt, ""},
      {{"--json", "rack", "set", "web08", "off", "--wait"},
       control({2}, off),
       control({2}, off),
       std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& word : c.args) {
      name += word + " ";
    }
    SCOPED_TRACE(name);
    const std::size_t from = sim_->journal().size();
    const ProcessResult result = kavlo(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (c.args.front() == "--json") {
      // An entry for each device contacted, none for the others.
      const nlohmann::json entries = nlohmann::json::parse(result.out);
      ASSERT_EQ(entries.size(), 2u) << result.out;
      EXPECT_EQ(entries[0]["device"], "pdu1");
      EXPECT_EQ(entries[1]["device"], "pdu2");
    } else {
      EXPECT_EQ(result.out, c.out);
    }
    const std::optional<std::string>* expected[] = {&c.device1, &c.device2, &c.device3};
    for (int device = 1; device <= 3; ++device) {
      SCOPED_TRACE(device);
      const std::optional<std::string>& body = *expected[device - 1];
      if (body) {
        EXPECT_EQ(posts(*sim_, device, from), std::vector<std::string>{*body});
      } else {
        EXPECT_EQ(requests_of(*sim_, device, from), 0u);
      }
    }
  }
}

TEST_F(SharedDevices, GetReadsEachSelectedOutputOnceInTheLoadsOrder) {
  const struct {
    Words args;
    std::string rows;  // device and id of each row after the header
  } cases[] = {
      // pdu1: web07's 1, web08's 2, web10's 3 (through its URL, run under pdu1); pdu3 whole.
      {{"rack", "get"},
       "pdu1\t1\npdu1\t2\npdu1\t3\npdu2\t1\npdu2\t2\npdu3\t1\npdu3\t2\npdu3\t3\npdu3\t4\n"},
      {{"rack", "get", "ALL"},
       "pdu1\t1\npdu1\t2\npdu1\t3\npdu2\t1\npdu2\t2\npdu3\t1\npdu3\t2\npdu3\t3\npdu3\t4\n"},
      {{"rack", "get", "web09", "web08", "web08"}, "pdu1\t2\npdu2\t2\npdu3\t2\n"},
      {{"pair", "get"}, "pdu1\t1\npdu1\t2\npdu2\t1\n"},
      // Each device's outputs in the order the load lists them.
      {{"storage", "get"}, "pdu2\t3\npdu2\t1\npdu1\t4\npdu1\t2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult result = kavlo(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(columns(result.out, 2), "device\tid\n" + c.rows);
  }
  // Reads only.
  EXPECT_EQ(posts(*sim_), std::vector<std::string>{});
}

TEST_F(LoadRun, WordsThatCantBeMeantAreRefusedBeforeAnythingIsSent) {
  SimulatorProcess sim({"--devices", "2", "--outputs", "8"}, long_lived);
  write_config(credentials + "[pdu3]\nurl = " + sim.urls()[0] + "\n[pdu4]\nurl = " + sim.urls()[1] +
               "\n"
               "[web07]\noutputs = pdu3:5 pdu4:5\n"
               "[web08]\noutputs = pdu3:5-6\n"
               "[rack]\ndevices = web07 web08 pdu4\n"
               "[spares]\ndevices = web[01-08]\n"
               "[web01]\noutputs = pdu4:1\n[web02]\noutputs = pdu4:2\n"
               "[web03]\noutputs = pdu4:3\n[web04]\noutputs = pdu4:4\n"
               "[web05]\noutputs = pdu4:6\n[web06]\noutputs = pdu4:7\n");
  const std::string conflict =
      "Output 5 of pdu3 is in web07 (OFF) and web08 (ON): nothing was "
      "switched\n";
  const std::string ids_on_rack =
      "rack holds loads (web07, web08): give ALL or a load's name, not output IDs\n";
  const struct {
    Words args;
    std::string err;
  } cases[] = {
      {{"rack", "set", "web07", "off", "web08", "on"}, conflict},
      {{"rack", "set", "web07", "off", "web08", "on", "--wait"}, conflict},
      // The loads in the order the plan meets them, whatever the words' order.
      {{"rack", "set", "web08", "on", "web07", "off"}, conflict},
      {{"rack", "set", "web08", "short_off", "web07", "0"},
       "Output 5 of pdu3 is in web07 (OFF) and web08 (SHORT_OFF): nothing was switched\n"},
      {{"web07", "set", "5", "off"},
       "web07 is a load: give ALL or a load's name, not output IDs\n"},
      {{"web07", "get", "5"}, "web07 is a load: give ALL or a load's name, not output IDs\n"},
      {{"rack", "get", "1-4,7"}, ids_on_rack},
      {{"rack", "set", "all", "off", "1", "on"}, ids_on_rack},
      {{"spares", "get", "2"},
       "spares holds loads (web01, web02, web03 and 5 more): give ALL or a load's name, not "
       "output IDs\n"},
      {{"rack", "set", "web99", "off"},
       "'web99' is not a load of rack: give ALL or one of its loads (web07, web08)\n"},
      {{"rack", "get", "pdu4"},
       "'pdu4' is not a load of rack: give ALL or one of its loads (web07, web08)\n"},
      {{"web07", "set", "web08", "off"}, "'web08' is not the load web07: give ALL or web07\n"},
      {{"rack", "set", "all", "off", "web07", "on"}, "Expecting either load names or 'ALL'\n"},
      {{"rack", "set", "web07", "on", "ALL", "off"}, "Expecting either load names or 'ALL'\n"},
      {{"rack", "get", "web07", "all"}, "Expecting either load names or 'ALL'\n"},
      {{"rack", "set", "web07", "on", "web07", "on"},
       "Multiple actions given for load 'web07' but expecting only one\n"},
      {{"rack", "set", "web07", "bogus"}, "'bogus' is not a valid ACTION\n"},
      {{"rack", "set", "web07", "off", "web08"},
       "Expecting ID ACTION pairs but got an odd number of arguments (3)\n"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& word : c.args) {
      name += word + " ";
    }
    SCOPED_TRACE(name);
    const ProcessResult result = kavlo(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // -v tells where the run stopped.
  const ProcessResult traced = kavlo({"-v", "rack", "set", "web07", "off", "web08", "on"});
  EXPECT_EQ(traced.exit_code, 1);
  EXPECT_EQ(traced.err.rfind(conflict + "Trace (most recent step last):\n", 0), 0u) << traced.err;
  EXPECT_NE(traced.err.find("\n  checking the words against the loads of rack\n"
                            "kavlo::KavloException: " +
                            conflict),
            std::string::npos)
      << traced.err;
  // Not a single request, not even a read.
  EXPECT_EQ(sim.journal().size(), 0u);
}

TEST_F(LoadRun, InfoListsEachDeviceOfTheLoadAndAMissingOutputFailsItsDevice) {
  SimulatorProcess feed_a({"--outputs", "8", "--serial", "KS-A"}, long_lived);
  SimulatorProcess feed_b({"--outputs", "8", "--serial", "KS-B", "--name", "feed-b"}, long_lived);
  write_config(credentials + "[pdu3]\nurl = " + feed_a.url() + "\n[pdu4]\nurl = " + feed_b.url() +
               "\n[web07]\noutputs = pdu4:5 pdu3:5\n[web11]\noutputs = pdu3:9 pdu4:5\n");
  // Outputs that are off draw nothing, so that the figures stay the same from run to run.
  for (const char* device : {"pdu3", "pdu4"}) {
    ASSERT_EQ(kavlo({device, "set", "all", "off"}).exit_code, 0) << device;
  }
  const ProcessResult info = kavlo({"web07", "info"});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(info.err, "");
  std::string expected;
  for (const char* device : {"pdu4", "pdu3"}) {
    const ProcessResult alone = kavlo({device, "info"});
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    expected.append("[").append(device).append("]\n").append(alone.out);
  }
  EXPECT_EQ(kavlo::test::without_clock(info.out), kavlo::test::without_clock(expected));

  // Output 9 of a device of eight: that device fails as for an ID it lacks, and is sent nothing;
  // the other is read and switched.
  const std::size_t journal_a = feed_a.journal().size();
  const std::size_t journal_b = feed_b.journal().size();
  const std::string missing = "pdu3: Load web11 names output 9 but the device has 8 outputs\n";
  const ProcessResult get = kavlo({"web11", "get"});
  EXPECT_EQ(get.exit_code, 1);
  EXPECT_EQ(get.err, missing);
  EXPECT_EQ(columns(get.out, 2), "device\tid\npdu4\t5\n");
  for (const Words& wait : {Words{}, Words{"--wait"}}) {
    Words args = {"web11", "set", "all", "off"};
    args.insert(args.end(), wait.begin(), wait.end());
    const ProcessResult set = kavlo(args);
    EXPECT_EQ(set.exit_code, 1);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, missing);
  }
  EXPECT_EQ(posts(feed_a, {}, journal_a), std::vector<std::string>{});
  EXPECT_EQ(posts(feed_b, {}, journal_b),
            (std::vector<std::string>{control({5}, off), control({5}, off)}));
}

TEST_F(LoadRun, TheFaultsOfLoadsAndOfSectionKindsAreReportedBare) {
  write_config(
      "[both]\nurl = http://127.0.0.1:9/\noutputs = pdu:1\n"
      "[empty]\noutputs =\n"
      "[grouped]\noutputs = rack:1\n[rack]\ndevices = http://127.0.0.1:9/\n");
  const struct {
    const char* target;
    const char* err;
    const char* kind;
  } cases[] = {
      {"both", "Section 'both' is a device (url) and a load (outputs): a section is one of them",
       "kavlo::config::SectionKindError"},
      {"empty", "Load 'empty' names no outputs", "kavlo::config::LoadError"},
      {"grouped", "Load 'grouped' names 'rack', which is a group: a load names outputs of devices",
       "kavlo::config::LoadError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const ProcessResult result = kavlo({c.target, "get"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(c.err) + "\n");
    const ProcessResult traced = kavlo({"-v", c.target, "get"});
    EXPECT_EQ(traced.exit_code, 1);
    const std::string line = std::string("\n").append(c.kind).append(": ").append(c.err) + "\n";
    EXPECT_NE(traced.err.find(line), std::string::npos) << traced.err;
  }
}

}  // namespace
