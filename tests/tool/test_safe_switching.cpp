// The kavlo executable switching a rack safely: protected outputs refused without --force before
// anything is sent to any device, whichever word reaches them, and `set --dry-run`, which reads
// what a run would read, shows what it would switch and sends nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/simulator_process.hpp"
#include "support/tool_process.hpp"

namespace {

using kavlo::test::ProcessResult;
using kavlo::test::SimulatorProcess;
using Words = std::vector<std::string>;

// Simulators that outlive every run of a test.
const kavlo::test::SimulatorSettings long_lived{.stop_after_seconds = 120};

// The bodies of the POSTs in `sim`'s journal from its `from`-th line on.
Words posts(const SimulatorProcess& sim, std::size_t from = 0) {
  Words bodies;
  const std::vector<nlohmann::json> lines = sim.journal();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i]["method"] == "POST") {
      bodies.push_back(lines[i]["body"].get<std::string>());
    }
  }
  return bodies;
}

// The control document that gives output `id` the action of code `action`, as the tool writes it.
std::string control(int id, int action) {
  return R"({"Outputs": [{"ID": )" + std::to_string(id) + R"(, "Action": )" +
         std::to_string(action) + "}]}";
}

// `url` without its path: another spelling of the same device.
std::string without_path(const std::string& url) {
  return url.substr(0, url.find('/', url.find("//") + 2));
}

// Two devices of four outputs (odd ones on, even ones off): pdu3 protects output 2 itself, the
// load db01 protects output 3 of pdu4, and the load web07 takes in pdu3's output 2 without
// saying so.
class SafeSwitching : public kavlo::test::ToolRunTest {
 protected:
  SafeSwitching()
      : pdu3_({"--outputs", "4", "--serial", "KS-3"}, long_lived),
        pdu4_({"--outputs", "4", "--serial", "KS-4"}, long_lived) {
    write_config("[DEFAULT]\nuser = admin\npassword = admin\n[pdu3]\nurl = " + pdu3_.url() +
                 "\nprotected = 2\n[pdu4]\nurl = " + pdu4_.url() +
                 "\n[rack]\ndevices = pdu3 pdu4\n"
                 "[db01]\noutputs = pdu4:3\nprotected = yes\n"
                 "[web07]\noutputs = pdu3:2 pdu4:1\n");
  }

  // The POSTs that both devices took since the test's journals were `from3` and `from4` long.
  [[nodiscard]] std::size_t post_count(std::size_t from3 = 0, std::size_t from4 = 0) const {
    return posts(pdu3_, from3).size() + posts(pdu4_, from4).size();
  }

  SimulatorProcess pdu3_;
  SimulatorProcess pdu4_;
};

std::string refusal(const std::string& device, int id, const std::string& section,
                    const std::string& action) {
  return device + ": output " + std::to_string(id) + " (Output " + std::to_string(id) +
         ") is protected by section " + section + ": " + action +
         " refused without --force, nothing was switched\n";
}

