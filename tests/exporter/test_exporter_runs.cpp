// kavlo-exporter as a process on 127.0.0.1, probing kavlo-sim processes: its replies, its
// failures, its refusals and its bounds.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "exporter/exporter_process.hpp"
#include "exporter/temp_dir.hpp"
#include "support/raw_server.hpp"
#include "support/simulator_process.hpp"

namespace kavlo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const password = "s3cret-pw";
const char* const wrong_password = "wr0ng-pw";

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
};

Reply get(const std::string& origin, const std::string& path, const std::string& timeout = {}) {
  httplib::Client client(origin);
  client.set_read_timeout(30s);
  httplib::Headers headers;
  if (!timeout.empty()) {
    headers.emplace("X-Prometheus-Scrape-Timeout-Seconds", timeout);
  }
  const httplib::Result result = client.Get(path, headers);
  if (!result) {
    throw ProcessError("no reply from the exporter for " + path);
  }
  return {result->status, result->body, result->get_header_value("Content-Type")};
}

std::string host_of(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// promtool's verdict on `text`: empty when it passes.
std::string promtool_problems(const std::string& text) {
#ifndef KAVLO_PROMTOOL_PATH
  (void)text;
  return "promtool not found at configure time: run scripts/setup-deps.sh (package prometheus)";
#else
  const TempDir dir;
  const std::string file = dir.write("metrics.prom", text);
  const ProcessResult result =
      run_process({"sh", "-c", std::string(KAVLO_PROMTOOL_PATH) + " check metrics < " + file});
  return result.exit_code == 0
             ? result.out + result.err
             : "status " + std::to_string(result.exit_code) + ": " + result.out + result.err;
#endif
}

TEST(ExporterRuns, ProbesADeviceSectionAndAGroupWithOneReadEach) {
  SimulatorProcess sim({"--devices", "2", "--outputs", "3", "--user",
                        std::string("admin:") + password + ":rw", "--quiet"});
  const TempDir dir;
  const std::string ini =
      dir.write("k.ini", "[DEFAULT]\nuser = admin\npassword = " + std::string(password) +
                             "\n[one]\nurl = " + sim.urls()[0] + "\n[two]\nurl = " + sim.urls()[1] +
                             "\n[rack]\ndevices = one two\n");
  ExporterProcess exporter({"--config", ini});

  const Reply one = get(exporter.origin(), "/probe?target=one");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.content_type, "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {
           "kavlo_up{device=\"one\"} 1\n",
           "kavlo_device_info{device=\"one\",model=\"KPS-3\",version=",
           "kavlo_output_state{device=\"one\",output=\"1\",name=\"Output 1\"} 1\n",
           "kavlo_output_state{device=\"one\",output=\"2\",name=\"Output 2\"} 0\n",
           "kavlo_output_load_watts{device=\"one\",output=\"2\",name=\"Output 2\"} 0\n",
           "kavlo_mains_voltage_volts{device=\"one\"} ",
           "kavlo_mains_frequency_hertz{device=\"one\"} ",
           "kavlo_device_load_watts{device=\"one\"} ",
           "kavlo_device_energy_joules_total{device=\"one\"} ",
           "kavlo_output_energy_joules_total{device=\"one\",output=\"3\",name=\"Output 3\"} ",
       }) {
    EXPECT_TRUE(contains(one.body, line)) << line << " in\n" << one.body;
  }
  EXPECT_FALSE(contains(one.body, "device=\"two\""));
  EXPECT_EQ(promtool_problems(one.body), "");

  const Reply rack = get(exporter.origin(), "/probe?target=rack");
  EXPECT_EQ(rack.status, 200);
  EXPECT_TRUE(contains(rack.body, "kavlo_up{device=\"one\"} 1\nkavlo_up{device=\"two\"} 1\n"))
      << rack.body;
  EXPECT_TRUE(contains(rack.body, "kavlo_output_state{device=\"two\",output=\"3\""));
  EXPECT_EQ(promtool_problems(rack.body), "");

  // The status document is read once per device and probe: no separate identity read. The
  // group's two reads run at once, so the journal may hold them in either order.
  std::vector<std::string> methods;
  for (const auto& line : sim.journal()) {
    methods.push_back(line["method"].get<std::string>() + " " + line["device"].dump());
  }
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"GET 1", "GET 1", "GET 2"}));
  EXPECT_FALSE(contains(exporter.stderr_text(), password));
}

enum class Failure { down, unauthorized, not_json, hang, wrong_certificate };

