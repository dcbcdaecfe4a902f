// The kavlo executable for scripts: --json on one device and on groups, read back with jq, and
// set --wait against kavlo-sim's real pulses and stuck outputs and against devices that claim
// what their relays didn't do.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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
using kavlo::test::RawConnection;
using kavlo::test::RawServer;
using kavlo::test::SimulatorProcess;
using Words = std::vector<std::string>;

class JsonRun : public kavlo::test::ToolRunTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(std::string(KAVLO_JQ_PATH).empty())
        << "jq was not found when the build was configured; install it (scripts/setup-deps.sh)";
  }

  // jq's compact result of `filter` over `json`; fails the test unless jq reads it as JSON.
  std::string jq(const std::string& json, const std::string& filter,
                 const std::string& form = "-c") const {
    const fs::path input = dir_.path() / "input.json";
    std::ofstream(input, std::ios::binary) << json;
    const ProcessResult result =
        kavlo::test::run_process({KAVLO_JQ_PATH, form, filter, input.string()});
    EXPECT_EQ(result.exit_code, 0) << "jq: " << result.err << "\non: " << json;
    return result.out;
  }
};

const std::string crafted_document =
    R"({"Agent": {"DeviceName": "lab", "SerialNumber": "S1", "NumOutputs": 2},)"
    R"( "Extra": {"Big": 123456789012345678901234567890, "Ratio": 0.266, "Huge": 1e400},)"
    R"( "Outputs": [{"ID": 1, "Name": "lamp", "State": 1, "Action": 1, "Delay": 1.0,)"
    R"( "Current": 0.266, "PowerFactor": 15000.004, "Load": 1e300,)"
    R"( "Energy": 123456789012345678901234567890},)"
    R"( {"ID": 2, "Name": "fan\u0007", "State": 0, "Action": 2, "Delay": null}]})";

// A device that answers every request with the crafted status document.
RawServer crafted_device() {
  return RawServer([](RawConnection& connection) {
    (void)connection.read_request();
    connection.send(
        kavlo::test::http_reply(200, "OK", crafted_document, "Content-Type: application/json\r\n"));
  });
}

