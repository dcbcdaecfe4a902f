// kavlo-sim --devices: many independent devices in one process, each on its own port, dealt out
// over a few event loops that share one set of workers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_client.hpp"
#include "support/process.hpp"
#include "support/simulator_process.hpp"

namespace {

using json = nlohmann::json;
using kavlo::test::http_client;
using kavlo::test::origin_of;
using kavlo::test::SimulatorProcess;

json status_of(const std::string& url) {
  httplib::Client client = http_client(origin_of(url));
  const httplib::Result result = client.Get("/kavlo.json");
  if (!result) {
    ADD_FAILURE() << "no reply from " << url;
    return nullptr;
  }
  EXPECT_EQ(result->status, 200) << url;
  return json::parse(result->body);
}

std::vector<int> states(const json& status) {
  std::vector<int> result;
  for (const json& output : status.at("Outputs")) {
    result.push_back(output.at("State").get<int>());
  }
  return result;
}

// The number of threads of a running process, from /proc.
int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) {
      return std::stoi(line.substr(8));
    }
  }
  ADD_FAILURE() << "no Threads line for process " << pid;
  return -1;
}

TEST(SimDevices, EachHasItsOwnPortStateAndSerial) {
  SimulatorProcess sim({"--devices", "3", "--outputs", "2"});
  const std::vector<std::string>& urls = sim.urls();
  ASSERT_EQ(urls.size(), 3U);
  EXPECT_EQ(sim.url(), urls[0]);
  EXPECT_EQ(sim.stdout_text(), urls[0] + "\n" + urls[1] + "\n" + urls[2] + "\n");
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), 3U);

  httplib::Client second = http_client(origin_of(urls[1]));
  const httplib::Result set =
      second.Post("/kavlo.json", R"({"Outputs": [{"ID": 1, "Action": 0}, {"ID": 2, "Action": 1}]})",
                  "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);

  const std::vector<std::string> serials = {"KS-0000001", "KS-0000002", "KS-0000003"};
  const std::vector<std::vector<int>> expected = {{1, 0}, {0, 1}, {1, 0}};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const json status = status_of(urls[i]);
    EXPECT_EQ(status.at("Agent").at("SerialNumber"), serials[i]) << urls[i];
    EXPECT_EQ(states(status), expected[i]) << urls[i];
  }

  // Each journal line names its device; the log lines too.
  const std::vector<json> journal = sim.journal();
  ASSERT_EQ(journal.size(), 4U);
  const std::vector<int> devices = {2, 1, 2, 3};
  std::ifstream journal_file(sim.journal_path());
  for (std::size_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i].at("device"), devices[i]) << journal[i];
    std::string line;
    std::getline(journal_file, line);
    EXPECT_TRUE(line.starts_with("{\"device\":" + std::to_string(devices[i]) + ",")) << line;
  }
  EXPECT_EQ(journal[0].at("method"), "POST");
  EXPECT_NE(sim.stderr_text().find("kavlo-sim: POST /kavlo.json user=admin status=200 device=2\n"),
            std::string::npos)
      << sim.stderr_text();
}

TEST(SimDevices, OneDeviceKeepsItsJournalAndLogLines) {
  SimulatorProcess sim;
  ASSERT_EQ(sim.urls(), std::vector<std::string>{sim.url()});
  (void)status_of(sim.url());
  const std::vector<json> journal = sim.journal();
  ASSERT_EQ(journal.size(), 1U);
  EXPECT_FALSE(journal[0].contains("device")) << journal[0];
  EXPECT_EQ(sim.stderr_text(), "kavlo-sim: GET /kavlo.json user=admin status=200\n");
}

TEST(SimDevices, FaultDevicesLimitsTheFaultToThose) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> statuses;  // of a GET to each device, in order
  };
  const Case cases[] = {
      {{"--devices", "5", "--fault", "status:503", "--fault-devices", "2,4-5"},
       {200, 503, 200, 503, 503}},
      {{"--devices", "3", "--fault", "status:503"}, {503, 503, 503}},
      {{"--devices", "3", "--fault", "empty", "--fault-devices=3", "--fault-method", "POST"},
       {200, 200, 200}},
  };
  for (const Case& c : cases) {
    SimulatorProcess sim(c.args);
    ASSERT_EQ(sim.urls().size(), c.statuses.size());
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      httplib::Client client = http_client(origin_of(sim.urls()[i]));
      const httplib::Result result = client.Get("/kavlo.json");
      ASSERT_TRUE(result) << sim.urls()[i];
      EXPECT_EQ(result->status, c.statuses[i])
          << testing::PrintToString(c.args) << " device " << i + 1;
    }
  }
}

