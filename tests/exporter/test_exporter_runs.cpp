// kavlo-exporter as a process on 127.0.0.1, probing kavlo-sim processes: its replies, its
// failures, its refusals and its bounds.

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exporter/exporter_process.hpp"
#include "support/case_names.hpp"
#include "support/raw_server.hpp"
#include "support/simulator_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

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

Reply post(const std::string& origin, const std::string& path) {
  httplib::Client client(origin);
  client.set_read_timeout(30s);
  const httplib::Result result = client.Post(path);
  if (!result) {
    throw ProcessError("no reply from the exporter for POST " + path);
  }
  return {result->status, result->body, result->get_header_value("Content-Type")};
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The value of the sample that starts with `series` (its name, and its labels as written) in a
// text of the exposition format; empty when there is none.
std::string sample_value(const std::string& text, const std::string& series) {
  const std::string line_start = "\n" + series + " ";
  const std::string lines = "\n" + text;
  const std::size_t at = lines.find(line_start);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t value = at + line_start.size();
  return lines.substr(value, lines.find('\n', value) - value);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

const std::string reload_ok = "kavlo_exporter_config_last_reload_successful";
const std::string reload_time = "kavlo_exporter_config_last_reload_success_timestamp_seconds";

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

// A connection of this test's own to the exporter, for requests that no client library sends.
UniqueFd connect_to(const std::string& address) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    throw ProcessError("cannot connect to the exporter at " + address);
  }
  return fd;
}