TEST_F(JsonRun, GetAndInfoPrintEveryValueAsTheDeviceSentIt) {
  RawServer device = crafted_device();
  const Words credentials = {"-u", "admin", "-p", "admin"};
  struct Case {
    Words words;
    std::string out;
  };
  const Case cases[] = {
      {{"get"},
       R"([{"ID":1,"Name":"lamp","State":1,"Action":"ON","Delay":1.0,"Current":0.266,)"
       R"("PowerFactor":15000.004,"Load":1e+300,"Energy":123456789012345678901234567890},)"
       R"({"ID":2,"Name":"fan\u0007","State":0,"Action":"SHORT_OFF"}])"
       "\n"},
      {{"get", "--action-int", "2"},
       R"([{"ID":2,"Name":"fan\u0007","State":0,"Action":2}])"
       "\n"},
      {{"info"},
       R"({"Agent":{"DeviceName":"lab","SerialNumber":"S1","NumOutputs":2},)"
       R"("Extra":{"Big":123456789012345678901234567890,"Ratio":0.266,"Huge":1e400}})"
       "\n"},
  };
  for (const Case& c : cases) {
    Words args = credentials;
    args.push_back("--json");
    args.push_back(device.url());
    args.insert(args.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(c.words.front());
    const ProcessResult result = kavlo(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.out);
    (void)jq(result.out, ".");
  }
  const ProcessResult get = kavlo({"--json", "-u", "admin", "-p", "admin", device.url(), "get"});
  EXPECT_EQ(jq(get.out, "[.[0].Current == 0.266, (.[1] | has(\"Delay\"), has(\"Load\"))]"),
            "[true,false,false]\n");
}

// A device's values come out as deeply nested as they came in, up to the 512 levels that kavlo
// reads: more than jq 1.6 reads (256, each object counting twice), and what jq --stream reads.
TEST_F(JsonRun, DeeplyNestedValuesArePrintedWhole) {
  const std::size_t depth = 511;  // arrays in "Extra", in the document's object: 512 levels
  const std::string value = std::string(depth, '[') + "1" + std::string(depth, ']');
  const std::string agent = R"({"DeviceName":"lab","SerialNumber":"S1","NumOutputs":1})";
  const std::string document = R"({"Agent": )" + agent + R"(, "Extra": )" + value +
                               R"(, "Outputs": [{"ID": 1, "State": 1, "Action": 1}]})";
  RawServer device([&](RawConnection& connection) {
    (void)connection.read_request();
    connection.send(
        kavlo::test::http_reply(200, "OK", document, "Content-Type: application/json\r\n"));
  });
  const ProcessResult info = kavlo({"-u", "admin", "-p", "admin", "--json", device.url(), "info"});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(info.out, R"({"Agent":)" + agent + R"(,"Extra":)" + value + "}\n");
  // The path to the innermost number: the member's name, then one index per array.
  EXPECT_EQ(
      jq(info.out, R"(select(length == 2 and .[0][0] == "Extra") | .[0] | length)", "--stream"),
      std::to_string(depth + 1) + "\n");
}

TEST_F(JsonRun, OneDeviceGetsJsonAndFailsAsWithoutIt) {
  SimulatorProcess sim({"--outputs", "4", "--user", "viewer:pw:ro", "--user", "admin:admin:rw"});
  const Words viewer = {"-u", "viewer", "-p", "pw", "--json", sim.url()};
  const auto with = [&](Words words) {
    Words args = viewer;
    args.insert(args.end(), words.begin(), words.end());
    return kavlo(args);
  };

  const ProcessResult get = with({"get", "2", "1"});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(jq(get.out, "[.[] | [.ID, .State, .Action, .Name]]"),
            R"([[2,0,"NOCHANGE","Output 2"],[1,1,"NOCHANGE","Output 1"]])"
            "\n");
  const ProcessResult info = with({"info"});
  EXPECT_EQ(jq(info.out, "[keys_unsorted, .Agent.NumOutputs]"), R"([["Agent","GlobalMeasure"],4])"
                                                                "\n");

  // Failures keep their text, on the error stream, and their status; nothing else is printed.
  const ProcessResult read_only = with({"set", "1", "off"});
  EXPECT_EQ(read_only.exit_code, 1);
  EXPECT_EQ(read_only.out, "");
  EXPECT_EQ(read_only.err, kavlo({"-u", "viewer", "-p", "pw", sim.url(), "set", "1", "off"}).err);
  EXPECT_NE(read_only.err, "");

  const ProcessResult unknown = with({"get", "9"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, kavlo({"-u", "viewer", "-p", "pw", sim.url(), "get", "9"}).err);

  const ProcessResult set =
      kavlo({"-u", "admin", "-p", "admin", "--json", sim.url(), "set", "2", "on"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(sim.requests("POST"), 3U);  // the two refused as read-only, then this one
}

TEST_F(JsonRun, AGroupPrintsOneEntryPerMemberInTheGroupsOrder) {
  // Distinct devices report distinct serial numbers: a set refuses members that report one.
  SimulatorProcess good({"--outputs", "2", "--serial", "KS-1"});
  SimulatorProcess read_only({"--outputs", "3", "--user", "viewer:pw:ro", "--serial", "KS-2"});
  SimulatorProcess locked({"--user", "other:other:rw", "--serial", "KS-3"});
  // A port that refuses connections and that no other process can take meanwhile, as the port
  // of a stopped simulator could be.
  const kavlo::test::RefusingPort down;
  const std::string down_url = "http://127.0.0.1:" + std::to_string(down.port()) + "/kavlo.json";
  const std::string good_with_password =
      "http://admin:admin@" + good.url().substr(std::string("http://").size());
  write_config(
      "[DEFAULT]\nuser = admin\npassword = admin\n"
      "[rack]\ndevices = " +
      good_with_password + " ro locked down\n" + "[ro]\nurl = " + read_only.url() + "\n" + "[" +
      host_of(read_only.url()) + "]\nuser = viewer\npassword = pw\n" +
      "[locked]\nurl = " + locked.url() + "\n" + "[down]\nurl = " + down_url + "\n");
  const std::string shown_good = "http://admin:***@" + good.url().substr(7);
  const std::string summary = "[.[] | [.device, .url, .ok]]";
  const std::string expected_summary =
      R"([[")" + shown_good + R"(",")" + shown_good + R"(",true],["ro",")" + read_only.url() +
      R"(",true],["locked",")" + locked.url() + R"(",false],["down",")" + down_url +
      R"(",false]])"
      "\n";

  // Each failed entry's error is its line on the error stream, without the member's name.
  const std::string error_lines = R"(.[] | select(.ok | not) | .device + ": " + .error)";
  for (const char* command : {"get", "info", "set"}) {
    SCOPED_TRACE(command);
    Words args = {"--json", "rack", command};
    if (std::string(command) == "get") {
      args.emplace_back("1");
    }
    if (std::string(command) == "set") {
      args.insert(args.end(), {"1", "off"});
    }
    const ProcessResult result = kavlo(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(jq(result.out, summary), std::string(command) == "set"
                                           ? R"([[")" + shown_good + R"(",")" + shown_good +
                                                 R"(",true],["ro",")" + read_only.url() +
                                                 R"(",false],["locked",")" + locked.url() +
                                                 R"(",false],["down",")" + down_url +
                                                 R"(",false]])"
                                                 "\n"
                                           : expected_summary);
    EXPECT_EQ(jq(result.out, error_lines, "-r"), result.err);
    EXPECT_NE(result.err.find("locked: "), std::string::npos);
    if (std::string(command) == "get") {
      EXPECT_EQ(jq(result.out, "[.[] | .outputs // [] | map(.ID)]"), "[[1],[1],[],[]]\n");
    }
    if (std::string(command) == "info") {
      EXPECT_EQ(jq(result.out, "[.[] | .info.Agent.NumOutputs]"), "[2,3,null,null]\n");
    }
    if (std::string(command) == "set") {
      EXPECT_EQ(jq(result.out, ".[0] | keys_unsorted"), R"(["device","group","url","ok"])"
                                                        "\n");
    }
  }
  EXPECT_EQ(good.requests("POST"), 1U);
  EXPECT_EQ(read_only.requests("POST"), 1U);  // refused with 403
}