TEST_F(SafeSwitching, AProtectedOutputIsRefusedWithNothingSentToAnyDevice) {
  const std::string url = without_path(pdu3_.url());
  struct Case {
    Words args;
    std::string err;
  };
  const Case cases[] = {
      {{"pdu3", "set", "1", "on", "2", "off"}, refusal("pdu3", 2, "pdu3", "OFF")},
      // Another spelling of pdu3's URL, with credentials in it, shown without the password.
      {{"http://admin:admin@" + url.substr(7), "set", "all", "toggle"},
       refusal("http://admin:***@" + url.substr(7), 2, "pdu3", "TOGGLE")},
      // A group: one line per refused output, in the group's order; pdu4's output 3 through the
      // load that protects it.
      {{"rack", "set", "all", "short_off"},
       refusal("pdu3", 2, "pdu3", "SHORT_OFF") + refusal("pdu4", 3, "db01", "SHORT_OFF")},
      {{"rack", "set", "all", "off", "--wait"},
       refusal("pdu3", 2, "pdu3", "OFF") + refusal("pdu4", 3, "db01", "OFF")},
      // Loads: one protected as a whole, one that reaches a protected output of its device.
      {{"db01", "set", "all", "short_on"}, refusal("pdu4", 3, "db01", "SHORT_ON")},
      {{"web07", "set", "web07", "off"}, refusal("pdu3", 2, "pdu3", "OFF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult result = kavlo(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(post_count(), 0U);
  // Each run read its devices, and nothing else.
  for (const SimulatorProcess* sim : {&pdu3_, &pdu4_}) {
    for (const std::string& method : sim->methods()) {
      EXPECT_EQ(method, "GET");
    }
  }
}

TEST_F(SafeSwitching, ForceAndActionsThatKeepThePowerOnSwitchAsUsual) {
  struct Case {
    Words args;
    Words pdu3_posts;
    Words pdu4_posts;
    std::optional<Words> pdu3_methods;  // every request pdu3 took, where the run fixes them
  };
  const Words usual = {"GET", "POST"};
  const Words read_first = {"GET", "GET", "POST"};
  const Case cases[] = {
      // ON, NOCHANGE and IGNORED pass, without a reading first when nothing else is asked.
      {{"pdu3", "set", "2", "on", "3", "ignored"},
       {R"({"Outputs": [{"ID": 2, "Action": 1}, {"ID": 3, "Action": 6}]})"},
       {},
       usual},
      // An output that nothing protects is switched off, once the device has been read.
      {{"pdu3", "set", "2", "nochange", "1", "off"},
       {R"({"Outputs": [{"ID": 2, "Action": 5}, {"ID": 1, "Action": 0}]})"},
       {},
       read_first},
      // --force: the run as it always was.
      {{"pdu3", "set", "2", "off", "--force"}, {control(2, 0)}, {}, usual},
      {{"db01", "set", "all", "toggle", "--force"}, {}, {control(3, 4)}, {}},
      {{"rack", "set", "3", "off", "--force", "--wait"},
       {control(3, 0)},
       {control(3, 0)},
       std::nullopt},  // --wait reads until it sees the switch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::size_t from3 = pdu3_.journal().size();
    const std::size_t from4 = pdu4_.journal().size();
    const ProcessResult result = kavlo(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(posts(pdu3_, from3), c.pdu3_posts);
    EXPECT_EQ(posts(pdu4_, from4), c.pdu4_posts);
    if (c.pdu3_methods) {
      const Words methods = pdu3_.methods();
      EXPECT_EQ(Words(methods.begin() + static_cast<std::ptrdiff_t>(from3), methods.end()),
                *c.pdu3_methods);
    }
  }
}

TEST_F(SafeSwitching, ADryRunPrintsThePlanAndSendsNothing) {
  struct Case {
    Words args;
    std::string out;
  };
  const Case cases[] = {
      // One device: no device column; the outputs in the words' order, NOCHANGE left out.
      {{"pdu3", "set", "2", "on", "3", "nochange", "1", "off", "--dry-run"},
       "id\tName\tState\tAction\tProtection\n"
       "2\tOutput 2\t0\tON\tpasses (pdu3)\n"
       "1\tOutput 1\t1\tOFF\t-\n"},
      {{"rack", "set", "all", "off", "--dry-run"},
       "device\tid\tName\tState\tAction\tProtection\n"
       "pdu3\t1\tOutput 1\t1\tOFF\t-\n"
       "pdu3\t2\tOutput 2\t0\tOFF\trefused (pdu3)\n"
       "pdu3\t3\tOutput 3\t1\tOFF\t-\n"
       "pdu3\t4\tOutput 4\t0\tOFF\t-\n"
       "pdu4\t1\tOutput 1\t1\tOFF\t-\n"
       "pdu4\t2\tOutput 2\t0\tOFF\t-\n"
       "pdu4\t3\tOutput 3\t1\tOFF\trefused (db01)\n"
       "pdu4\t4\tOutput 4\t0\tOFF\t-\n"},
      // What --force would do; --wait changes nothing in a run that sends nothing.
      {{"web07", "set", "web07", "toggle", "--dry-run", "--force", "--wait"},
       "device\tid\tName\tState\tAction\tProtection\n"
       "pdu3\t2\tOutput 2\t0\tTOGGLE\tforced (pdu3)\n"
       "pdu4\t1\tOutput 1\t1\tTOGGLE\t-\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult result = kavlo(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(post_count(), 0U);
  EXPECT_GT(pdu3_.journal().size(), 0U);  // the runs read the devices
}

TEST_F(SafeSwitching, ADryRunWithJsonPrintsOneArrayOfTheOutputs) {
  const ProcessResult result =
      kavlo({"--json", "rack", "set", "2", "off", "3", "short_on", "--dry-run"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto entry = [](const std::string& device, const std::string& url, int id, int state,
                        const char* action, const nlohmann::json& section, bool refused) {
    return nlohmann::json{{"device", device},
                          {"url", url},
                          {"ID", id},
                          {"Name", "Output " + std::to_string(id)},
                          {"State", state},
                          {"Action", action},
                          {"protected_by", section},
                          {"refused", refused}};
  };
  const nlohmann::json expected = {
      entry("pdu3", pdu3_.url(), 2, 0, "OFF", "pdu3", true),
      entry("pdu3", pdu3_.url(), 3, 1, "SHORT_ON", nullptr, false),
      entry("pdu4", pdu4_.url(), 2, 0, "OFF", nullptr, false),
      entry("pdu4", pdu4_.url(), 3, 1, "SHORT_ON", "db01", true),
  };
  EXPECT_EQ(nlohmann::json::parse(result.out), expected) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(post_count(), 0U);
}

TEST_F(SafeSwitching, AProtectedMemberThatCantBeReadStopsTheRunOthersDont) {
  // Nothing listens on ports 1 and 2.
  write_config("[DEFAULT]\nuser = admin\npassword = admin\n[pdu3]\nurl = " + pdu3_.url() +
               "\nprotected = 2\n[guarded]\nurl = http://127.0.0.1:1\nprotected = 1\n"
               "[plain]\nurl = http://127.0.0.1:2\n[with-guarded]\ndevices = pdu3 guarded\n"
               "[with-plain]\ndevices = pdu3 plain\n");
  const ProcessResult stopped = kavlo({"with-guarded", "set", "1", "off"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_NE(stopped.err.find("guarded: Internal error:  Cannot reach http://127.0.0.1:1/"),
            std::string::npos)
      << stopped.err;
  EXPECT_TRUE(stopped.err.ends_with(
      "guarded: its protected outputs could not be checked, nothing was switched\n"))
      << stopped.err;
  EXPECT_EQ(post_count(), 0U);

  // An unreadable member that protects nothing fails on its own; pdu3's output 1 is switched.
  const ProcessResult went_on = kavlo({"with-plain", "set", "1", "off"});
  EXPECT_EQ(went_on.exit_code, 1);
  EXPECT_EQ(went_on.err.find("plain: Internal error:  Cannot reach"), 0U) << went_on.err;
  EXPECT_EQ(posts(pdu3_), Words{control(1, 0)});
}

TEST(SafeSwitchingAlone, ADryRunOfAnUnverifiedDeviceWarnsAsTheSetWould) {
  SimulatorProcess sim({"--tls", "--outputs", "2"});
  const ProcessResult result =
      kavlo::test::run_tool({"--json", "-C", "-u", "admin", "-p", "admin", sim.url(), "set", "all",
                             "toggle", "--dry-run"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "Warning: certificate verification is off for " + sim.url() +
                            ": the device's identity is not checked\n");
  const nlohmann::json rows = nlohmann::json::parse(result.out);
  ASSERT_EQ(rows.size(), 2U) << result.out;
  EXPECT_EQ(rows[1]["device"], sim.url());
  EXPECT_EQ(rows[1]["Action"], "TOGGLE");
  EXPECT_EQ(rows[1]["protected_by"], nullptr);
  EXPECT_EQ(sim.requests("POST"), 0U);
}

TEST_F(SafeSwitching, ADryRunOfAMemberThatFailsReportsItAndEndsWithStatusOne) {
  // Both members refuse an output that they lack: the plan holds nothing, each failure its line.
  const ProcessResult bad = kavlo({"rack", "set", "5", "off", "--dry-run"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "device\tid\tName\tState\tAction\tProtection\n");
  EXPECT_NE(bad.err.find("pdu3: "), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("pdu4: "), std::string::npos) << bad.err;
  EXPECT_EQ(post_count(), 0U);
}

}  // namespace

namespace {

class ProtectionFaults : public kavlo::test::ToolRunTest {};

TEST_F(ProtectionFaults, StopEverySetAndNoOtherCommand) {
  // Nothing listens on ports 1 and 2. a run that got past the configuration would say so.
  write_config("[DEFAULT]\nprotected = 1\n[pdu]\nurl = http://127.0.0.1:1\n");
  const ProcessResult set = kavlo({"pdu", "set", "1", "on", "--dry-run"});
  EXPECT_EQ(set.exit_code, 1);
  EXPECT_EQ(set.err,
            "protected is set in DEFAULT: name the outputs in a device's or a load's section\n");
  const ProcessResult get = kavlo({"pdu", "get"});
  EXPECT_EQ(get.exit_code, 1);
  EXPECT_NE(get.err.find("Cannot reach"), std::string::npos) << get.err;

  write_config("[pdu]\nurl = http://127.0.0.1:1\nprotected = 1-\n");
  const ProcessResult bad = kavlo({"pdu", "set", "1", "off", "--force"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err,
            "Invalid protected '1-' in section 'pdu': '' is not an output ID from 1 to 10000\n");
}

}  // namespace