// Sends as much of `data` as the exporter takes; false once it takes no more.
bool send_text(const UniqueFd& fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the exporter sends until it closes the connection, or until `limit` has passed.
std::string receive_all(const UniqueFd& fd, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd ready{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return text;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string status_line(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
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
           "kavlo_device_uptime_seconds{device=\"one\"} ",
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
  EXPECT_FALSE(contains(one.body, "kavlo_load_info"));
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

// A dual-fed load (output 2 of one, outputs 4 and 2 of two, and an output 9 that two lacks), a
// load on one, and a load that can't be read. Probing the load reads each of its devices once and
// exports only its outputs; every probe names the loads of the outputs it exports.
TEST(ExporterRuns, ProbesALoadsOutputsAndNamesTheLoadsOfEveryProbedOutput) {
  SimulatorProcess sim({"--devices", "3", "--outputs", "4", "--user",
                        std::string("admin:") + password + ":rw", "--quiet"});
  const TempDir dir;
  const std::string ini =
      dir.write("k.ini", "[DEFAULT]\nuser = admin\npassword = " + std::string(password) +
                             "\n[one]\nurl = " + sim.urls()[0] + "\n[two]\nurl = " + sim.urls()[1] +
                             "\n[three]\nurl = " + sim.urls()[2] +
                             "\n[rack]\ndevices = one two three\n"
                             "[web07]\noutputs = one:2 two:4,2,9\n[spare]\noutputs = one:3\n"
                             "[broken]\noutputs = one\n");
  ExporterProcess exporter({"--config", ini});

  const Reply web07 = get(exporter.origin(), "/probe?target=web07");
  EXPECT_EQ(web07.status, 200);
  const std::string two_4 = "kavlo_output_state{device=\"two\",output=\"4\",name=\"Output 4\"} 0\n";
  const std::string two_2 = "kavlo_output_state{device=\"two\",output=\"2\",name=\"Output 2\"} 0\n";
  for (const std::string& line : {
           std::string("kavlo_up{device=\"one\"} 1\nkavlo_up{device=\"two\"} 1\n"),
           std::string("kavlo_device_info{device=\"two\",model=\"KPS-"),
           std::string("kavlo_device_load_watts{device=\"one\"} "),
           std::string("kavlo_output_state{device=\"one\",output=\"2\",name=\"Output 2\"} 0\n") +
               two_4 + two_2,
           std::string("kavlo_output_load_watts{device=\"two\",output=\"4\""),
           std::string("# TYPE kavlo_load_info gauge\n"
                       "kavlo_load_info{load=\"web07\",device=\"one\",output=\"2\"} 1\n"
                       "kavlo_load_info{load=\"web07\",device=\"two\",output=\"4\"} 1\n"
                       "kavlo_load_info{load=\"web07\",device=\"two\",output=\"2\"} 1\n"
                       "kavlo_load_info{load=\"web07\",device=\"two\",output=\"9\"} 1\n"
                       "# HELP kavlo_probe_duration_seconds "),
       }) {
    EXPECT_TRUE(contains(web07.body, line)) << line << " in\n" << web07.body;
  }
  for (const char* absent : {"output=\"1\"", "output=\"3\"", "device=\"three\"", "load=\"spare\"",
                             "kavlo_output_state{device=\"two\",output=\"9\""}) {
    EXPECT_FALSE(contains(web07.body, absent)) << absent << " in\n" << web07.body;
  }
  EXPECT_EQ(promtool_problems(web07.body), "");
  // One status read per device of the load; three is not one of them.
  std::vector<std::string> reads;
  for (const auto& line : sim.journal()) {
    reads.push_back(line["method"].get<std::string>() + " " + line["device"].dump());
  }
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<std::string>{"GET 1", "GET 2"}));

  // A device probed as a whole exports all its outputs and names the loads of each.
  const Reply one = get(exporter.origin(), "/probe?target=one");
  EXPECT_TRUE(contains(one.body, "kavlo_output_state{device=\"one\",output=\"1\""));
  EXPECT_TRUE(contains(one.body,
                       "kavlo_load_info{load=\"spare\",device=\"one\",output=\"3\"} 1\n"
                       "kavlo_load_info{load=\"web07\",device=\"one\",output=\"2\"} 1\n"))
      << one.body;
  EXPECT_FALSE(contains(one.body, "device=\"two\""));
  const Reply rack = get(exporter.origin(), "/probe?target=rack");
  EXPECT_TRUE(
      contains(rack.body, "kavlo_load_info{load=\"web07\",device=\"two\",output=\"4\"} 1\n"))
      << rack.body;
  EXPECT_FALSE(contains(rack.body, "kavlo_load_info{load=\"web07\",device=\"three\""));
  EXPECT_EQ(promtool_problems(rack.body), "");
  // A device that no load names gets no such family at all.
  const Reply three = get(exporter.origin(), "/probe?target=three");
  EXPECT_TRUE(contains(three.body, "kavlo_up{device=\"three\"} 1\n"));
  EXPECT_FALSE(contains(three.body, "kavlo_load_info")) << three.body;

  // A load that can't be read is refused as a target and said at the start, once.
  EXPECT_EQ(get(exporter.origin(), "/probe?target=broken").status, 500);
  EXPECT_EQ(exporter.stop(), 0);
  const std::string log = exporter.stderr_text();
  EXPECT_TRUE(contains(log, "kavlo-exporter: load broken is left out of kavlo_load_info: ")) << log;
  EXPECT_TRUE(contains(log, "kavlo-exporter: probe two: the device has no output 9 (load web07)\n"))
      << log;
  EXPECT_FALSE(contains(log, password));
}

// An HTTPS device keeps its TLS session from one probe to the next: the first probe makes the
// one full handshake, every later one resumes, and probes of it at once each still read it.
TEST(ExporterRuns, ResumesAnHttpsDevicesSessionFromOneProbeToTheNext) {
  const TestCertificates certs;
  std::atomic<int> resumed{0};
  const std::string document =
      R"({"Agent": {"DeviceName": "tls", "SerialNumber": "SN-1", "NumOutputs": 1},)"
      R"( "Outputs": [{"ID": 1, "Name": "a", "State": 1, "Action": 1}]})";
  const RawServer device(
      [&](RawConnection& c) {
        c.read_request();
        resumed += c.resumed_tls_session() ? 1 : 0;
        c.send(http_reply(200, "OK", document));
      },
      certs.server());
  const TempDir dir;
  const std::string ini =
      dir.write("k.ini", "[DEFAULT]\nuser = admin\npassword = " + std::string(password) +
                             "\ncert = " + certs.ca_file().string() +
                             "\n[pdu]\nurl = " + device.url() + "\n");
  ExporterProcess exporter({"--config", ini, "--max-probes", "8"});
  const auto probe = [&] {
    const Reply reply = get(exporter.origin(), "/probe?target=pdu");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(contains(reply.body, "kavlo_up{device=\"pdu\"} 1\n")) << reply.body;
  };
  for (int i = 0; i < 3; ++i) {
    probe();
  }
  EXPECT_EQ(device.connections(), 3);
  EXPECT_EQ(resumed.load(), 2);

  std::vector<std::future<void>> at_once;
  for (int i = 0; i < 4; ++i) {
    at_once.push_back(std::async(std::launch::async, probe));
  }
  for (std::future<void>& done : at_once) {
    done.get();
  }
  EXPECT_EQ(device.connections(), 7);
  const int before = resumed.load();
  EXPECT_GE(before, 3) << "the session kept before was not resumed";
  probe();
  EXPECT_EQ(resumed.load(), before + 1);
  EXPECT_EQ(exporter.stop(), 0);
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

  // The failure counts once, under its kind; every other kind a probe can end in is there as 0.
  const Reply metrics = get(exporter.origin(), "/metrics");
  std::string counts;
  for (const char* kind :
       {"auth", "document", "permission", "reply", "settings", "timeout", "tls", "transport"}) {
    counts += "kavlo_exporter_device_failures_total{kind=\"" + std::string(kind) + "\"} " +
              (std::string(kind) == c.kind ? "1" : "0") + "\n";
  }
  EXPECT_TRUE(contains(metrics.body, counts)) << metrics.body;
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
                                                     Failure::wrong_certificate, "tls"}),
                         NameBy<&FailureCase::name>{});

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
    EXPECT_EQ(reply.body,
              "Target " + target + " is not a device, group or load of the configuration\n");
  }
  // A target's control characters reach neither the log nor the reply raw: no forged log line,
  // no escape sequence for the terminal that shows them.
  const Reply forged =
      get(exporter.origin(), "/probe?target=x%0D%0Akavlo-exporter:%20forged%1B[31m%07");
  const std::string shown =
      "Target x\\r\\nkavlo-exporter: forged\\x1b[31m\\x07 is not a device, group or "
      "load of the configuration\n";
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, shown);
  const std::string log = exporter.stderr_text();
  EXPECT_TRUE(contains(log, "\nkavlo-exporter: " + shown)) << log;
  EXPECT_FALSE(contains(log, "\nkavlo-exporter: forged")) << log;
  EXPECT_FALSE(contains(log, "\x1b")) << log;
  EXPECT_EQ(get(exporter.origin(), "/probe").status, 400);
  EXPECT_TRUE(sim.journal().empty()) << "a refused target was probed";
  EXPECT_TRUE(contains(get(exporter.origin(), "/metrics").body,
                       "kavlo_exporter_probes_refused_total{reason=\"target\"} 4\n"));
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
  // The scheme in any case, as the tool takes it.
  const std::string shouted = "HTTP" + sim.urls()[0].substr(4);
  const Reply upper = get(exporter.origin(), "/probe?target=" + shouted);
  EXPECT_EQ(upper.status, 200) << upper.body;
  EXPECT_TRUE(contains(upper.body, "kavlo_up{device=\"" + shouted + "\"} 1\n")) << upper.body;
  const auto journal = sim.journal();
  ASSERT_EQ(journal.size(), 3U);
  EXPECT_EQ(journal[0]["user"], "admin");
  EXPECT_NE(journal[1]["user"], "admin");
  EXPECT_EQ(journal[1]["status"], 401);
  EXPECT_EQ(journal[2]["user"], "admin");
}

