// A real Prometheus server scrapes kavlo-exporter, which probes kavlo-sim: an output switched on
// the simulator shows in Prometheus's query API with the simulator's figures, a query joins
// output series to the loads that name them, and the alert rules of exporter/monitoring fire on
// the exporter's real series.

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/exporter_process.hpp"
#include "support/process.hpp"
#include "support/simulator_process.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The TCP ports on which process `pid` listens, from the kernel's socket tables: the server is
// started on port 0 and reports its port nowhere else.
std::vector<int> listening_ports(pid_t pid) {
  std::vector<std::string> inodes;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string link = std::filesystem::read_symlink(entry.path(), error).string();
    if (link.starts_with("socket:[")) {
      inodes.push_back(link.substr(8, link.size() - 9));
    }
  }
  std::vector<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
        ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

// A Prometheus server in a directory of its own, on a free port of 127.0.0.1. It runs under
// `timeout`, so that it ends by itself even if this test process dies without stopping it.
class PrometheusProcess {
 public:
  explicit PrometheusProcess(const std::string& config_text) {
    const std::string config = dir_.write("prometheus.yml", config_text);
    detail::SpawnActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    actions.open(STDOUT_FILENO, (dir_.path() / "log").string(), O_WRONLY | O_CREAT | O_TRUNC);
    actions.open(STDERR_FILENO, (dir_.path() / "log").string(), O_WRONLY | O_CREAT | O_APPEND);
    pid_ = detail::spawn(
        {"timeout", "--kill-after=5", "120", KAVLO_PROMETHEUS_PATH, "--config.file=" + config,
         "--storage.tsdb.path=" + (dir_.path() / "data").string(),
         "--web.listen-address=127.0.0.1:0"},
        detail::environment_with({}), actions);
    const auto listening = [this] {
      for (const pid_t candidate : children()) {
        if (const std::vector<int> ports = listening_ports(candidate); !ports.empty()) {
          port_ = ports.front();
        }
      }
      return port_ != 0;
    };
    detail::await_ready(pid_, "prometheus", 30s, 50ms, listening, [this] { return log(); });
  }
  PrometheusProcess(const PrometheusProcess&) = delete;
  PrometheusProcess& operator=(const PrometheusProcess&) = delete;
  ~PrometheusProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);  // timeout passes it on to prometheus
      if (!detail::wait_until(pid_, Clock::now() + 10s)) {
        detail::kill_and_reap(pid_);
      }
    }
  }

  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string log() const { return read_file(dir_.path() / "log"); }

 private:
  // The processes that `timeout` started: prometheus.
  [[nodiscard]] std::vector<pid_t> children() const {
    std::vector<pid_t> result;
    const std::string path =
        "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    std::ifstream in(path);
    pid_t child = 0;
    while (in >> child) {
      result.push_back(child);
    }
    return result;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The series that `query` gives (an empty array when Prometheus has none yet or refuses it).
nlohmann::json query_series(const std::string& origin, const std::string& query) {
  httplib::Client client(origin);
  client.set_read_timeout(10s);
  const httplib::Result result =
      client.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
  if (!result || result->status != 200) {
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(result->body)["data"]["result"];
}

// The value of the one series that `query` selects, once Prometheus has it.
std::optional<std::string> query_value(const std::string& origin, const std::string& query) {
  const nlohmann::json series = query_series(origin, query);
  if (series.size() != 1) {
    return std::nullopt;
  }
  return series[0]["value"][1].get<std::string>();
}

// Waits until `query` gives `expected`; the last value seen otherwise.
std::optional<std::string> await_value(const std::string& origin, const std::string& query,
                                       const std::string& expected) {
  const Clock::time_point deadline = Clock::now() + 30s;
  std::optional<std::string> value;
  while (Clock::now() < deadline) {
    value = query_value(origin, query);
    if (value == expected) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  return value;
}

TEST(PrometheusEndToEnd, ShowsASwitchedOutputWithTheSimulatorsFigures) {
#ifndef KAVLO_PROMETHEUS_PATH
  FAIL() << "prometheus not found at configure time: run scripts/setup-deps.sh";
#else
  SimulatorProcess sim({"--devices", "2", "--outputs", "2", "--quiet", "--stop-after", "90"});
  const TempDir dir;
  const std::string ini = dir.write(
      "k.ini", "[DEFAULT]\nuser = admin\npassword = admin\n[one]\nurl = " + sim.urls()[0] +
                   "\n[two]\nurl = " + sim.urls()[1] + "\n[rack]\ndevices = one two\n");
  ExporterProcess exporter({"--config", ini, "--stop-after", "90"});
  // The multi-target pattern: the configured target becomes the probe's parameter and the
  // series' instance, and every scrape goes to the exporter.
  PrometheusProcess prometheus(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: kavlo
    metrics_path: /probe
    static_configs:
      - targets: [rack]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: )" + exporter.address() +
                               "\n");

  const std::string state = R"(kavlo_output_state{device="one",output="2",instance="rack"})";
  const std::string load = R"(kavlo_output_load_watts{device="one",output="2"})";
  ASSERT_EQ(await_value(prometheus.origin(), state, "0"), "0") << prometheus.log();
  ASSERT_EQ(await_value(prometheus.origin(), load, "0"), "0");

  httplib::Client device(sim.origin());
  device.set_basic_auth("admin", "admin");
  const httplib::Result switched =
      device.Post(sim.path(), R"({"Outputs": [{"ID": 2, "Action": 1}]})", "application/json");
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 200);
  const nlohmann::json status = nlohmann::json::parse(switched->body);
  const double sim_load = status["Outputs"][1]["Load"].get<double>();
  ASSERT_GT(sim_load, 0);

  EXPECT_EQ(await_value(prometheus.origin(), state, "1"), "1");
  std::ostringstream expected_load;
  expected_load << sim_load;
  EXPECT_EQ(await_value(prometheus.origin(), load, expected_load.str()), expected_load.str());
  EXPECT_EQ(query_value(prometheus.origin(), R"(kavlo_up{device="two"})"), "1");
#endif
}

// The multi-target scrape job for `target`, through the exporter at `exporter`.
std::string scrape_config(const std::string& target, const std::string& exporter) {
  return R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: kavlo
    metrics_path: /probe
    static_configs:
      - targets: [)" +
         target + R"(]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: )" +
         exporter + "\n";
}

// Each series of a join as "device output load value", sorted.
std::vector<std::string> join_rows(const nlohmann::json& series) {
  std::vector<std::string> rows;
  for (const nlohmann::json& one : series) {
    const nlohmann::json& labels = one["metric"];
    rows.push_back(labels.value("device", "") + " " + labels.value("output", "") + " " +
                   labels.value("load", "") + " " + one["value"][1].get<std::string>());
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Prometheus scrapes a dual-fed load, output 2 of each of two devices: only its outputs are
// series, and the join by device and output gives each output's load figure with the load's name.
TEST(PrometheusEndToEnd, JoinsOutputSeriesToTheirLoadByName) {
#ifndef KAVLO_PROMETHEUS_PATH
  FAIL() << "prometheus not found at configure time: run scripts/setup-deps.sh";
#else
  SimulatorProcess sim({"--devices", "2", "--outputs", "3", "--quiet", "--stop-after", "90"});
  const TempDir dir;
  const std::string ini = dir.write(
      "k.ini", "[DEFAULT]\nuser = admin\npassword = admin\n[one]\nurl = " + sim.urls()[0] +
                   "\n[two]\nurl = " + sim.urls()[1] +
                   "\n[web07]\noutputs = one:2 two:2\n[spare]\noutputs = one:3\n");
  ExporterProcess exporter({"--config", ini, "--stop-after", "90"});
  PrometheusProcess prometheus(scrape_config("web07", exporter.address()));

  const std::string join =
      "kavlo_output_load_watts * on(device, output) group_left(load) kavlo_load_info";
  const auto await_rows = [&](const std::vector<std::string>& expected) {
    const Clock::time_point deadline = Clock::now() + 30s;
    std::vector<std::string> rows;
    while (Clock::now() < deadline) {
      rows = join_rows(query_series(prometheus.origin(), join));
      if (rows == expected) {
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    return rows;
  };
  // Both outputs start off.
  const std::vector<std::string> off{"one 2 web07 0", "two 2 web07 0"};
  ASSERT_EQ(await_rows(off), off) << prometheus.log();
  // The load's outputs alone are series: spare's output 3 of one is not.
  EXPECT_EQ(query_value(prometheus.origin(), "count(kavlo_output_state)"), "2");
  EXPECT_EQ(query_value(prometheus.origin(), "count(kavlo_load_info)"), "2");

  httplib::Client device(sim.origin());
  device.set_basic_auth("admin", "admin");
  const httplib::Result switched =
      device.Post(sim.path(), R"({"Outputs": [{"ID": 2, "Action": 1}]})", "application/json");
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 200);
  const double sim_load = nlohmann::json::parse(switched->body)["Outputs"][1]["Load"].get<double>();
  ASSERT_GT(sim_load, 0);
  std::ostringstream load_text;
  load_text << sim_load;
  const std::vector<std::string> one_on{"one 2 web07 " + load_text.str(), "two 2 web07 0"};
  EXPECT_EQ(await_rows(one_on), one_on);
  // The machine's power, by the load's name.
  EXPECT_EQ(query_value(prometheus.origin(), "sum by (load) (" + join + ")"), load_text.str());
#endif
}

// `text` with every `from` replaced by `to`; fails the test when `from` isn't there, so that a
// change of the rules file shows here rather than as an alert that never fires.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "not in the rules file: " << from;
  while (at != std::string::npos) {
    text.replace(at, from.size(), to);
    at = text.find(from, at + to.size());
  }
  return text;
}

// The firing alerts, each as "alertname instance device output", sorted; `body` gets the answer.
std::vector<std::string> firing_alerts(const std::string& origin, std::string& body) {
  httplib::Client client(origin);
  client.set_read_timeout(10s);
  const httplib::Result result = client.Get("/api/v1/alerts");
  std::vector<std::string> rows;
  if (!result || result->status != 200) {
    body = result ? result->body : "no answer";
    return rows;
  }
  body = result->body;
  const nlohmann::json answer = nlohmann::json::parse(body);
  for (const nlohmann::json& alert : answer["data"]["alerts"]) {
    if (alert.value("state", "") == "firing") {
      const nlohmann::json& labels = alert["labels"];
      rows.push_back(labels.value("alertname", "") + " " + labels.value("instance", "") + " " +
                     labels.value("device", "") + " " + labels.value("output", ""));
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The installed alert rules, loaded by Prometheus with the waits of their `for` cut to nothing and
// the load threshold at 1 W: a device that refuses connections, a target that the exporter doesn't
// know and an output switched on fire their alerts, with the labels of the exporter's series; the
// device that answers, the known target and the outputs off fire none.
TEST(PrometheusEndToEnd, FiresTheAlertRulesOnTheExportersSeries) {
#ifndef KAVLO_PROMETHEUS_PATH
  FAIL() << "prometheus not found at configure time: run scripts/setup-deps.sh";
#else
  SimulatorProcess sim({"--devices", "1", "--outputs", "2", "--quiet", "--stop-after", "90"});
  const TempDir dir;
  // Port 1 of 127.0.0.1: nothing listens there, so the connection is refused at once.
  const std::string ini = dir.write(
      "k.ini", "[DEFAULT]\nuser = admin\npassword = admin\n[one]\nurl = " + sim.urls()[0] +
                   "\n[gone]\nurl = http://127.0.0.1:1\n" + "[rack]\ndevices = one gone\n");
  ExporterProcess exporter({"--config", ini, "--stop-after", "90", "--quiet"});

  std::ifstream rules_in(KAVLO_RULES_PATH);
  std::stringstream rules_text;
  rules_text << rules_in.rdbuf();
  std::string rules = replaced(rules_text.str(), "for: 5m", "for: 0s");
  rules = replaced(rules, "vector(2000)", "vector(1)");
  const std::string rules_file = dir.write("kavlo.rules.yml", rules);

  // Output 2 starts off; switched on, it draws more than 1 W.
  httplib::Client device(sim.origin());
  device.set_basic_auth("admin", "admin");
  const httplib::Result switched =
      device.Post(sim.path(), R"({"Outputs": [{"ID": 1, "Action": 0}, {"ID": 2, "Action": 1}]})",
                  "application/json");
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 200);
  const nlohmann::json outputs = nlohmann::json::parse(switched->body)["Outputs"];
  ASSERT_GT(outputs[1]["Load"].get<double>(), 1);
  ASSERT_EQ(outputs[0]["Load"].get<double>(), 0);

  std::string config = scrape_config("rack", exporter.address());
  config = replaced(config, "targets: [rack]", "targets: [rack, nosuch]");
  config = replaced(
      config, "scrape_timeout: 1s\n",
      "scrape_timeout: 1s\n  evaluation_interval: 1s\nrule_files:\n  - " + rules_file + "\n");
  PrometheusProcess prometheus(config);

  const std::vector<std::string> expected{"KavloDeviceDown rack gone ",
                                          "KavloOutputLoadNearThreshold rack one 2",
                                          "KavloProbeFailing nosuch  "};
  const Clock::time_point deadline = Clock::now() + 60s;
  std::vector<std::string> firing;
  std::string body;
  while (Clock::now() < deadline) {
    firing = firing_alerts(prometheus.origin(), body);
    if (firing == expected) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(firing, expected) << body << "\n" << prometheus.log();

  // The device that answered goes away: its device-down alert fires too, and its load alert ends
  // with its series.
  EXPECT_EQ(sim.stop(), 0);
  const std::vector<std::string> after_stop{
      "KavloDeviceDown rack gone ", "KavloDeviceDown rack one ", "KavloProbeFailing nosuch  "};
  const Clock::time_point stop_deadline = Clock::now() + 60s;
  while (Clock::now() < stop_deadline) {
    firing = firing_alerts(prometheus.origin(), body);
    if (firing == after_stop) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(firing, after_stop) << body << "\n" << prometheus.log();
#endif
}

}  // namespace
}  // namespace kavlo::test