// The port of a device URL.
int port_of(const std::string& url) {
  const std::string origin = origin_of(url);
  return std::stoi(origin.substr(origin.rfind(':') + 1));
}

// Waits (a bounded time) until the journal holds `count` lines; their number.
std::size_t wait_for_journal(const SimulatorProcess& sim, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t lines = sim.journal().size();
  while (lines < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = sim.journal().size();
  }
  return lines;
}

// Far more slow replies than the simulator has workers.
constexpr std::size_t many_slow_replies = 40;

TEST(SimDevices, SlowFaultsOfSomeLeaveTheOthersAnswering) {
  for (const char* fault : {"hang", "drip"}) {
    SCOPED_TRACE(fault);
    SimulatorProcess rack(
        {"--devices", "3", "--fault", fault, "--fault-devices", "1-2", "--quiet"});
    std::vector<std::unique_ptr<kavlo::test::RawClient>> slow;
    for (std::size_t i = 0; i < many_slow_replies; ++i) {
      slow.push_back(std::make_unique<kavlo::test::RawClient>(port_of(rack.urls()[i % 2])));
      slow.back()->send_get("/kavlo.json");
    }
    EXPECT_EQ(wait_for_journal(rack, many_slow_replies), many_slow_replies);
    // Within a client's own timeout, with room for a busy machine.
    httplib::Client healthy =
        http_client(origin_of(rack.urls()[2]), kavlo::test::admin, std::chrono::seconds(5));
    const httplib::Result result = healthy.Get("/kavlo.json");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
  }
}

TEST(SimDevices, UsersApplyToEveryDevice) {
  SimulatorProcess sim({"--devices", "2", "--user", "bob:pw:ro"});
  for (const std::string& url : sim.urls()) {
    httplib::Client bob =
        http_client(origin_of(url), std::pair<std::string, std::string>{"bob", "pw"});
    const httplib::Result read = bob.Get("/kavlo.json");
    ASSERT_TRUE(read) << url;
    EXPECT_EQ(read->status, 200) << url;
    const httplib::Result write =
        bob.Post("/kavlo.json", R"({"Outputs": [{"ID": 1, "Action": 0}]})", "application/json");
    ASSERT_TRUE(write) << url;
    EXPECT_EQ(write->status, 403) << url;
    httplib::Client admin = http_client(origin_of(url));
    const httplib::Result refused = admin.Get("/kavlo.json");
    ASSERT_TRUE(refused) << url;
    EXPECT_EQ(refused->status, 401) << url;
  }
}

TEST(SimDevices, AThousandStartWithTheThreadsOfOne) {
  SimulatorProcess one({"--quiet"});
  SimulatorProcess thousand({"--devices", "1000", "--quiet"});
  const std::vector<std::string>& urls = thousand.urls();
  ASSERT_EQ(urls.size(), 1000U);
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), 1000U);
  std::ostringstream lines;
  for (const std::string& url : urls) {
    lines << url << '\n';
  }
  EXPECT_EQ(thousand.stdout_text(), lines.str());

  EXPECT_EQ(status_of(urls[0]).at("Agent").at("SerialNumber"), "KS-0000001");
  EXPECT_EQ(status_of(urls[499]).at("Agent").at("SerialNumber"), "KS-0000500");
  EXPECT_EQ(status_of(urls[999]).at("Agent").at("SerialNumber"), "KS-0001000");
  // Both have answered a request, so their workers run: the same event loops and one set of
  // workers serve all the ports.
  (void)status_of(one.url());
  EXPECT_EQ(threads_of(thousand.pid()), threads_of(one.pid()));
  EXPECT_LE(threads_of(thousand.pid()), 16);
  EXPECT_EQ(thousand.stop(), 0);
}