// A URL target's host section may name its password by a command, run at each probe so that a
// changed password is taken up, or by a file; DEFAULT's command is never run for it.
TEST(ExporterRuns, AllowedUrlTargetsTakeTheirHostsPasswordCommandAtEachProbe) {
  SimulatorProcess sim(
      {"--devices", "2", "--quiet", "--user", std::string("admin:") + password + ":rw"});
  const TempDir dir;
  const std::string script =
      dir.write("pw.sh", "#!/bin/sh\necho run >> \"$0.runs\"\nprintf '%s\\n' \"$1\"\n");
  ::chmod(script.c_str(), 0755);
  dir.write("pw.txt", std::string(password) + "\n");
  const std::string ini = dir.write(
      "k.ini", "[DEFAULT]\nuser = admin\npassword_command = " + script + " " + wrong_password +
                   "\n[" + host_of(sim.urls()[0]) +
                   "]\nuser = admin\npassword_command = " + script + " " + password + "\n[" +
                   host_of(sim.urls()[1]) + "]\nuser = admin\npassword_file = pw.txt\n");
  ExporterProcess exporter({"--config", ini, "--allow-url-targets"});
  for (int probe = 0; probe < 2; ++probe) {
    for (const std::string& url : sim.urls()) {
      const Reply reply = get(exporter.origin(), "/probe?target=" + url);
      EXPECT_TRUE(contains(reply.body, "kavlo_up{device=\"" + url + "\"} 1\n")) << reply.body;
    }
  }
  EXPECT_EQ(read_file(script + ".runs"), "run\nrun\n");
  EXPECT_FALSE(contains(exporter.stderr_text(), password));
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

struct HeadCase {
  const char* name;
  std::string head;  // what the client sends, without the empty line that ends a head
  std::string status_line;
};

void PrintTo(const HeadCase& c, std::ostream* os) {
  *os << c.name;
}

std::string with_header_lines(std::size_t count, const std::string& line = "X-Filler: 1\r\n") {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines += line;
  }
  return lines;
}

