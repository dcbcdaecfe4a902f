/*
 * Tests of the simulated device on its own, with no server or socket: a DeviceModel is built from
 * a DeviceConfig and driven through `status` and `apply` at chosen moments, and the JSON documents
 * they return are checked. `at` turns seconds after a fixed start into a Moment that pairs steady
 * and wall time, so every result is the same on each run. Two parameterized suites cover each
 * action code and each way a control document can be well formed or refused. A last test covers
 * how serial numbers are numbered from one device to the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/control.hpp"
#include "sim/device_model.hpp"
#include "sim/errors.hpp"
#include "support/case_names.hpp"
#include "support/expect_throw.hpp"

namespace {

using kavlo::sim::Action;
using kavlo::sim::Command;
using kavlo::sim::DeviceConfig;
using kavlo::sim::DeviceModel;
using kavlo::sim::Moment;
using nlohmann::ordered_json;

// 2023-11-14T22:13:20Z
const std::chrono::system_clock::time_point wall_start =
    std::chrono::system_clock::from_time_t(1700000000);
// The steady clock starts at a fixed point rather than the real clock's reading, so the model's
// timing depends only on the offsets that `at` adds.
const std::chrono::steady_clock::time_point steady_start{std::chrono::hours(1000)};

// Both clocks move by the same offset. For example, at(90.6) is 90.6 s past both starts, so the
// wall time shows 90 whole seconds later and Uptime is 90.
Moment at(double seconds) {
  const auto offset = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  return {steady_start + offset,
          wall_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset)};
}

// The model is made at at(0), so every later `at(t)` is t seconds after power-up.
DeviceModel make_model(int outputs = 4, double pulse_delay = 10.0) {
  return DeviceModel(
      DeviceConfig{outputs, "office", "SN-42", std::chrono::duration<double>(pulse_delay), "9.9.9"},
      at(0));
}

// Output IDs start at 1 and the array at 0, so ID 3 is element 2. `at` throws for an ID that has
// no output.
const ordered_json& output(const ordered_json& document, int id) {
  return document.at("Outputs").at(static_cast<std::size_t>(id - 1));
}

int state(const ordered_json& document, int id) {
  return output(document, id).at("State");
}

TEST(SimDeviceModel, StartsWithOddOutputsOnAndDescribesItself) {
  DeviceModel model = make_model(4, 1.0);
  // At 90.6 s the expected Uptime is 90, so the fraction of a second is dropped.
  const ordered_json doc = model.status(at(90.6));

  const ordered_json expected_agent = {
      {"Model", "KPS-4"},        {"Version", "9.9.9"},  {"JSONVer", "1.0"},
      {"DeviceName", "office"},  {"VendorID", "Kavlo"}, {"OemID", "kavlo-sim"},
      {"SerialNumber", "SN-42"}, {"Uptime", 90},        {"Time", "2023-11-14T22:14:50Z"},
      {"NumOutputs", 4}};
  EXPECT_EQ(doc.at("Agent"), expected_agent);
  EXPECT_EQ(doc.at("Agent").dump(), expected_agent.dump());  // member order too

  // Output 1: a 60 W lamp, power factor 0.98, running since power-up (250 h before).
  const ordered_json expected_first = {
      {"ID", 1},          {"Name", "Output 1"},  {"State", 1},   {"Action", 5},       {"Delay", 1},
      {"Current", 0.266}, {"PowerFactor", 0.98}, {"Load", 60.0}, {"Energy", 15001.51}};
  EXPECT_EQ(output(doc, 1).dump(), expected_first.dump());
  EXPECT_EQ(output(doc, 2).at("State"), 0);
  EXPECT_EQ(output(doc, 2).at("Current"), 0.0);
  EXPECT_EQ(output(doc, 2).at("Load"), 0.0);
  EXPECT_EQ(output(doc, 3).at("State"), 1);
  EXPECT_EQ(output(doc, 4).at("State"), 0);

  const ordered_json& global = doc.at("GlobalMeasure");
  EXPECT_EQ(global.at("Voltage"), 230.4);
  EXPECT_EQ(global.at("Frequency"), 50.02);
  EXPECT_EQ(global.at("Load"), 180.0);  // 60 W + 120 W
  // 180 W / (230.4 V × 0.96) ≈ 0.8138, shown as 0.814.
  EXPECT_EQ(global.at("Current"), 0.814);
  EXPECT_EQ(global.at("PowerFactor"), 0.96);
  EXPECT_EQ(doc.dump().find("Padding"), std::string::npos);
}

TEST(SimDeviceModel, ShowsAFractionalDelayAndCanHaveNoOutputs) {
  DeviceModel pulses = make_model(1, 0.25);
  // Comparing the dumped text checks that a delay of a quarter second is shown as a fraction, not
  // rounded to an integer.
  EXPECT_EQ(output(pulses.status(at(0)), 1).at("Delay").dump(), "0.25");

  DeviceModel none = make_model(0);
  const ordered_json doc = none.status(at(1));
  EXPECT_EQ(doc.at("Agent").at("NumOutputs"), 0);
  EXPECT_EQ(doc.at("Outputs"), ordered_json::array());
  EXPECT_EQ(doc.at("GlobalMeasure").at("Load"), 0.0);
  // With no outputs there is no load, and the power factor is 0 rather than a division by zero.
  EXPECT_EQ(doc.at("GlobalMeasure").at("PowerFactor"), 0.0);
}

struct ActionCase {
  const char* name;
  Action action;
  // Outputs 1 and 2 are chosen because the model starts with odd outputs on and even ones off, so
  // each action is seen on an output that was on and on one that was off.
  int on_output_now, off_output_now;      // states of outputs 1 (was on) and 2 (was off)
  int on_output_later, off_output_later;  // once the pulse delay has passed
  int shown_action;                       // "Action" of both afterwards
};

// gtest uses this to print a case's parameter; it shows only the action as its number.
void PrintTo(const ActionCase& c, std::ostream* os) {
  *os << "action " << static_cast<int>(c.action);
}

class SimEachAction : public testing::TestWithParam<ActionCase> {};

TEST_P(SimEachAction, SwitchesAsTheCodeSays) {
  const ActionCase& c = GetParam();
  DeviceModel model = make_model(4, 10.0);
  // The pulse delay is 10 s and the command comes at 5 s, so a pulse ends at 15 s. The check at
  // 14.999 s shows nothing changes a moment early.
  const ordered_json now = model.apply({{1, c.action}, {2, c.action}}, at(5));
  EXPECT_EQ(state(now, 1), c.on_output_now);
  EXPECT_EQ(state(now, 2), c.off_output_now);

  const ordered_json just_before = model.status(at(14.999));
  EXPECT_EQ(state(just_before, 1), c.on_output_now);
  EXPECT_EQ(state(just_before, 2), c.off_output_now);

  const ordered_json later = model.status(at(15));
  EXPECT_EQ(state(later, 1), c.on_output_later);
  EXPECT_EQ(state(later, 2), c.off_output_later);
  EXPECT_EQ(output(later, 1).at("Action"), c.shown_action);
  EXPECT_EQ(output(later, 2).at("Action"), c.shown_action);
  EXPECT_EQ(state(later, 3), 1);  // untouched outputs stay as they were
  EXPECT_EQ(state(later, 4), 0);
}

// Each row reads: states of outputs 1 and 2 just after the command, their states once the pulse
// delay has passed, and the Action shown afterwards. For example, short_off turns both off, both
// come back on at 15 s, and the Action is 2. Toggle flips each output, so 1 goes from on to off
// and 2 from off to on. Nochange and ignored leave both outputs as they were, and the Action stays
// at 5, the same value a fresh output shows.
INSTANTIATE_TEST_SUITE_P(Codes, SimEachAction,
                         testing::Values(ActionCase{"off", Action::off, 0, 0, 0, 0, 0},
                                         ActionCase{"on", Action::on, 1, 1, 1, 1, 1},
                                         ActionCase{"short_off", Action::short_off, 0, 0, 1, 1, 2},
                                         ActionCase{"short_on", Action::short_on, 1, 1, 0, 0, 3},
                                         ActionCase{"toggle", Action::toggle, 0, 1, 0, 1, 4},
                                         ActionCase{"nochange", Action::nochange, 1, 0, 1, 0, 5},
                                         ActionCase{"ignored", Action::ignored, 1, 0, 1, 0, 5}),
                         kavlo::test::NameBy<&ActionCase::name>{});

TEST(SimDeviceModel, OffOnAndToggleEndAPulseButNochangeDoesNot) {
  DeviceModel model = make_model(4, 10.0);
  (void)model.apply({{1, Action::short_off}, {3, Action::short_off}}, at(0));
  (void)model.apply({{1, Action::off}, {3, Action::nochange}}, at(5));
  const ordered_json later = model.status(at(30));
  EXPECT_EQ(state(later, 1), 0);  // the pulse would have switched it back on
  EXPECT_EQ(state(later, 3), 1);
  EXPECT_EQ(output(later, 3).at("Action"), 2);
}

TEST(SimDeviceModel, StuckOutputsIgnoreEveryActionWhileOthersSwitch) {
  // The delay is 1 s, so by 10 s any pulse would long have ended. Stuck outputs still keep their
  // power-up states: 1 stays on and 2 stays off.
  DeviceConfig config{4, "office", "SN-42", std::chrono::duration<double>(1.0), "9.9.9"};
  config.stuck_outputs = {1, 2};
  DeviceModel model(config, at(0));
  for (const Action action :
       {Action::off, Action::on, Action::toggle, Action::short_off, Action::short_on}) {
    const ordered_json reply = model.apply({{1, action}, {2, action}, {3, Action::off}}, at(1));
    EXPECT_EQ(state(reply, 1), 1);
    EXPECT_EQ(state(reply, 2), 0);
    EXPECT_EQ(output(reply, 1).at("Action"), 5);
    // Output 3 is in the same document, so the stuck outputs do not block the rest of a command.
    EXPECT_EQ(state(reply, 3), 0);
  }
  const ordered_json later = model.status(at(10));
  EXPECT_EQ(state(later, 1), 1);
  EXPECT_EQ(state(later, 2), 0);
}

TEST(SimDeviceModel, LaterCommandsOfOneDocumentWin) {
  DeviceModel model = make_model();
  // Output 2 starts off. If only the last command were kept, toggle would turn it on. The expected
  // 0 shows that on and then toggle are both applied, in order, and the last one's code (4) is
  // shown.
  const ordered_json doc = model.apply({{2, Action::on}, {2, Action::toggle}}, at(1));
  EXPECT_EQ(state(doc, 2), 0);
  EXPECT_EQ(output(doc, 2).at("Action"), 4);
}

TEST(SimDeviceModel, EnergyGrowsWhileAnOutputIsOnPulsesIncluded) {
  // The pulse delay of 1800 s makes a short_on last exactly half of the hour measured.
  DeviceModel model = make_model(2, 1800.0);
  const ordered_json before = model.status(at(0));
  // Output 2 (8.5 W) is on for the first half hour only.
  (void)model.apply({{2, Action::short_on}}, at(0));
  const ordered_json after = model.status(at(3600));
  const double lamp =
      output(after, 1).at("Energy").get<double>() - output(before, 1).at("Energy").get<double>();
  const double charger =
      output(after, 2).at("Energy").get<double>() - output(before, 2).at("Energy").get<double>();
  // 60 W for 1 h is 60 Wh. 8.5 W for 0.5 h is 4.25 Wh. Together they make 64.25 Wh.
  EXPECT_NEAR(lamp, 60.0, 1e-9);
  EXPECT_NEAR(charger, 4.25, 1e-9);
  EXPECT_NEAR(after.at("GlobalMeasure").at("Energy").get<double>() -
                  before.at("GlobalMeasure").at("Energy").get<double>(),
              64.25, 1e-6);
  EXPECT_EQ(state(after, 2), 0);
}

// Control documents.

struct ControlCase {
  const char* name;
  const char* body;
  // Only one of these fields applies to a case. A null `error` means the document must parse into
  // `commands`.
  std::vector<Command> commands;  // when valid
  const char* error;              // when refused
};

void PrintTo(const ControlCase& c, std::ostream* os) {
  *os << c.body;
}

class SimControlDocument : public testing::TestWithParam<ControlCase> {};

TEST_P(SimControlDocument, GivesTheCommandsOrSaysWhatIsWrong) {
  const ControlCase& c = GetParam();
  if (c.error == nullptr) {
    // Every document is parsed for a device of 4 outputs, which gives the "1 to 4" range in the
    // messages.
    EXPECT_EQ(kavlo::sim::parse_control_document(c.body, 4), c.commands);
  } else {
    KAVLO_EXPECT_THROW_MSG((void)kavlo::sim::parse_control_document(c.body, 4),
                           kavlo::sim::ControlError, c.error);
  }
}

// Unknown members are ignored, and code 6 parses as Action::ignored rather than being refused. ID
// 1.0 is refused even though its value is whole, and `true` is refused as an Action. An ID past 64
// bits is refused as out of range, and its message repeats the text as written.
INSTANTIATE_TEST_SUITE_P(
    Documents, SimControlDocument,
    testing::Values(
        ControlCase{"two_outputs",
                    R"({"Outputs": [{"ID": 1, "Action": 1}, {"ID": 3, "Action": 0}]})",
                    {{1, Action::on}, {3, Action::off}},
                    nullptr},
        ControlCase{"unknown_members_and_ignored_action",
                    R"({"Outputs": [{"Action": 6, "ID": 4, "Note": "x"}], "Extra": 1})",
                    {{4, Action::ignored}},
                    nullptr},
        ControlCase{"no_outputs", R"({"Outputs": []})", {}, nullptr},
        ControlCase{"not_json_text", "ON 1", {}, "control document is not JSON"},
        ControlCase{"empty", "", {}, "control document is not JSON"},
        ControlCase{
            "array", R"([{"ID": 1, "Action": 1}])", {}, "control document is not a JSON object"},
        ControlCase{
            "lowercase_outputs", R"({"outputs": []})", {}, "control document lacks \"Outputs\""},
        ControlCase{
            "outputs_not_array", R"({"Outputs": {"ID": 1}})", {}, "\"Outputs\" is not an array"},
        ControlCase{
            "element_not_object", R"({"Outputs": [1]})", {}, "\"Outputs\"[0] is not an object"},
        ControlCase{"no_id", R"({"Outputs": [{"Action": 1}]})", {}, "\"Outputs\"[0] lacks \"ID\""},
        ControlCase{"id_as_text",
                    R"({"Outputs": [{"ID": "1", "Action": 1}]})",
                    {},
                    "\"Outputs\"[0]: \"ID\" is not an integer"},
        ControlCase{"id_as_fraction",
                    R"({"Outputs": [{"ID": 1.0, "Action": 1}]})",
                    {},
                    "\"Outputs\"[0]: \"ID\" is not an integer"},
        ControlCase{"second_id_out_of_range",
                    R"({"Outputs": [{"ID": 1, "Action": 1}, {"ID": 5, "Action": 1}]})",
                    {},
                    "\"Outputs\"[1]: no output with ID 5 (valid IDs are 1 to 4)"},
        ControlCase{"id_zero",
                    R"({"Outputs": [{"ID": 0, "Action": 1}]})",
                    {},
                    "\"Outputs\"[0]: no output with ID 0 (valid IDs are 1 to 4)"},
        ControlCase{
            "no_action", R"({"Outputs": [{"ID": 1}]})", {}, "\"Outputs\"[0] lacks \"Action\""},
        ControlCase{"action_as_boolean",
                    R"({"Outputs": [{"ID": 1, "Action": true}]})",
                    {},
                    "\"Outputs\"[0]: \"Action\" is not an integer"},
        ControlCase{"action_code_7",
                    R"({"Outputs": [{"ID": 1, "Action": 7}]})",
                    {},
                    "\"Outputs\"[0]: action code 7 is not one of 0 to 6"},
        ControlCase{"action_code_minus_1",
                    R"({"Outputs": [{"ID": 1, "Action": -1}]})",
                    {},
                    "\"Outputs\"[0]: action code -1 is not one of 0 to 6"},
        ControlCase{"id_past_64_bits",
                    R"({"Outputs": [{"ID": 18446744073709551615, "Action": 1}]})",
                    {},
                    "\"Outputs\"[0]: no output with ID 18446744073709551615 (valid IDs are 1 to "
                    "4)"}),
    kavlo::test::NameBy<&ControlCase::name>{});

TEST(SimControlDocumentWithoutOutputs, RefusesEveryId) {
  // With no outputs, the message says so instead of giving an empty range of valid IDs.
  KAVLO_EXPECT_THROW_MSG(
      (void)kavlo::sim::parse_control_document(R"({"Outputs": [{"ID": 1, "Action": 1}]})", 0),
      kavlo::sim::ControlError, "\"Outputs\"[0]: no output with ID 1 (the device has no outputs)");
}

TEST(SimDeviceSerial, CountsUpTheTrailingNumberFromDeviceToDevice) {
  struct Case {
    const char* first;
    std::size_t device;
    std::size_t devices;
    const char* serial;
  };
  // Device n adds n − 1 to the number formed by the trailing digits only: A7-B0041 for device 60
  // gives 41 + 59 = 100. The zero padding keeps its width and grows on overflow (X99 becomes
  // X100). Twenty nines go past 64 bits and still carry. A serial with no trailing digits is kept
  // as is for a single device; with several devices, "-n" is added to it, even to an empty serial.
  const Case cases[] = {
      {"KS-0000001", 1, 1, "KS-0000001"},
      {"no digits", 1, 1, "no digits"},
      {"KS-0000001", 1, 3, "KS-0000001"},
      {"KS-0000001", 3, 3, "KS-0000003"},
      {"KS-0000009", 2, 2, "KS-0000010"},
      {"KS-0000001", 10000, 10000, "KS-0010000"},
      {"X99", 2, 2, "X100"},
      {"A7-B0041", 60, 100, "A7-B0100"},
      {"99999999999999999999", 2, 2, "100000000000000000000"},
      {"lab", 1, 2, "lab-1"},
      {"lab", 2, 2, "lab-2"},
      {"", 2, 2, "-2"},
  };
  for (const Case& c : cases) {
    // The streamed context names the failing row, since the loop is not a parameterized suite.
    EXPECT_EQ(kavlo::sim::device_serial(c.first, c.device, c.devices), c.serial)
        << c.first << " " << c.device << " of " << c.devices;
  }
}

}  // namespace