TEST_F(JsonRun, WaitConfirmsRealPulsesAndToggleAfterOneControlDocument) {
  SimulatorProcess sim({"--outputs", "5", "--pulse-delay", "0.3"});
  const Words admin = {"-u", "admin", "-p", "admin"};
  // Output 1 starts on and 2 off: each pulse starts from the state it ends in.
  Words args = admin;
  args.insert(args.end(), {sim.url(), "set", "1", "SHORT_OFF", "2", "short_on", "3", "TOGGLE", "4",
                           "on", "5", "nochange", "--wait"});
  const ProcessResult plain = kavlo(args);
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(sim.requests("POST"), 1U);
  const std::size_t gets = sim.requests("GET");
  EXPECT_GE(gets, 3U);  // the outputs before toggling, the identity, then the readings

  args.insert(args.begin(), "--json");
  const ProcessResult json = kavlo(args);
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(jq(json.out, "[.[] | [.ID, .State, .Action]]"),
            R"([[1,1,"SHORT_OFF"],[2,0,"SHORT_ON"],[3,1,"TOGGLE"],[4,1,"ON"]])"
            "\n");
  EXPECT_EQ(sim.requests("POST"), 2U);

  // The reply to the control document is a status document that already shows the switch; being
  // the device's own word, one reading still follows it.
  Words off = admin;
  off.insert(off.end(), {sim.url(), "set", "4", "off", "--wait"});
  const std::size_t lines = sim.journal().size();
  EXPECT_EQ(kavlo(off).exit_code, 0);
  EXPECT_EQ(sim.journal().size(), lines + 3);
  EXPECT_EQ(sim.journal().back()["method"], "GET");

  // Without --wait, set makes its two exchanges as before.
  Words once = admin;
  once.insert(once.end(), {sim.url(), "set", "1", "SHORT_OFF"});
  const std::size_t before = sim.journal().size();
  EXPECT_EQ(kavlo(once).exit_code, 0);
  EXPECT_EQ(sim.journal().size(), before + 2);
}