class ExporterHeads : public testing::TestWithParam<HeadCase> {};

// A request's head is bounded in size and in its number of lines: past either, the exporter
// answers 431 and closes, reading no further. An absolute-form target is served like its path.
TEST_P(ExporterHeads, AreBoundedAndReadInEveryForm) {
  const TempDir dir;
  const std::string ini = dir.write("k.ini", "[one]\nurl = http://127.0.0.1:1\n");
  ExporterProcess exporter({"--config", ini});
  std::string head = GetParam().head;
  const std::string origin_marker = "ORIGIN";
  if (const std::size_t at = head.find(origin_marker); at != std::string::npos) {
    head.replace(at, origin_marker.size(), exporter.origin());
  }
  const UniqueFd fd = connect_to(exporter.address());
  // A head too large may be refused before it is all sent.
  (void)send_text(fd, head + "Connection: close\r\n\r\n");
  const std::string reply = receive_all(fd, 20s);
  EXPECT_EQ(status_line(reply), GetParam().status_line) << reply.substr(0, 300);
  EXPECT_EQ(get(exporter.origin(), "/metrics").status, 200) << "the exporter did not go on";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExporterHeads,
    testing::Values(
        HeadCase{"most_lines", "GET /metrics HTTP/1.1\r\n" + with_header_lines(99),
                 "HTTP/1.1 200 OK"},
        HeadCase{"too_many_lines", "GET /metrics HTTP/1.1\r\n" + with_header_lines(100),
                 "HTTP/1.1 431 Request Header Fields Too Large"},
        HeadCase{"largest_line",
                 "GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(8000, 'x') + "\r\n",
                 "HTTP/1.1 200 OK"},
        // httplib's own bound on one line, its CRLF included, is 8 KiB: past it, 431 as well.
        HeadCase{"line_of_8_KiB",
                 "GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(8180, 'x') + "\r\n",
                 "HTTP/1.1 200 OK"},
        HeadCase{"line_over_8_KiB",
                 "GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(8181, 'x') + "\r\n",
                 "HTTP/1.1 431 Request Header Fields Too Large"},
        HeadCase{"too_large",
                 "GET /metrics HTTP/1.1\r\n" +
                     with_header_lines(8, "X-Filler: " + std::string(8180, 'x') + "\r\n"),
                 "HTTP/1.1 431 Request Header Fields Too Large"},
        // Past the head's bound many times over, as lines too short for any per-line limit.
        HeadCase{"megabytes_of_lines",
                 "GET /metrics HTTP/1.1\r\n" + with_header_lines(4 * 1024 * 1024 / 4, "a:\r\n"),
                 "HTTP/1.1 431 Request Header Fields Too Large"},
        HeadCase{"absolute_form", "GET ORIGIN/metrics HTTP/1.1\r\n", "HTTP/1.1 200 OK"},
        HeadCase{"absolute_form_in_capitals", "GET HTTP://127.0.0.1:1 HTTP/1.1\r\n",
                 "HTTP/1.1 200 OK"}),
    NameBy<&HeadCase::name>{});

