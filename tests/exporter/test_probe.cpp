// A probe's figures from device statuses: what is written, what is left out, the outputs a load
// selects, the series that name loads, and that promtool accepts the result.

#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/device_url.hpp"
#include "config/errors.hpp"
#include "exporter/probe.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::exporter {
namespace {

using nlohmann::ordered_json;

// The device name holds a quote, a newline and a backslash, so every label that carries it shows
// the exporter's escaping. The output name holds a raw byte that must come out as the three-byte
// sequence in the expected lines.
DeviceStatus full_status() {
  DeviceStatus status;
  status.identity = {.DeviceName = "rack \"A\"\n\\", .SerialNumber = "KS-1", .NumOutputs = 2};
  // Energy is reported as 2 and expected as 7200 joules, which is 2 × 3600. Output 1's 1.5
  // likewise becomes 5400.
  status.info = ordered_json::parse(R"({"Agent": {"Model": "KPS-2", "Version": "1.2", "Uptime": 90},
      "GlobalMeasure": {"Voltage": 230.4, "Frequency": 50, "Current": 0.5,
                        "PowerFactor": 0.9, "Load": 120.5, "Energy": 2}})");
  // Output 2 is listed with an empty name, and its current is a string, so only its state can be
  // written.
  status.outputs = {
      OUTPUT{.ID = 1,
             .Name = "Output \xFF 1",
             .State = 1,
             .Action = ACTION::ON,
             .Current = 0.266,
             .PowerFactor = 0.98,
             .Load = 60.0,
             .Energy = 1.5},
      // A device that reports only some figures: the others are left out, not written as 0.
      OUTPUT{.ID = 2, .Name = {}, .State = 0, .Action = ACTION::OFF, .Current = "n/a"},
  };
  return status;
}

// The readings are one device with every figure, one that answered with almost nothing, and one
// whose read failed. The last sets kavlo_up to 0 and gives no other series.
std::vector<DeviceReading> readings() {
  DeviceStatus bare;
  // "bare" has no model or version in its info, and its uptime is text rather than a number.
  bare.identity = {.DeviceName = "bare", .SerialNumber = "Unknown", .NumOutputs = 0};
  bare.info = ordered_json::parse(R"({"Agent": {"Uptime": "a day"}})");
  return {
      {.label = "full", .status = full_status(), .failure = {}, .outputs = {}},
      {.label = "bare", .status = bare, .failure = {}, .outputs = {}},
      {.label = "down",
       .status = {},
       .failure = std::make_exception_ptr(TransportError("refused")),
       .outputs = {}},
  };
}