TEST_F(JsonRun, WaitReportsEachOutputThatNeverSwitched) {
  SimulatorProcess sim({"--outputs", "4", "--stuck-outputs", "1,3"});
  const ProcessResult result =
      kavlo({"-u", "admin", "-p", "admin", sim.url(), "set", "3", "off", "2", "on", "1", "SHORT_ON",
             "--wait", "--wait-timeout", "0.5"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Output 3 is still on after 0.5 s (asked OFF)\n"
            "Output 1 is still on after 0.5 s (asked SHORT_ON)\n");
  EXPECT_EQ(sim.requests("POST"), 1U);

  const ProcessResult bad = kavlo(
      {"-u", "admin", "-p", "admin", sim.url(), "set", "2", "on", "--wait", "--wait-timeout", "0"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err,
            "Invalid wait timeout '0': expecting a number of seconds greater than 0, at most "
            "86400\n");
  EXPECT_EQ(sim.requests("POST"), 1U);
}

TEST_F(JsonRun, WaitWorksMemberByMemberInAGroup) {
  SimulatorProcess good({"--outputs", "2", "--pulse-delay", "0.2", "--serial", "KS-1"});
  SimulatorProcess stuck(
      {"--outputs", "2", "--pulse-delay", "0.2", "--stuck-outputs", "2", "--serial", "KS-2"});
  write_config(
      "[DEFAULT]\nuser = admin\npassword = admin\nwait_timeout = 0.4\n"
      "[rack]\ndevices = good stuck\n"
      "[good]\nurl = " +
      good.url() + "\n[stuck]\nurl = " + stuck.url() + "\n");
  const ProcessResult result = kavlo({"--json", "rack", "set", "all", "short_on", "--wait"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "stuck: Output 2 shows no pulse after 0.4 s (asked SHORT_ON)\n");
  EXPECT_EQ(jq(result.out, "[.[] | [.device, .ok, .error, [.outputs[] | [.ID, .State]]]]"),
            R"([["good",true,null,[[1,0],[2,0]]],)"
            R"j(["stuck",false,"Output 2 shows no pulse after 0.4 s (asked SHORT_ON)",)j"
            R"([[1,0],[2,0]]]])"
            "\n");
  EXPECT_EQ(good.requests("POST"), 1U);
  EXPECT_EQ(stuck.requests("POST"), 1U);
}

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Output 1's record with `state` and `action` (a code), output 2 off.
std::string outputs_with(int state, int action, const char* delay = "5") {
  return R"([{"ID": 1, "State": )" + std::to_string(state) + R"(, "Action": )" +
         std::to_string(action) + R"(, "Delay": )" + delay +
         R"(}, {"ID": 2, "State": 0, "Action": 0}])";
}

// A device of two outputs that plays a script. Before the control document comes, it reads output
// 1 in the state given, 2 off; after it, each reply's "Outputs" are what the script gives for the
// time since the control document came (the reply to the control document itself is the script's at
// 0 ms), sent after the script's pause. It logs when each request came.
class ScriptedDevice {
 public:
  struct Answer {
    std::string outputs;  // the "Outputs" array, as JSON text
    milliseconds pause{0};
  };
  using Script = std::function<Answer(milliseconds since_control)>;
  struct Arrival {
    std::string method;
    Clock::time_point at;
  };

  explicit ScriptedDevice(Script script, int state_before = 0)
      : script_(std::move(script)),
        state_before_(state_before),
        server_([this](const kavlo::test::RecordedRequest& request) { return answer(request); }) {}

  [[nodiscard]] std::string url() const { return server_.url(); }

  [[nodiscard]] std::vector<Arrival> arrivals() const {
    const std::lock_guard lock(mutex_);
    return arrivals_;
  }

  // The arrivals of GET requests after the control document.
  [[nodiscard]] std::vector<Clock::time_point> readings_after_control() const {
    std::vector<Clock::time_point> times;
    bool controlled = false;
    for (const Arrival& arrival : arrivals()) {
      controlled = controlled || arrival.method == "POST";
      if (controlled && arrival.method == "GET") {
        times.push_back(arrival.at);
      }
    }
    return times;
  }

  [[nodiscard]] std::optional<Clock::time_point> control_time() const {
    const std::lock_guard lock(mutex_);
    return control_;
  }

 private:
  kavlo::test::CannedReply answer(const kavlo::test::RecordedRequest& request) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> control;
    {
      const std::lock_guard lock(mutex_);
      arrivals_.push_back({request.method, now});
      if (request.method == "POST" && !control_) {
        control_ = now;
      }
      control = control_;
    }
    Answer reply{outputs_with(state_before_, 0)};
    if (control) {
      reply = script_(std::chrono::duration_cast<milliseconds>(now - *control));
    }
    std::this_thread::sleep_for(reply.pause);
    return {200, R"({"Agent": {"DeviceName": "lab", "SerialNumber": "S1", "NumOutputs": 2}, )"
                 R"("Outputs": )" +
                     reply.outputs + "}"};
  }

  Script script_;
  int state_before_;
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::optional<Clock::time_point> control_;
  kavlo::test::HttpTestServer server_;  // last: it stops before the state its handler uses
};

TEST_F(JsonRun, WaitConfirmsOnlyWhatReadingsAfterTheSwitchShow) {
  constexpr int on = 1;
  constexpr int short_off = 2;
  struct Case {
    const char* device;
    ScriptedDevice::Script script;
    Words words;  // after the URL
    int exit_code;
    std::string err;
    int state_before = 0;  // output 1's
  };
  const Case cases[] = {
      {"switches",
       [](milliseconds) { return ScriptedDevice::Answer{outputs_with(1, on)}; },
       {"set", "1", "on", "--wait", "--wait-timeout", "0.5"},
       0,
       ""},
      {"claims the switch in its reply, never switches",
       [](milliseconds since) {
         return ScriptedDevice::Answer{since.count() == 0 ? outputs_with(1, on)
                                                          : outputs_with(0, on)};
       },
       {"set", "1", "on", "--wait", "--wait-timeout", "0.5"},
       1,
       "Output 1 is still off after 0.5 s (asked ON)\n"},
      {"switches back 50 ms later",
       [](milliseconds since) {
         return ScriptedDevice::Answer{since < milliseconds(50) ? outputs_with(1, on)
                                                                : outputs_with(0, on)};
       },
       {"set", "1", "on", "--wait", "--wait-timeout", "0.5"},
       1,
       "Output 1 is still off after 0.5 s (asked ON)\n"},
      {"lists output 1 twice, the switched state first",
       [](milliseconds) {
         return ScriptedDevice::Answer{
             R"([{"ID": 1, "State": 1, "Action": 1}, {"ID": 2, "State": 0, "Action": 0},)"
             R"( {"ID": 1, "State": 0, "Action": 0}])"};
       },
       {"set", "1", "on", "--wait", "--wait-timeout", "0.5"},
       1,
       "Output 1 is listed twice after 0.5 s (asked ON)\n"},
      // Output 1 is off before: a pulse shows it off for 0.3 s, then on.
      {"pulses",
       [](milliseconds since) {
         return ScriptedDevice::Answer{since < milliseconds(300)
                                           ? outputs_with(0, short_off, "0.3")
                                           : outputs_with(1, short_off, "0.3")};
       },
       {"set", "1", "short_off", "--wait", "--wait-timeout", "2"},
       0,
       ""},
      // Output 1 is on before, takes the pulse's code and never moves; the pulse lasts 5 s, well
      // past the first reading however busy the machine.
      {"records a pulse its relay never makes",
       [](milliseconds) { return ScriptedDevice::Answer{outputs_with(1, short_off)}; },
       {"set", "1", "short_off", "--wait"},
       1,
       "Output 1 stayed on during its pulse (asked SHORT_OFF)\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    ScriptedDevice device(c.script, c.state_before);
    Words args = {"-u", "admin", "-p", "admin", device.url()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const ProcessResult result = kavlo(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.err, c.err);
    std::size_t posts = 0;
    for (const auto& arrival : device.arrivals()) {
      posts += arrival.method == "POST" ? 1U : 0U;
    }
    EXPECT_EQ(posts, 1U);
    EXPECT_GE(device.readings_after_control().size(), 1U);
  }
}

TEST_F(JsonRun, WaitStartsNoReadingAfterItsBound) {
  // Each reading after the switch takes 2.5 s of the exchanges' 3, and never shows the switch.
  ScriptedDevice device([](milliseconds since) {
    return ScriptedDevice::Answer{outputs_with(0, 1),
                                  since.count() == 0 ? milliseconds(0) : milliseconds(2500)};
  });
  const auto begin = Clock::now();
  const ProcessResult result = kavlo({"-u", "admin", "-p", "admin", "--timeout", "3", device.url(),
                                      "set", "1", "on", "--wait", "--wait-timeout", "1"});
  const auto elapsed = Clock::now() - begin;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Output 1 is still off after 1 s (asked ON)\n");
  // The wait's bound, the one reading under way at it, and room for a busy machine.
  EXPECT_LT(elapsed, std::chrono::seconds(1 + 3 + 4));
  // The bound counts from the end of the control exchange, which came after the control document;
  // a second reading would start when the first ended, 2.6 s after the switch.
  const auto control = device.control_time();
  ASSERT_TRUE(control.has_value());
  const auto readings = device.readings_after_control();
  EXPECT_EQ(readings.size(), 1U);
  for (const auto& at : readings) {
    EXPECT_LT(at - *control, std::chrono::seconds(1) + milliseconds(1000));
  }
}
}  // namespace