// Free ports for ten thousand devices: once taken by the thousand, the kernel's search for a
// free one must not grow with their number. The bound is far above the start's time on a busy
// machine, and far below what a search that grows with every port taken costs.
constexpr std::chrono::seconds ten_thousand_start{10};

TEST(SimDevices, TenThousandOnFreePortsStartPromptly) {
  SimulatorProcess rack({"--devices", "10000", "--quiet"},
                        {.startup_timeout = std::chrono::milliseconds(ten_thousand_start)});
  const std::vector<std::string>& urls = rack.urls();
  ASSERT_EQ(urls.size(), 10000U);
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), 10000U);
  EXPECT_EQ(status_of(urls.back()).at("Agent").at("SerialNumber"), "KS-0010000");
  EXPECT_EQ(rack.stop(), 0);
}

// Thousands of devices spread over the server's event loops: asked at once from several
// clients, every one answers for itself, keeps its own state, and the journal holds one whole
// line per request, each device's in the order it answered them.
TEST(SimDevices, TwoThousandAskedAtOnceAllAnswer) {
  constexpr std::size_t devices = 2000;
  constexpr std::size_t clients = 8;
  SimulatorProcess rack({"--devices", std::to_string(devices), "--outputs", "2"});
  const std::vector<std::string>& urls = rack.urls();
  ASSERT_EQ(urls.size(), devices);

  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < clients; ++t) {
    threads.emplace_back([&urls, t] {
      for (std::size_t i = t; i < urls.size(); i += clients) {
        const json before = status_of(urls[i]);
        const std::string number = std::to_string(i + 1);
        EXPECT_EQ(before.at("Agent").at("SerialNumber"),
                  "KS-" + std::string(7 - number.size(), '0') + number)
            << urls[i];
        EXPECT_EQ(states(before), (std::vector<int>{1, 0})) << urls[i];
        httplib::Client client = http_client(origin_of(urls[i]));
        const httplib::Result set = client.Post(
            "/kavlo.json", R"({"Outputs": [{"ID": 1, "Action": 0}]})", "application/json");
        ASSERT_TRUE(set) << urls[i];
        EXPECT_EQ(set->status, 200) << urls[i];
        EXPECT_EQ(states(status_of(urls[i])), (std::vector<int>{0, 0})) << urls[i];
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  const std::vector<json> journal = rack.journal();
  ASSERT_EQ(journal.size(), 3 * devices);
  std::vector<std::vector<std::string>> methods(devices);
  for (const json& line : journal) {
    const std::size_t device = line.at("device").get<std::size_t>();
    ASSERT_GE(device, 1U) << line;
    ASSERT_LE(device, devices) << line;
    methods[device - 1].push_back(line.at("method").get<std::string>());
    EXPECT_EQ(line.at("status"), 200) << line;
  }
  for (std::size_t i = 0; i < devices; ++i) {
    EXPECT_EQ(methods[i], (std::vector<std::string>{"GET", "POST", "GET"})) << "device " << i + 1;
  }
  EXPECT_EQ(rack.stop(), 0);
}

// --stop-after counts from the program's start, the devices' setting up included.
TEST(SimDevices, StopAfterBoundsTheStart) {
  const kavlo::test::ProcessResult run = kavlo::test::run_process(
      {KAVLO_SIM_PATH, "--devices", "10000", "--port", "0", "--stop-after", "0.2", "--quiet"}, {},
      ten_thousand_start);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Either it got ready and announced every device, or the stop came first and said so.
  if (run.out.empty()) {
    EXPECT_EQ(run.err, "kavlo-sim: stopped by --stop-after before the devices were ready\n");
  } else {
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 10000) << run.err;
  }
}

TEST(SimDevices, SaysSoWhenItMayNotOpenEnoughFiles) {
  // The hard limit as well, so that kavlo-sim can't raise it.
  const kavlo::test::ProcessResult run = kavlo::test::run_process(
      {"/bin/sh", "-c", "ulimit -n 100 && exec \"$0\" \"$@\"", KAVLO_SIM_PATH, "--devices", "200",
       "--port", "0", "--stop-after", "5"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "kavlo-sim: cannot serve 200 devices: the process may open 100 files, and they need "
            "280 (see ulimit -n)\n");
}

}  // namespace