TEST(ProbeMetrics, WritesEveryReportedFigureOnceWithItsLabels) {
  // A duration of 250 ms is written as 0.25 seconds.
  const std::string text = probe_metrics(readings(), std::chrono::milliseconds(250));
  // Each line is searched for as a whole, newline included, so both the value and the complete
  // label set must match. bare's model and version appear as empty labels rather than being left
  // out.
  for (const char* line : {
           "kavlo_up{device=\"full\"} 1\n",
           "kavlo_up{device=\"bare\"} 1\n",
           "kavlo_up{device=\"down\"} 0\n",
           "kavlo_device_info{device=\"full\",model=\"KPS-2\",version=\"1.2\","
           "serial_number=\"KS-1\",name=\"rack \\\"A\\\"\\n\\\\\"} 1\n",
           "kavlo_device_info{device=\"bare\",model=\"\",version=\"\",serial_number=\"Unknown\","
           "name=\"bare\"} 1\n",
           "kavlo_device_uptime_seconds{device=\"full\"} 90\n",
           "kavlo_mains_voltage_volts{device=\"full\"} 230.4\n",
           "kavlo_mains_frequency_hertz{device=\"full\"} 50\n",
           "kavlo_device_current_amperes{device=\"full\"} 0.5\n",
           "kavlo_device_power_factor{device=\"full\"} 0.9\n",
           "kavlo_device_load_watts{device=\"full\"} 120.5\n",
           "kavlo_device_energy_joules_total{device=\"full\"} 7200\n",
           "kavlo_output_state{device=\"full\",output=\"1\",name=\"Output \xEF\xBF\xBD 1\"} 1\n",
           "kavlo_output_state{device=\"full\",output=\"2\",name=\"\"} 0\n",
           "kavlo_output_current_amperes{device=\"full\",output=\"1\",name=\"Output \xEF\xBF\xBD "
           "1\"} 0.266\n",
           "kavlo_output_power_factor{device=\"full\",output=\"1\",name=\"Output \xEF\xBF\xBD "
           "1\"} 0.98\n",
           "kavlo_output_load_watts{device=\"full\",output=\"1\",name=\"Output \xEF\xBF\xBD 1\"} "
           "60\n",
           "kavlo_output_energy_joules_total{device=\"full\",output=\"1\",name=\"Output "
           "\xEF\xBF\xBD 1\"} 5400\n",
           "kavlo_probe_duration_seconds 0.25\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  // Output 2 sent no load, power factor or energy, and a current that is no number; the devices
  // "bare" (an uptime that is no number) and "down" sent no figures at all.
  for (const char* absent : {"kavlo_output_current_amperes{device=\"full\",output=\"2\"",
                             "kavlo_output_load_watts{device=\"full\",output=\"2\"",
                             "{device=\"down\",", "kavlo_mains_voltage_volts{device=\"bare\"",
                             "kavlo_device_uptime_seconds{device=\"bare\""}) {
    // Each fragment is a series that must not exist. The trailing comma in the "down" fragment
    // catches any series with more labels after device, while its kavlo_up line, which ends in
    // "}", stays allowed.
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

// A load's outputs, selected: 2 before 1, and 9, which the device lacks.
config::OutputSelection selected_2_1_9() {
  // ids[2] is the entry for output 9, which the device lacks, and it names two loads.
  return {.all = false,
          .ids = {{.id = 2, .loads = {"web07"}},
                  {.id = 1, .loads = {"web07"}},
                  {.id = 9, .loads = {"web07", "web08"}}}};
}

// The second load's name needs escaping. It points at output 2 of "bare", which reports no
// outputs, so a load label is written whatever the device sent.
const std::vector<LoadLabel> some_loads{{.load = "web07", .device = "full", .output = 1},
                                        {.load = "web \"7\"\\", .device = "bare", .output = 2}};

TEST(ProbeMetrics, ExportOnlyTheSelectedOutputsInTheirOrder) {
  std::vector<DeviceReading> selected = readings();
  selected[0].outputs = selected_2_1_9();
  const std::string text = probe_metrics(selected, std::chrono::milliseconds(250));
  // Output 2 is written before output 1, following the order of the selection rather than the
  // device's own order.
  const std::size_t second = text.find("kavlo_output_state{device=\"full\",output=\"2\"");
  const std::size_t first = text.find("kavlo_output_state{device=\"full\",output=\"1\"");
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(second, first);
  // Output 9 is selected but not reported, so it gets no series at all.
  EXPECT_EQ(text.find("output=\"9\""), std::string::npos) << text;
  // The device's own figures are exported as for a whole device.
  EXPECT_NE(text.find("kavlo_device_load_watts{device=\"full\"} 120.5\n"), std::string::npos);

  // Only output 9 is missing, and the whole selection entry comes back, loads included, not just
  // its ID.
  ASSERT_EQ(missing_outputs(selected[0]).size(), 1U);
  EXPECT_EQ(missing_outputs(selected[0])[0], selected_2_1_9().ids[2]);
  // Nothing is missing of a device that exports all of its outputs, or that didn't answer.
  EXPECT_TRUE(missing_outputs(readings()[0]).empty());
  // Reading 2 failed, so even a selection naming absent outputs reports nothing missing.
  selected[2].outputs = selected_2_1_9();
  EXPECT_TRUE(missing_outputs(selected[2]).empty());
}

TEST(ProbeMetrics, AddTheLoadsFamilyAndNothingElse) {
  const std::string plain = probe_metrics(readings(), std::chrono::milliseconds(250));
  // Without a list of loads, not even the HELP line of kavlo_load_info is written.
  EXPECT_EQ(plain.find("kavlo_load_info"), std::string::npos);
  const std::string with_loads =
      probe_metrics(readings(), std::chrono::milliseconds(250), some_loads);
  const std::string family =
      "# HELP kavlo_load_info An output that a load of the configuration names: the load, the "
      "device and the output's ID.\n"
      "# TYPE kavlo_load_info gauge\n"
      "kavlo_load_info{load=\"web07\",device=\"full\",output=\"1\"} 1\n"
      "kavlo_load_info{load=\"web \\\"7\\\"\\\\\",device=\"bare\",output=\"2\"} 1\n";
  // Byte for byte the text without loads, with the family before the probe's duration.
  const std::size_t duration = plain.find("# HELP kavlo_probe_duration_seconds");
  ASSERT_NE(duration, std::string::npos);
  // Adding loads changes nothing else in the text. The only difference is the family spliced in
  // just before the duration's HELP line.
  EXPECT_EQ(with_loads, plain.substr(0, duration) + family + plain.substr(duration));
}

// The whole text of a probe, byte for byte; and a ProbeText that is given the readings one at a
// time, each gone once it is added, writes the same.
TEST(ProbeText, WritesTheReadingsOneAtATimeAsTheWholeText) {
  // The full text fixes the order: family by family, and within each family the readings in their
  // given order and the outputs in selection order. Output 2 has only its state line.
  std::vector<DeviceReading> selected = readings();
  selected[0].outputs = selected_2_1_9();
  const std::string expected =
      "# HELP kavlo_up Whether the device answered the probe with a usable status (1) or not (0).\n"
      "# TYPE kavlo_up gauge\n"
      "kavlo_up{device=\"full\"} 1\n"
      "kavlo_up{device=\"bare\"} 1\n"
      "kavlo_up{device=\"down\"} 0\n"
      "# HELP kavlo_device_info The device's model, firmware version, serial number and name.\n"
      "# TYPE kavlo_device_info gauge\n"
      "kavlo_device_info{device=\"full\",model=\"KPS-2\",version=\"1.2\",serial_number=\"KS-1\","
      "name=\"rack \\\"A\\\"\\n\\\\\"} 1\n"
      "kavlo_device_info{device=\"bare\",model=\"\",version=\"\",serial_number=\"Unknown\",name="
      "\"bare\"} 1\n"
      "# HELP kavlo_device_uptime_seconds How long the device has run since it started.\n"
      "# TYPE kavlo_device_uptime_seconds gauge\n"
      "kavlo_device_uptime_seconds{device=\"full\"} 90\n"
      "# HELP kavlo_mains_voltage_volts The mains voltage at the device.\n"
      "# TYPE kavlo_mains_voltage_volts gauge\n"
      "kavlo_mains_voltage_volts{device=\"full\"} 230.4\n"
      "# HELP kavlo_mains_frequency_hertz The mains frequency at the device.\n"
      "# TYPE kavlo_mains_frequency_hertz gauge\n"
      "kavlo_mains_frequency_hertz{device=\"full\"} 50\n"
      "# HELP kavlo_device_current_amperes The current that the whole device draws.\n"
      "# TYPE kavlo_device_current_amperes gauge\n"
      "kavlo_device_current_amperes{device=\"full\"} 0.5\n"
      "# HELP kavlo_device_power_factor The power factor of the whole device.\n"
      "# TYPE kavlo_device_power_factor gauge\n"
      "kavlo_device_power_factor{device=\"full\"} 0.9\n"
      "# HELP kavlo_device_load_watts The load of the whole device.\n"
      "# TYPE kavlo_device_load_watts gauge\n"
      "kavlo_device_load_watts{device=\"full\"} 120.5\n"
      "# HELP kavlo_device_energy_joules_total The energy that the whole device has delivered.\n"
      "# TYPE kavlo_device_energy_joules_total counter\n"
      "kavlo_device_energy_joules_total{device=\"full\"} 7200\n"
      "# HELP kavlo_output_state The output's state: 1 on, 0 off.\n"
      "# TYPE kavlo_output_state gauge\n"
      "kavlo_output_state{device=\"full\",output=\"2\",name=\"\"} 0\n"
      "kavlo_output_state{device=\"full\",output=\"1\",name=\"Output \xEF\xBF\xBD 1\"} 1\n"
      "# HELP kavlo_output_current_amperes The current through the output.\n"
      "# TYPE kavlo_output_current_amperes gauge\n"
      "kavlo_output_current_amperes{device=\"full\",output=\"1\",name=\"Output \xEF\xBF\xBD 1\"} "
      "0.266\n"
      "# HELP kavlo_output_power_factor The power factor of the output's load.\n"
      "# TYPE kavlo_output_power_factor gauge\n"
      "kavlo_output_power_factor{device=\"full\",output=\"1\",name=\"Output \xEF\xBF\xBD 1\"} "
      "0.98\n"
      "# HELP kavlo_output_load_watts The load on the output.\n"
      "# TYPE kavlo_output_load_watts gauge\n"
      "kavlo_output_load_watts{device=\"full\",output=\"1\",name=\"Output \xEF\xBF\xBD 1\"} 60\n"
      "# HELP kavlo_output_energy_joules_total The energy that the output has delivered.\n"
      "# TYPE kavlo_output_energy_joules_total counter\n"
      "kavlo_output_energy_joules_total{device=\"full\",output=\"1\",name=\"Output \xEF\xBF\xBD "
      "1\"} 5400\n"
      "# HELP kavlo_load_info An output that a load of the configuration names: the load, the "
      "device and the output's ID.\n"
      "# TYPE kavlo_load_info gauge\n"
      "kavlo_load_info{load=\"web07\",device=\"full\",output=\"1\"} 1\n"
      "kavlo_load_info{load=\"web \\\"7\\\"\\\\\",device=\"bare\",output=\"2\"} 1\n"
      "# HELP kavlo_probe_duration_seconds How long the probe took.\n"
      "# TYPE kavlo_probe_duration_seconds gauge\n"
      "kavlo_probe_duration_seconds 0.25\n";
  // This is the one-shot path with a selection and loads.
  EXPECT_EQ(probe_metrics(selected, std::chrono::milliseconds(250), some_loads), expected);
  // The streaming path must produce the same bytes. std::exchange moves each reading into add and
  // leaves a default one in the vector, so ProbeText has to keep what it needs from each reading
  // before the next one arrives.
  ProbeText text;
  for (DeviceReading& reading : selected) {
    text.add(std::exchange(reading, {}));
  }
  // finish takes the loads and the duration, which are written last after all device families.
  EXPECT_EQ(text.finish(some_loads, std::chrono::milliseconds(250)), expected);
}

// Without a configured promtool path the test fails rather than being skipped, so a missing tool
// is not mistaken for a pass.
TEST(ProbeMetrics, PassPromtoolsCheck) {
#ifndef KAVLO_PROMTOOL_PATH
  FAIL() << "promtool not found at configure time: run scripts/setup-deps.sh (package prometheus)";
#else
  std::vector<DeviceReading> selected = readings();
  selected[0].outputs = selected_2_1_9();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"whole devices", probe_metrics(readings(), std::chrono::milliseconds(250))},
      {"loads", probe_metrics(selected, std::chrono::milliseconds(250), some_loads)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so the two texts never share a file.
    test::TempDir dir;
    const std::string file = dir.write("probe.prom", c.text);
    // The shell feeds the file to promtool's standard input through the redirect.
    const test::ProcessResult result = test::run_process(
        {"sh", "-c", std::string(KAVLO_PROMTOOL_PATH) + " check metrics < " + file});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // Empty output as well as a zero exit means no warnings from promtool's checks either.
    EXPECT_EQ(result.out + result.err, "");
  }
#endif
}

// The member is built with word and shown_word set to the same value and default settings carrying
// only the URL.
config::PlannedMember member(const std::string& word, const std::string& url,
                             config::OutputSelection outputs) {
  config::PlannedMember planned;
  planned.word = word;
  planned.shown_word = word;
  planned.settings = config::DeviceSettings{};
  planned.settings->url = url;
  planned.outputs = std::move(outputs);
  return planned;
}

TEST(LoadLabels, NameEachLoadOutputThatAMemberExportsOnce) {
  const config::OutputSelection all;
  const config::OutputSelection only_5{.all = false, .ids = {{.id = 5, .loads = {"web07"}}}};
  LoadIndex index;
  index[config::device_url_identity("http://192.0.2.3/kavlo.json")] = {
      {"storage", 1}, {"web07", 5}, {"web07", 5}};
  index[config::device_url_identity("http://192.0.2.4/kavlo.json")] = {{"web07", 5}};
  index[config::device_url_identity("http://192.0.2.9/kavlo.json")] = {{"spare", 3}};

  // The expected labels follow member order and, within a member, index order. pdu3 exports all
  // outputs and gets storage 1 plus a single web07 5, the duplicate collapsed. The second member's
  // differently spelled URL reaches the .4 entry. The third member shares pdu3's device but
  // exports only output 5, so it gets web07 5 alone, under its own word.
  ProbePlan plan;
  plan.members = {
      member("pdu3", "http://192.0.2.3/kavlo.json", all),
      // Another spelling of pdu4's URL, and only the output that web07 names.
      member("http://192.0.2.4:80", "HTTP://192.0.2.4:80/kavlo.json", only_5),
      // The same device as pdu3, exporting output 5 only: its own series.
      member("http://192.0.2.3", "http://192.0.2.3/kavlo.json", only_5),
      member("unnamed", "http://192.0.2.8/kavlo.json", all),
  };
  config::PlannedMember failed;
  failed.word = failed.shown_word = "failed";
  failed.failure = std::make_exception_ptr(config::SettingError("bad"));
  plan.members.push_back(failed);

  EXPECT_EQ(load_labels(plan, index), (std::vector<LoadLabel>{{"storage", "pdu3", 1},
                                                              {"web07", "pdu3", 5},
                                                              {"web07", "http://192.0.2.4:80", 5},
                                                              {"web07", "http://192.0.2.3", 5}}));
  // With an empty index no member is named by any load.
  EXPECT_TRUE(load_labels(plan, {}).empty());

  // A member that exports other outputs only is named by no load.
  plan.members = {member("pdu3", "http://192.0.2.3/kavlo.json",
                         {.all = false, .ids = {{.id = 2, .loads = {"web09"}}}})};
  // The index lists outputs 1 and 5 for this device, but the member exports only output 2, so no
  // label results.
  EXPECT_TRUE(load_labels(plan, index).empty());
}

// The exporter counts failures by the library's kinds; each that a status read can end in is
// pre-declared, the configuration's own faults among them.
TEST(FailureKind, EachFailureOfAProbeIsOfAPredeclaredKind) {
  // Several library errors share a kind: a reply that is too large counts as transport, and both
  // DocumentError and InvalidAction count as document. AuthError splits by cause: certificate
  // gives tls, permission gives permission, and the default gives auth. Configuration errors,
  // InvalidUrl and a plain runtime_error all give settings.
  const struct {
    std::exception_ptr failure;
    const char* kind;
  } cases[] = {
      {std::make_exception_ptr(TimeoutError("t")), "timeout"},
      {std::make_exception_ptr(TransportError("t")), "transport"},
      {std::make_exception_ptr(ReplyTooLarge("t")), "transport"},
      {std::make_exception_ptr(AuthError(AuthError::Cause::certificate, "Invalid certificate")),
       "tls"},
      {std::make_exception_ptr(AuthError("Invalid Username or Password")), "auth"},
      {std::make_exception_ptr(
           AuthError(AuthError::Cause::permission, "Insufficient permissions to write", 403)),
       "permission"},
      {std::make_exception_ptr(CommunicationError("Response does not contain valid json")),
       "reply"},
      {std::make_exception_ptr(DocumentError("d")), "document"},
      {std::make_exception_ptr(InvalidAction(InvalidAction::Source::json, "None is not valid")),
       "document"},
      {std::make_exception_ptr(config::SettingError("Invalid timeout")), "settings"},
      {std::make_exception_ptr(InvalidUrl("u")), "settings"},
      {std::make_exception_ptr(std::runtime_error("r")), "settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const FailureKind kind = failure_kind(c.failure);
    EXPECT_EQ(failure_kind_name(kind), c.kind);
    // Every kind a failure maps to must already be listed in probe_failure_kinds.
    EXPECT_NE(std::find(std::begin(probe_failure_kinds), std::end(probe_failure_kinds), kind),
              std::end(probe_failure_kinds));
  }
}

}  // namespace
}  // namespace kavlo::exporter