// Clients that send their heads slowly hold no worker: a scrape is answered while more of them
// than there are workers go on sending a line now and then, and each of them is answered 408
// once its head's time is up, however often it sent a line.
TEST(ExporterRuns, SlowClientsDoNotStopAScrape) {
  const TempDir dir;
  const std::string ini = dir.write("k.ini", "[one]\nurl = http://127.0.0.1:1\n");
  // Two probe places: six workers in all.
  ExporterProcess exporter({"--config", ini, "--max-probes", "2"});
  constexpr std::size_t slow_count = 30;
  std::vector<UniqueFd> slow;
  for (std::size_t i = 0; i < slow_count; ++i) {
    slow.push_back(connect_to(exporter.address()));
    ASSERT_TRUE(send_text(slow.back(), "GET /metrics HTTP/1.1\r\n"));
  }
  std::atomic<bool> scraped = false;
  std::thread dripping([&] {
    // A line each 500 ms, until the scrape has been answered; at most 30 s.
    for (int round = 0; round < 60 && !scraped.load(); ++round) {
      for (const UniqueFd& fd : slow) {
        (void)send_text(fd, "X-Slow: 1\r\n");
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  std::optional<Reply> scrape;
  try {
    scrape = get(exporter.origin(), "/metrics");
  } catch (const ProcessError&) {
  }
  // Answered while every slow client still waits for its reply.
  std::size_t cut_off = 0;
  for (const UniqueFd& fd : slow) {
    pollfd ready{fd.get(), POLLIN, 0};
    cut_off += ::poll(&ready, 1, 0) > 0 ? 1U : 0U;
  }
  scraped = true;
  dripping.join();
  ASSERT_TRUE(scrape) << "no answer to the scrape";
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(cut_off, 0U) << "the scrape was answered only once slow clients were cut off";
  // Each slow client is cut off by its head's bound (5 s from its start) however often it sent
  // a line.
  std::size_t timed_out = 0;
  for (const UniqueFd& fd : slow) {
    const std::string reply = receive_all(fd, 30s);
    timed_out += status_line(reply) == "HTTP/1.1 408 Request Timeout" ? 1U : 0U;
  }
  EXPECT_EQ(timed_out, slow_count);
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ExporterRuns, ServesItsOwnMetricsAndAnIndexAndStopsCleanly) {
  const TempDir dir;
  const std::string ini = dir.write("k.ini", "[one]\nurl = http://127.0.0.1:1\n");
  const double started_after = unix_now();
  ExporterProcess exporter({}, {{"KAVLO_CONFIG", ini}});
  const double started_before = unix_now();
  const Reply metrics = get(exporter.origin(), "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(contains(metrics.body, "kavlo_exporter_probes_total 0\n"));
  EXPECT_EQ(promtool_problems(metrics.body), "");

  // The build, and the process as the official client libraries show theirs.
  const std::string build =
      "kavlo_exporter_build_info{version=\"" KAVLO_EXPECTED_VERSION "\",revision=\"";
  const std::size_t revision = metrics.body.find(build);
  ASSERT_NE(revision, std::string::npos) << metrics.body;
  const std::string labels = metrics.body.substr(
      revision + build.size(), metrics.body.find('\n', revision) - revision - build.size());
  const std::string commit = labels.substr(0, labels.find('"'));
  EXPECT_TRUE(
      commit == "unknown" ||
      (commit.size() == 40 && commit.find_first_not_of("0123456789abcdef") == std::string::npos))
      << labels;
  const std::size_t compiler = labels.find("\",compiler=\"");
  ASSERT_NE(compiler, std::string::npos) << labels;
  EXPECT_GT(labels.size(), compiler + std::string("\",compiler=\"\"} 1").size()) << labels;
  EXPECT_TRUE(labels.ends_with("\"} 1")) << labels;
  for (const char* family : {
           "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
           "# TYPE process_cpu_seconds_total counter\n",
           "# HELP process_open_fds Number of open file descriptors.\n"
           "# TYPE process_open_fds gauge\n",
           "# HELP process_max_fds Maximum number of open file descriptors.\n"
           "# TYPE process_max_fds gauge\n",
           "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
           "# TYPE process_virtual_memory_bytes gauge\n",
           "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
           "# TYPE process_resident_memory_bytes gauge\n",
           "# HELP process_start_time_seconds Start time of the process since unix epoch in "
           "seconds.\n# TYPE process_start_time_seconds gauge\n",
       }) {
    EXPECT_TRUE(contains(metrics.body, family)) << family;
  }
  const auto figure = [&](const std::string& name) {
    const std::string text = sample_value(metrics.body, name);
    return text.empty() ? -1.0 : std::stod(text);
  };
  // The start's time has the kernel's clock ticks and the boot time's whole seconds.
  EXPECT_GE(figure("process_start_time_seconds"), std::floor(started_after) - 1);
  EXPECT_LE(figure("process_start_time_seconds"), started_before + 1);
  rlimit open_files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &open_files), 0);
  // The exporter inherits the test's limit; an unlimited one is left out.
  EXPECT_EQ(figure("process_max_fds"),
            open_files.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(open_files.rlim_cur));
  // Standard streams, the listener, its stop and wake events, a connection at least.
  EXPECT_GE(figure("process_open_fds"), 5);
  EXPECT_LT(figure("process_open_fds"), 1000);
  EXPECT_GT(figure("process_resident_memory_bytes"), 0);
  EXPECT_GE(figure("process_virtual_memory_bytes"), figure("process_resident_memory_bytes"));
  EXPECT_GE(figure("process_cpu_seconds_total"), 0);
  // The start counts as a successful load.
  EXPECT_EQ(sample_value(metrics.body, reload_ok), "1");
  EXPECT_GE(figure(reload_time), started_after - 1);
  EXPECT_LE(figure(reload_time), started_before + 1);

  const Reply index = get(exporter.origin(), "/");
  EXPECT_TRUE(contains(index.body, "<a href=\"/metrics\">")) << index.body;
  EXPECT_EQ(exporter.stop(), 0);
}

enum class Trigger { hangup, post };

struct ReloadCase {
  const char* name;
  Trigger trigger;
};

void PrintTo(const ReloadCase& c, std::ostream* os) {
  *os << c.name;
}

class ExporterReloads : public testing::TestWithParam<ReloadCase> {};

// A device added to the file is refused as not configured until a reload, then probed; the
// devices before it go on being probed, and SIGHUP does not end the exporter.
TEST_P(ExporterReloads, AddADeviceThatWasRefusedBefore) {
  SimulatorProcess sim(
      {"--devices", "2", "--user", std::string("admin:") + password + ":rw", "--quiet"});
  const TempDir dir;
  const std::string one = "[DEFAULT]\nuser = admin\npassword = " + std::string(password) +
                          "\n[one]\nurl = " + sim.urls()[0] + "\n";
  const std::string ini = dir.write("k.ini", one);
  ExporterProcess exporter({"--config", ini});
  EXPECT_EQ(get(exporter.origin(), "/probe?target=two").status, 403);
  const std::string loaded = sample_value(get(exporter.origin(), "/metrics").body, reload_time);
  ASSERT_NE(loaded, "");

  dir.write("k.ini", one + "[two]\nurl = " + sim.urls()[1] + "\n");
  const std::string done = "kavlo-exporter: configuration reloaded from " + ini + "\n";
  if (GetParam().trigger == Trigger::post) {
    const Reply reply = post(exporter.origin(), "/-/reload");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(contains(exporter.stderr_text(), done)) << exporter.stderr_text();
  } else {
    exporter.signal(SIGHUP);
    // The reload runs beside the server: its log line says when it is done.
    const Clock::time_point start = Clock::now();
    while (!contains(exporter.stderr_text(), done)) {
      ASSERT_LT(Clock::now() - start, 20s) << "no reload: " << exporter.stderr_text();
      std::this_thread::sleep_for(20ms);
    }
  }

  const Reply two = get(exporter.origin(), "/probe?target=two");
  EXPECT_EQ(two.status, 200) << two.body;
  EXPECT_TRUE(contains(two.body, "kavlo_up{device=\"two\"} 1\n")) << two.body;
  EXPECT_TRUE(
      contains(get(exporter.origin(), "/probe?target=one").body, "kavlo_up{device=\"one\"} 1\n"));
  const Reply metrics = get(exporter.origin(), "/metrics");
  EXPECT_EQ(sample_value(metrics.body, reload_ok), "1");
  EXPECT_GT(std::stod(sample_value(metrics.body, reload_time)), std::stod(loaded));
  EXPECT_EQ(promtool_problems(metrics.body), "");
  EXPECT_EQ(exporter.stop(), 0);
  EXPECT_EQ(occurrences(exporter.stderr_text(), "configuration reloaded"), 1U);
  EXPECT_FALSE(contains(exporter.stderr_text(), password));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExporterReloads,
                         testing::Values(ReloadCase{"sighup", Trigger::hangup},
                                         ReloadCase{"post", Trigger::post}),
                         NameBy<&ReloadCase::name>{});

// A file that can't be loaded leaves the configuration as it was: the targets before it are
// probed, the gauge says 0 and the time of the last success stays; the reply and the log say
// where the file broke, without a value of it. A good file again puts the gauge back to 1.
TEST(ExporterRuns, AFailedReloadKeepsTheConfigurationBeforeIt) {
  SimulatorProcess sim({"--quiet", "--user", std::string("admin:") + password + ":rw"});
  const TempDir dir;
  const std::string good = "[DEFAULT]\nuser = admin\npassword = " + std::string(password) +
                           "\n[one]\nurl = " + sim.url() + "\n";
  const std::string ini = dir.write("k.ini", good);
  ExporterProcess exporter({"--config", ini});
  const std::string loaded = sample_value(get(exporter.origin(), "/metrics").body, reload_time);

  const struct {
    const char* name;
    std::optional<std::string> text;  // none: no file at all
    std::string cause;
  } cases[] = {
      {"format", good + "[two]\npassword " + password + "\n",
       "Failed reading config (ParsingError): " + ini +
           ": line 7: neither a section, a key nor a comment"},
      {"encoding", good + "[two]\nurl = \xff\n",
       ini + ": not valid UTF-8: byte 0xff at offset " + std::to_string(good.size() + 12)},
      {"missing", std::nullopt,
       "Failed reading config (FileNotFoundError): " + ini + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text) {
      dir.write("k.ini", *c.text);
    } else {
      std::filesystem::remove(ini);
    }
    const Reply reply = post(exporter.origin(), "/-/reload");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, c.cause + "\n");
    EXPECT_TRUE(contains(
        exporter.stderr_text(),
        "kavlo-exporter: reload failed, the configuration before it stays: " + c.cause + "\n"))
        << exporter.stderr_text();
    const Reply probe = get(exporter.origin(), "/probe?target=one");
    EXPECT_TRUE(contains(probe.body, "kavlo_up{device=\"one\"} 1\n")) << probe.body;
    const Reply metrics = get(exporter.origin(), "/metrics");
    EXPECT_EQ(sample_value(metrics.body, reload_ok), "0");
    EXPECT_EQ(sample_value(metrics.body, reload_time), loaded);
  }

  dir.write("k.ini", good);
  EXPECT_EQ(post(exporter.origin(), "/-/reload").status, 200);
  const Reply metrics = get(exporter.origin(), "/metrics");
  EXPECT_EQ(sample_value(metrics.body, reload_ok), "1");
  EXPECT_GT(std::stod(sample_value(metrics.body, reload_time)), std::stod(loaded));
  EXPECT_EQ(exporter.stop(), 0);
  const std::string log = exporter.stderr_text();
  EXPECT_EQ(occurrences(log, "reload failed"), std::size(cases)) << log;
  EXPECT_FALSE(contains(log, password)) << log;
}

struct MethodCase {
  const char* name;
  std::string request;  // the head after the target, with the empty line that ends it
  std::string status_line;
};

void PrintTo(const MethodCase& c, std::ostream* os) {
  *os << c.name;
}

class ExporterReloadMethods : public testing::TestWithParam<MethodCase> {};

// Only POST reloads: any other method gets 405 with Allow, and leaves the file unread. A POST
// without a body, as `curl -X POST` sends it, is no request cut short (which would end in 400
// once the request's time is up).
TEST_P(ExporterReloadMethods, AreAnsweredAsPrometheusDoes) {
  const TempDir dir;
  const std::string ini = dir.write("k.ini", "[one]\nurl = http://127.0.0.1:1\n");
  ExporterProcess exporter({"--config", ini});
  const MethodCase& c = GetParam();
  const UniqueFd fd = connect_to(exporter.address());
  ASSERT_TRUE(send_text(fd, c.request));
  const std::string reply = receive_all(fd, 20s);
  EXPECT_EQ(status_line(reply), c.status_line) << reply;
  const bool reloads = c.status_line == "HTTP/1.1 200 OK";
  EXPECT_EQ(contains(reply, "\r\nAllow: POST\r\n"), !reloads) << reply;
  EXPECT_EQ(contains(exporter.stderr_text(), "configuration reloaded"), reloads);
}

const std::string closing = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ExporterReloadMethods,
    testing::Values(
        MethodCase{"get", "GET /-/reload" + closing + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
        MethodCase{"head", "HEAD /-/reload" + closing + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
        MethodCase{"put", "PUT /-/reload" + closing + "Content-Length: 2\r\n\r\nxx",
                   "HTTP/1.1 405 Method Not Allowed"},
        MethodCase{"delete", "DELETE /-/reload" + closing + "\r\n",
                   "HTTP/1.1 405 Method Not Allowed"},
        MethodCase{"post_without_length", "POST /-/reload" + closing + "\r\n", "HTTP/1.1 200 OK"},
        MethodCase{"post_with_empty_body",
                   "POST /-/reload?x=1" + closing + "Content-Length: 0\r\n\r\n",
                   "HTTP/1.1 200 OK"}),
    NameBy<&MethodCase::name>{});

// A FIFO or a device named as the address file is written through, never replaced by a regular
// file (as root, that replaced /dev/full); a link to a regular file stays a link.
TEST(ExporterRuns, WritesItsAddressFileThroughFifosDevicesAndLinks) {
  const TempDir dir;
  const std::string ini = dir.write("k.ini", "[one]\nurl = http://127.0.0.1:1\n");
  const auto run_with = [&](const std::string& file) {
    return run_process({KAVLO_EXPORTER_PATH, "--config", ini, "--listen", "127.0.0.1:0",
                        "--address-file", file, "--stop-after", "0.1"});
  };
  const auto mode_of = [](const std::filesystem::path& file) {
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
  };
  // "kavlo-exporter: listening on http://ADDR\n" names what the file must hold.
  const auto address_in = [](const ProcessResult& run) {
    const std::string prefix = "kavlo-exporter: listening on http://";
    const std::size_t start = run.err.find(prefix);
    return start == std::string::npos
               ? std::string("(none)")
               : run.err.substr(start + prefix.size(),
                                run.err.find('\n', start) + 1 - start - prefix.size());
  };

  const std::filesystem::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open first, without waiting, so that the exporter's open finds a reader; what it wrote
  // stays in the pipe after it has ended.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const ProcessResult through_fifo = run_with(fifo.string());
  char buffer[256] = {};
  const ssize_t got = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(through_fifo.exit_code, 0) << through_fifo.err;
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
            address_in(through_fifo));
  // Nothing below may run while files are still put in place of nodes.
  ASSERT_EQ(mode_of(fifo), static_cast<mode_t>(S_IFIFO));
  // A FIFO that nothing reads holds the exporter no longer than the stop asked for.
  const ProcessResult unread = run_with(fifo.string());
  EXPECT_EQ(unread.exit_code, 0) << unread.err;
  EXPECT_EQ(unread.err, "kavlo-exporter: stopped before anything read " + fifo.string() + "\n");

  const std::string target = dir.write("address", "old\n");
  std::filesystem::create_symlink("address", dir.path() / "link");
  const ProcessResult through_link = run_with((dir.path() / "link").string());
  EXPECT_EQ(through_link.exit_code, 0) << through_link.err;
  EXPECT_EQ(mode_of(dir.path() / "link"), static_cast<mode_t>(S_IFLNK));
  std::ifstream written(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), address_in(through_link));
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4)
      << "a file was left";

  const ProcessResult into_null = run_with("/dev/null");
  EXPECT_EQ(into_null.exit_code, 0) << into_null.err;
  EXPECT_EQ(mode_of("/dev/null"), static_cast<mode_t>(S_IFCHR));
  const ProcessResult into_full = run_with("/dev/full");
  EXPECT_EQ(into_full.exit_code, 1);
  EXPECT_EQ(into_full.err, "kavlo-exporter: cannot write /dev/full: No space left on device\n");
  EXPECT_EQ(mode_of("/dev/full"), static_cast<mode_t>(S_IFCHR));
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
