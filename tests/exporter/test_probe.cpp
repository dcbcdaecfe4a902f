// A probe's figures from device statuses: what is written, what is left out, and that promtool
// accepts the result.

#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "exporter/probe.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::exporter {
namespace {

using nlohmann::ordered_json;

DeviceStatus full_status() {
  DeviceStatus status;
  status.identity = {.DeviceName = "rack \"A\"\n\\", .SerialNumber = "KS-1", .NumOutputs = 2};
  status.info = ordered_json::parse(R"({"Agent": {"Model": "KPS-2", "Version": "1.2"},
      "GlobalMeasure": {"Voltage": 230.4, "Frequency": 50, "Current": 0.5,
                        "PowerFactor": 0.9, "Load": 120.5, "Energy": 2}})");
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

std::vector<DeviceReading> readings() {
  DeviceStatus bare;
  bare.identity = {.DeviceName = "bare", .SerialNumber = "Unknown", .NumOutputs = 0};
  bare.info = ordered_json::parse(R"({"Agent": {}})");
  return {
      {.label = "full", .status = full_status(), .failure = {}},
      {.label = "bare", .status = bare, .failure = {}},
      {.label = "down",
       .status = {},
       .failure = std::make_exception_ptr(TransportError("refused"))},
  };
}

TEST(ProbeMetrics, WritesEveryReportedFigureOnceWithItsLabels) {
  const std::string text = probe_metrics(readings(), std::chrono::milliseconds(250));
  for (const char* line : {
           "kavlo_up{device=\"full\"} 1\n",
           "kavlo_up{device=\"bare\"} 1\n",
           "kavlo_up{device=\"down\"} 0\n",
           "kavlo_device_info{device=\"full\",model=\"KPS-2\",version=\"1.2\","
           "serial_number=\"KS-1\",name=\"rack \\\"A\\\"\\n\\\\\"} 1\n",
           "kavlo_device_info{device=\"bare\",model=\"\",version=\"\",serial_number=\"Unknown\","
           "name=\"bare\"} 1\n",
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
  // "bare" and "down" sent no figures at all.
  for (const char* absent : {"kavlo_output_current_amperes{device=\"full\",output=\"2\"",
                             "kavlo_output_load_watts{device=\"full\",output=\"2\"",
                             "{device=\"down\",", "kavlo_mains_voltage_volts{device=\"bare\""}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST(ProbeMetrics, PassPromtoolsCheck) {
#ifndef KAVLO_PROMTOOL_PATH
  FAIL() << "promtool not found at configure time: run scripts/setup-deps.sh (package prometheus)";
#else
  test::TempDir dir;
  const std::string file =
      dir.write("probe.prom", probe_metrics(readings(), std::chrono::milliseconds(250)));
  const test::ProcessResult result = test::run_process(
      {"sh", "-c", std::string(KAVLO_PROMTOOL_PATH) + " check metrics < " + file});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out + result.err, "");
#endif
}

TEST(FailureKind, NamesEachKindOfFailure) {
  const struct {
    std::exception_ptr failure;
    const char* kind;
  } cases[] = {
      {std::make_exception_ptr(TimeoutError("t")), "timeout"},
      {std::make_exception_ptr(TransportError("t")), "transport"},
      {std::make_exception_ptr(AuthError("Invalid Username or Password")), "auth"},
      {std::make_exception_ptr(CommunicationError("Response does not contain valid json")),
       "reply"},
      {std::make_exception_ptr(DocumentError("d")), "document"},
      {std::make_exception_ptr(std::runtime_error("r")), "settings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_kind(c.failure), c.kind);
  }
}

}  // namespace
}  // namespace kavlo::exporter