struct FailureCase {
  const char* name;
  Failure failure;
  const char* kind;  // as /metrics counts it
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class ExporterFailures : public testing::TestWithParam<FailureCase> {};

// A group of a good device and a failing one: the failing one gets kavlo_up 0 before the scrape
// times out, the good one is read as ever, and no credential shows anywhere.
TEST_P(ExporterFailures, FailOnlyTheirDeviceAndInTime) {
  const FailureCase& c = GetParam();
  std::vector<std::string> sim_args{"--devices", "2",      "--outputs",
                                    "2",         "--user", std::string("admin:") + password + ":rw",
                                    "--quiet"};
  const bool tls = c.failure == Failure::wrong_certificate;
  if (tls) {
    sim_args.push_back("--tls");
  } else if (c.failure == Failure::not_json || c.failure == Failure::hang) {
    sim_args.insert(sim_args.end(), {"--fault", c.failure == Failure::hang ? "hang" : "not-json",
                                     "--fault-devices", "2"});
  }
  SimulatorProcess sim(sim_args);
  std::optional<SimulatorProcess> other_ca;  // a CA that did not sign the device's certificate
  std::optional<RefusingPort> refusing;
  std::string bad_url = sim.urls()[1];
  std::string host_sections;  // where certificates and credentials are looked up
  switch (c.failure) {
    case Failure::down:
      refusing.emplace();
      bad_url = "http://127.0.0.1:" + std::to_string(refusing->port()) + "/kavlo.json";
      break;
    case Failure::unauthorized:
      host_sections = "[" + host_of(bad_url) + "]\npassword = " + wrong_password + "\n";
      break;
    case Failure::wrong_certificate:
      other_ca.emplace(std::vector<std::string>{"--tls", "--outputs", "0", "--quiet"});
      host_sections = "[" + host_of(sim.urls()[0]) + "]\ncert = " + sim.ca_file().string() + "\n[" +
                      host_of(bad_url) + "]\ncert = " + other_ca->ca_file().string() + "\n";
      break;
    case Failure::not_json:
    case Failure::hang:
      break;
  }
  const TempDir dir;
  const std::string ini =
      dir.write("k.ini", "[DEFAULT]\nuser = admin\npassword = " + std::string(password) +
                             "\n[rack]\ndevices = good bad\n[good]\nurl = " + sim.urls()[0] +
                             "\n[bad]\nurl = " + bad_url + "\n" + host_sections);
  ExporterProcess exporter({"--config", ini});

  const Clock::time_point start = Clock::now();
  const Reply reply = get(exporter.origin(), "/probe?target=rack", "3");
  const Clock::duration took = Clock::now() - start;
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(contains(reply.body, "kavlo_up{device=\"good\"} 1\nkavlo_up{device=\"bad\"} 0\n"))
      << reply.body;
  EXPECT_TRUE(contains(reply.body, "kavlo_output_state{device=\"good\",output=\"1\""));
  EXPECT_FALSE(contains(reply.body, "{device=\"bad\",")) << "figures of a failed device";
  EXPECT_LT(took, 3s) << "answered after the scrape's timeout";
  EXPECT_EQ(promtool_problems(reply.body), "");

  const Reply metrics = get(exporter.origin(), "/metrics");
  EXPECT_TRUE(contains(metrics.body, "kavlo_exporter_device_failures_total{kind=\"" +
                                         std::string(c.kind) + "\"} 1\n"))
      << metrics.body;
  EXPECT_TRUE(contains(exporter.stderr_text(), "probe bad: ")) << exporter.stderr_text();
  for (const std::string& text : {reply.body, metrics.body, exporter.stderr_text()}) {
    EXPECT_FALSE(contains(text, password));
    EXPECT_FALSE(contains(text, wrong_password));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExporterFailures,
                         testing::Values(FailureCase{"down", Failure::down, "transport"},
                                         FailureCase{"unauthorized", Failure::unauthorized, "auth"},
                                         FailureCase{"not_json", Failure::not_json, "reply"},
                                         FailureCase{"hang", Failure::hang, "timeout"},
                                         FailureCase{"wrong_certificate",
                                                     Failure::wrong_certificate, "auth"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ExporterRuns, RefusesTargetsOutsideTheConfigurationAndSendsThemNothing) {
  SimulatorProcess sim({"--quiet", "--user", std::string("admin:") + password + ":rw"});
  const TempDir dir;
  const std::string ini =
      dir.write("k.ini", "[DEFAULT]\nuser = admin\npassword = " + std::string(password) +
                             "\n[one]\nurl = " + sim.url() + "\n");
  ExporterProcess exporter({"--config", ini});
  for (const std::string& target : {std::string("nowhere"), sim.url(), host_of(sim.url())}) {
    SCOPED_TRACE(target);
    const Reply reply = get(exporter.origin(), "/probe?target=" + target);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Target " + target + " is not a device or group of the configuration\n");
  }
  EXPECT_EQ(get(exporter.origin(), "/probe").status, 400);
  EXPECT_TRUE(sim.journal().empty()) << "a refused target was probed";
  EXPECT_TRUE(contains(get(exporter.origin(), "/metrics").body,
                       "kavlo_exporter_probes_refused_total{reason=\"target\"} 3\n"));
}

TEST(ExporterRuns, AllowedUrlTargetsGetOnlyTheirOwnHostsCredentials) {
  SimulatorProcess sim(
      {"--devices", "2", "--quiet", "--user", std::string("admin:") + password + ":rw"});
  const TempDir dir;
  // DEFAULT's credentials would open device 2 too, but only device 1 has a section of its own.
  const std::string ini = dir.write(
      "k.ini", "[DEFAULT]\nuser = admin\npassword = " + std::string(password) + "\n[" +
                   host_of(sim.urls()[0]) + "]\nuser = admin\npassword = " + password + "\n");
  ExporterProcess exporter({"--config", ini, "--allow-url-targets"});
  const Reply own = get(exporter.origin(), "/probe?target=" + sim.urls()[0]);
  EXPECT_TRUE(contains(own.body, "kavlo_up{device=\"" + sim.urls()[0] + "\"} 1\n")) << own.body;
  const Reply other = get(exporter.origin(), "/probe?target=" + sim.urls()[1]);
  EXPECT_TRUE(contains(other.body, "kavlo_up{device=\"" + sim.urls()[1] + "\"} 0\n")) << other.body;
  const auto journal = sim.journal();
  ASSERT_EQ(journal.size(), 2U);
  EXPECT_EQ(journal[0]["user"], "admin");
  EXPECT_NE(journal[1]["user"], "admin");
  EXPECT_EQ(journal[1]["status"], 401);
}

// Groups nested 40,000 deep are probed like any other, a range up to the largest bound ends, and
// a word whose range is refused keeps its password out of the reply and the log.
TEST(ExporterRuns, DeepGroupsLargeBoundsAndBadRangesLeaveTheExporterServing) {
  SimulatorProcess sim({"--quiet", "--user", std::string("admin:") + password + ":rw"});
  std::string config = "[DEFAULT]\nuser = admin\npassword = " + std::string(password) + "\n" +
                       "[largest]\ndevices = " + sim.origin() + "/[18446744073709551615]\n" +
                       "[leaky]\ndevices = http://admin:SeCrEt@127.0.0.1:9/[5-1]\n"
                       "[lone]\ndevices = http://SeCrEt@127.0.0.1:9/[1-20000]\n";
  constexpr int depth = 40'000;
  for (int i = 0; i + 1 < depth; ++i) {
    config += "[g" + std::to_string(i) + "]\ndevices = g" + std::to_string(i + 1) + "\n";
  }
  config += "[g" + std::to_string(depth - 1) + "]\ndevices = " + sim.url() + "\n";
  const TempDir dir;
  ExporterProcess exporter({"--config", dir.write("k.ini", config)});

  const Reply deep = get(exporter.origin(), "/probe?target=g0");
  EXPECT_EQ(deep.status, 200);
  EXPECT_TRUE(contains(deep.body, "kavlo_up{device=\"" + sim.url() + "\"} 1\n")) << deep.body;

  const Reply largest = get(exporter.origin(), "/probe?target=largest");
  EXPECT_EQ(largest.status, 200);
  EXPECT_TRUE(
      contains(largest.body, "kavlo_up{device=\"" + sim.origin() + "/18446744073709551615\"} 0\n"))
      << largest.body;

  const Reply leaky = get(exporter.origin(), "/probe?target=leaky");
  EXPECT_EQ(leaky.status, 500);
  EXPECT_EQ(leaky.body,
            "Invalid range in device word 'http://admin:***@127.0.0.1:9/[5-1]': '5-1' runs "
            "backwards\n");
  const Reply lone = get(exporter.origin(), "/probe?target=lone");
  EXPECT_EQ(lone.status, 500);
  EXPECT_EQ(lone.body,
            "Device word 'http://***@127.0.0.1:9/[1-20000]' stands for more than 10000 devices\n");

  EXPECT_EQ(get(exporter.origin(), "/metrics").status, 200);
  EXPECT_EQ(exporter.stop(), 0);
  EXPECT_FALSE(contains(exporter.stderr_text(), "SeCrEt")) << exporter.stderr_text();
  EXPECT_TRUE(contains(exporter.stderr_text(), "admin:***@127.0.0.1:9")) << exporter.stderr_text();
}

TEST(ExporterRuns, HungProbesHoldNoOtherScrapeAndBusyProbesAreRefusedAtOnce) {
  SimulatorProcess sim({"--devices", "2", "--fault", "hang", "--fault-devices", "1", "--quiet"});
  const TempDir dir;
  const std::string ini = dir.write(
      "k.ini", "[DEFAULT]\nuser = admin\npassword = admin\n[stuck]\nurl = " + sim.urls()[0] +
                   "\n[fine]\nurl = " + sim.urls()[1] + "\n");
  ExporterProcess exporter({"--config", ini, "--max-probes", "2"});
  const Clock::time_point start = Clock::now();
  const auto probe_stuck = [&] {
    return std::async(std::launch::async,
                      [&] { return get(exporter.origin(), "/probe?target=stuck", "4"); });
  };
  const auto await_in_flight = [&](int count) {
    const std::string line = "kavlo_exporter_probes_in_flight " + std::to_string(count) + "\n";
    while (!contains(get(exporter.origin(), "/metrics").body, line)) {
      ASSERT_LT(Clock::now() - start, 3s) << "the probes never started";
      std::this_thread::sleep_for(10ms);
    }
  };
  auto first = probe_stuck();
  await_in_flight(1);
  // Another scrape, of a device that answers, is served while the hung one waits.
  const Reply fine = get(exporter.origin(), "/probe?target=fine", "4");
  EXPECT_TRUE(contains(fine.body, "kavlo_up{device=\"fine\"} 1\n")) << fine.body;
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "served after the hung probe";

  // With every probe place taken, a further probe is refused at once, and pages still answer.
  auto second = probe_stuck();
  await_in_flight(2);
  EXPECT_EQ(get(exporter.origin(), "/probe?target=fine", "4").status, 503);
  EXPECT_EQ(get(exporter.origin(), "/").status, 200);
  for (auto* stuck : {&first, &second}) {
    const Reply late = stuck->get();
    EXPECT_TRUE(contains(late.body, "kavlo_up{device=\"stuck\"} 0\n")) << late.body;
  }
  EXPECT_LT(Clock::now() - start, 4s + 1s);  // each hung probe ended before its scrape's timeout
  EXPECT_TRUE(contains(get(exporter.origin(), "/metrics").body,
                       "kavlo_exporter_probes_refused_total{reason=\"busy\"} 1\n"));
}

TEST(ExporterRuns, ServesItsOwnMetricsAndAnIndexAndStopsCleanly) {
  const TempDir dir;
  const std::string ini = dir.write("k.ini", "[one]\nurl = http://127.0.0.1:1\n");
  ExporterProcess exporter({}, {{"KAVLO_CONFIG", ini}});
  const Reply metrics = get(exporter.origin(), "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(contains(metrics.body, "kavlo_exporter_probes_total 0\n"));
  EXPECT_EQ(promtool_problems(metrics.body), "");
  const Reply index = get(exporter.origin(), "/");
  EXPECT_TRUE(contains(index.body, "<a href=\"/metrics\">")) << index.body;
  EXPECT_EQ(exporter.stop(), 0);
}

TEST(ExporterRuns, HelpVersionAndUsageErrors) {
  const ProcessResult help = run_process({KAVLO_EXPORTER_PATH, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: kavlo-exporter [options]\n"));
  const ProcessResult version = run_process({KAVLO_EXPORTER_PATH, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "kavlo-exporter (version " KAVLO_EXPECTED_VERSION ")\n");
  const ProcessResult usage = run_process({KAVLO_EXPORTER_PATH, "--listen", "nowhere"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err,
            "kavlo-exporter: invalid value for --listen: expected ADDR:PORT\n"
            "Try 'kavlo-exporter --help'.\n");
  const ProcessResult no_config =
      run_process({KAVLO_EXPORTER_PATH, "--listen", "127.0.0.1:0"}, {{"KAVLO_CONFIG", ""}});
  EXPECT_EQ(no_config.exit_code, 1);
  EXPECT_EQ(no_config.err,
            "kavlo-exporter: no configuration file: give --config FILE or set KAVLO_CONFIG\n");
}

}  // namespace
}  // namespace kavlo::test
