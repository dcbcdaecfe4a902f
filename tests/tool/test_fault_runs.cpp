// The kavlo executable against devices that misbehave: kavlo-sim's faults (a hung device, a slow
// drip, a dropped connection, a huge reply, 5xx and HTML replies), TLS peers with a wrong
// certificate, and replies nested far deeper than any device nests. Every run must end within
// its time limit with status 1 and one line on the error stream, in bounded memory, and must
// never send a control document twice. Devices whose texts hold terminal control sequences
// must not reach the terminal through the error line, nor through a standard output that is a
// terminal. A host name whose lookup hangs must not hold a run past its deadline.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/hostile_text.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"
#include "support/simulator_process.hpp"
#include "support/slow_lookup.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "support/tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using kavlo::test::ProcessResult;
using kavlo::test::SimulatorProcess;
using Methods = std::vector<std::string>;

// Each exchange may take one second; a run makes at most two. A run still going at the process
// limit has hung, whatever the device does.
constexpr const char* exchange_limit = "1";
constexpr std::chrono::seconds process_limit{15};

// The tool's peak resident memory stays below what holding the simulator's huge reply (20 MiB;
// the client refuses more than 16 MiB) would take on top of its usual need: about 8 MiB, and
// about 56 MiB with AddressSanitizer's shadow memory and allocator.
#if defined(__SANITIZE_ADDRESS__)
constexpr long max_rss_kib = 72 * 1024;
#else
constexpr long max_rss_kib = 24 * 1024;
#endif

ProcessResult kavlo(const std::vector<std::string>& args,
                    std::map<std::string, std::string> env = {},
                    const kavlo::test::StdoutTarget& stdout_target = {}) {
  std::vector<std::string> argv{"--timeout", exchange_limit};
  argv.insert(argv.end(), args.begin(), args.end());
  return kavlo::test::run_tool(std::move(argv), std::move(env), process_limit, stdout_target);
}

// A failed run: status 1, nothing on the standard output, exactly `err` on the error stream,
// within its limits.
void expect_failed_run(const ProcessResult& result, const std::string& err) {
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, err);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_GT(result.max_rss_kib, 0);
  EXPECT_LT(result.max_rss_kib, max_rss_kib);
}

struct FaultRun {
  const char* name;
  std::vector<std::string> fault;    // kavlo-sim's fault options
  std::vector<std::string> command;  // the tool's command and its words
  std::string err;                   // the error line; {url} stands for the device URL
  Methods requests;                  // what the device received, in order
};

// Test names show the case's name, not its bytes.
void PrintTo(const FaultRun& run, std::ostream* out) {
  *out << run.name;
}

std::string with_url(std::string text, const std::string& url) {
  const std::string mark = "{url}";
  if (const auto at = text.find(mark); at != std::string::npos) {
    text.replace(at, mark.size(), url);
  }
  return text;
}

class FaultRuns : public testing::TestWithParam<FaultRun> {};

TEST_P(FaultRuns, EndWithOneLineAndStatusOneAndNoRepeatedControl) {
  const FaultRun& run = GetParam();
  SimulatorProcess sim(run.fault);
  std::vector<std::string> args{"-u", "admin", "-p", "admin", sim.url()};
  args.insert(args.end(), run.command.begin(), run.command.end());

  expect_failed_run(kavlo(args), with_url(run.err, sim.url()) + "\n");
  // Nothing is retried: one request per step of the command, the control document at most once.
  EXPECT_EQ(sim.methods(), run.requests);
}

const std::string timed_out = "Internal error:  Exchange with {url} timed out after 1 second";
const std::string dropped =
    "Internal error:  Exchange with {url} failed: the connection was closed without a reply";
const std::string not_json = "Response does not contain valid json";
const std::string failed = "Communication with device failed";

INSTANTIATE_TEST_SUITE_P(
    KavloSim, FaultRuns,
    testing::Values(
        FaultRun{"hang_read", {"--fault", "hang"}, {"info"}, timed_out, {"GET"}},
        FaultRun{"hang_control",
                 {"--fault", "hang", "--fault-method", "POST"},
                 {"set", "1", "on"},
                 timed_out,
                 {"GET", "POST"}},
        FaultRun{
            "drip", {"--fault", "drip", "--drip-interval", "0.2"}, {"get"}, timed_out, {"GET"}},
        FaultRun{"drop_read", {"--fault", "drop"}, {"get", "1"}, dropped, {"GET"}},
        FaultRun{"drop_control",
                 {"--fault", "drop", "--fault-method", "POST"},
                 {"set", "all", "off"},
                 dropped,
                 {"GET", "POST"}},
        FaultRun{"huge",
                 {"--fault", "huge"},
                 {"info"},
                 "Internal error:  Reply from {url} is larger than 16 MiB",
                 {"GET"}},
        FaultRun{"status_500", {"--fault", "status:500"}, {"get"}, failed, {"GET"}},
        FaultRun{"status_503_control",
                 {"--fault", "status:503", "--fault-method", "POST"},
                 {"set", "2", "toggle"},
                 failed,
                 {"GET", "POST"}},
        FaultRun{"status_502_html",
                 {"--fault", "status:502", "--fault-body", "<html><h1>Bad gateway</h1></html>"},
                 {"info"},
                 not_json,
                 {"GET"}},
        FaultRun{"html_page", {"--fault", "not-json"}, {"get"}, not_json, {"GET"}},
        FaultRun{"html_control",
                 {"--fault", "not-json", "--fault-method", "POST"},
                 {"set", "1", "short_off"},
                 not_json,
                 {"GET", "POST"}}),
    kavlo::test::NameBy<&FaultRun::name>{});

class WrongCertificates : public testing::Test {
 protected:
  void SetUp() override {
    config_ = certs_.dir() / "devices.ini";
    // The test CA is the only one trusted; the generated CA of a simulator is not.
    std::ofstream(config_) << "[DEFAULT]\ncert = " << certs_.ca_file().string() << "\n";
  }

  ProcessResult run(const SimulatorProcess& sim) const {
    return kavlo(
        {"-c", config_.string(), "-u", "admin", "-p", "admin", sim.url(), "set", "1", "on"});
  }

  kavlo::test::TestCertificates certs_;
  fs::path config_;
};

TEST_F(WrongCertificates, FailAsInvalidCertificateBeforeAnyRequest) {
  // Signed by the trusted CA, but for another host.
  SimulatorProcess other_host({"--tls", "--cert", certs_.other_host().certificate.string(), "--key",
                               certs_.other_host().key.string()});
  // Valid for this host, but signed by an authority that isn't trusted.
  SimulatorProcess unknown_authority({"--tls"});
  for (const SimulatorProcess* sim : {&other_host, &unknown_authority}) {
    SCOPED_TRACE(sim->url());
    expect_failed_run(run(*sim), "Invalid certificate\n");
    EXPECT_TRUE(sim->journal().empty());
  }

  // The trusted certificate for the right host works, so the failures above are the
  // certificates' alone.
  SimulatorProcess good({"--tls", "--cert", certs_.server().certificate.string(), "--key",
                         certs_.server().key.string()});
  const ProcessResult result = run(good);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(good.methods(), (Methods{"GET", "POST"}));
}

// Without a certificate setting the system's trusted certificates apply: those of the hashed
// directory (SSL_CERT_DIR, else the default), and a bundle file only where SSL_CERT_FILE names one.
TEST_F(WrongCertificates, SystemTrustComesFromTheHashedDirectoryOrANamedBundle) {
  SimulatorProcess sim({"--tls", "--cert", certs_.server().certificate.string(), "--key",
                        certs_.server().key.string()});
  const fs::path empty_dir = certs_.dir() / "no-certificates";
  fs::create_directory(empty_dir);
  const std::vector<std::string> args{"-u", "admin", "-p", "admin", sim.url(), "set", "1", "on"};
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    int exit_code;
    const char* err;
  };
  const Case cases[] = {
      {"hashed directory, missing bundle",
       {{"SSL_CERT_DIR", certs_.ca_dir().string()},
        {"SSL_CERT_FILE", (empty_dir / "missing.pem").string()}},
       0,
       ""},
      {"bundle named",
       {{"SSL_CERT_DIR", empty_dir.string()}, {"SSL_CERT_FILE", certs_.ca_file().string()}},
       0,
       ""},
      {"neither trusts the authority",
       {{"SSL_CERT_DIR", empty_dir.string()},
        {"SSL_CERT_FILE", (empty_dir / "missing.pem").string()}},
       1,
       "Invalid certificate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult result = kavlo(args, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(sim.methods(), (Methods{"GET", "POST", "GET", "POST"}));
}

// Replies nested 100,000 levels deep in a member that the tool would print: refused where they
// are read, without overflowing the stack, and reported as an internal error.
TEST(DeepNesting, IsRefusedInEveryMemberTheToolPrints) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string agent =
      R"("Agent": {"NumOutputs": 1, "DeviceName": "Rack", "SerialNumber": "KV-1")";
  const std::string output = R"({"ID": 1, "State": 1, "Action": 1)";
  struct Case {
    const char* member;
    std::string document;
    const char* command;
  };
  const Case cases[] = {
      {"Name", "{" + agent + R"(}, "Outputs": [)" + output + R"(, "Name": )" + deep + "}]}", "get"},
      {"Current", "{" + agent + R"(}, "Outputs": [)" + output + R"(, "Current": )" + deep + "}]}",
       "get"},
      {"Action", "{" + agent + R"(}, "Outputs": [{"ID": 1, "Action": )" + deep + "}]}", "get"},
      {"Agent member", "{" + agent + R"(, "Model": )" + deep + R"(}, "Outputs": []})", "info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    kavlo::test::HttpTestServer device([&](const kavlo::test::RecordedRequest&) {
      return kavlo::test::CannedReply{200, c.document};
    });
    expect_failed_run(kavlo({"-u", "admin", "-p", "admin", device.url(), c.command}),
                      "Internal error:  Reply nests arrays and objects deeper than 512 levels\n");
    EXPECT_EQ(device.requests().size(), 1u);
  }
}

// A name that a hostile device may send (support/hostile_text.hpp).
using kavlo::test::hostile_json;
using kavlo::test::hostile_quoted;
using kavlo::test::hostile_sent;
using kavlo::test::hostile_shown;

// A device that answers every request with `document`.
class CannedDevice {
 public:
  explicit CannedDevice(std::string document)
      : document_(std::move(document)), server_([this](const kavlo::test::RecordedRequest&) {
          return kavlo::test::CannedReply{200, document_};
        }) {}
  ProcessResult run(std::vector<std::string> words,
                    const kavlo::test::StdoutTarget& stdout_target = {}) const {
    words.insert(words.begin(), {"-u", "admin", "-p", "admin", server_.url()});
    return kavlo(words, {}, stdout_target);
  }

 private:
  std::string document_;
  kavlo::test::HttpTestServer server_;
};

TEST(HostileTexts, ErrorLinesEscapeTheDevicesControlCharacters) {
  const std::string agent = R"("Agent": {"NumOutputs": 1, "DeviceName": "R", "SerialNumber": "K")";
  const CannedDevice string_action(
      "{" + agent + R"(}, "Outputs": [{"ID": 1, "State": 1, "Action": )" + hostile_json + "}]}");
  expect_failed_run(string_action.run({"get"}),
                    "Internal error:  '" + hostile_quoted + "' is not a valid ACTION\n");

  // The member's name is printed (as sent, into a pipe) before the failure.
  const CannedDevice member_name("{" + agent + "}, " + hostile_json + R"(: 3, "Outputs": []})");
  const ProcessResult info = member_name.run({"info"});
  EXPECT_EQ(info.exit_code, 1);
  EXPECT_EQ(info.err, "Internal error:  Device information member \"" + hostile_quoted +
                          "\" is not an object\n");
  EXPECT_EQ(info.out.substr(info.out.size() - hostile_sent.size() - 1), hostile_sent + "\n");

  // Into a full disk, the command's own failure is the one reported.
  const ProcessResult full =
      member_name.run({"info"}, kavlo::test::StdoutTarget::file("/dev/full"));
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err, info.err);
}

TEST(HostileTexts, KeptForFilesAndShownEscapedOnATerminal) {
  const CannedDevice device(R"({"Agent": {"NumOutputs": 1, "DeviceName": )" + hostile_json +
                            R"(, "SerialNumber": "KV-1"}, "Outputs": [{"ID": 1, "State": 1,
                            "Action": 1, "Name": )" +
                            hostile_json + "}]}");
  struct Case {
    const char* what;
    std::vector<std::string> words;
    kavlo::test::StdoutTarget target;
    std::string out;
  };
  const auto pipe = kavlo::test::StdoutTarget{};
  const auto terminal = kavlo::test::StdoutTarget::terminal();
  const std::string info = "Agent\n   NumOutputs          1\n   DeviceName          ";
  const Case cases[] = {
      {"get into a pipe",
       {"get", "--no-header"},
       pipe,
       "1\t1\tON\t\t\t\t\t\t" + hostile_sent + "\n"},
      {"get on a terminal",
       {"get", "--no-header"},
       terminal,
       "1\t1\tON\t\t\t\t\t\t" + hostile_shown + "\n"},
      {"info into a pipe", {"info"}, pipe, info + hostile_sent + "\n   SerialNumber        KV-1\n"},
      {"info on a terminal",
       {"info"},
       terminal,
       info + hostile_shown + "\n   SerialNumber        KV-1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult result = device.run(c.words, c.target);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.out);
  }
}

// A device that reports more outputs than any device has: refused as its identity is read, before
// `ALL` could stand for that many IDs, and reported as an internal error.
TEST(HugeOutputCount, IsRefusedBeforeAnyOutputIsListedOrSwitched) {
  const std::string document =
      R"({"Agent": {"NumOutputs": 1000000000000000, "DeviceName": "Rack", "SerialNumber": "KV-1"},)"
      R"( "Outputs": [{"ID": 1, "State": 1, "Action": 1}]})";
  const std::vector<std::string> commands[] = {{"get"}, {"get", "all"}, {"set", "all", "on"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.back());
    kavlo::test::HttpTestServer device([&](const kavlo::test::RecordedRequest&) {
      return kavlo::test::CannedReply{200, document};
    });
    std::vector<std::string> args{"-u", "admin", "-p", "admin", device.url()};
    args.insert(args.end(), command.begin(), command.end());
    expect_failed_run(
        kavlo(args),
        "Internal error:  Status document member \"Agent\"/\"NumOutputs\" is out of range\n");
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0].method, "GET");
  }
}

TEST(SlowNameLookup, EndsTheRunAtTheDeadline) {
  // The shim makes the lookup of the host take 8 seconds; each command looks it up first.
  const std::string url = "http://" + std::string(kavlo::test::slow_host) + "/";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"get"}, {"set", "1", "on"}, {"info"}}) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> args{"-u", "a", "-p", "b", url};
    args.insert(args.end(), command.begin(), command.end());
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result =
        kavlo(args, kavlo::test::slow_lookup_environment(KAVLO_SLOW_LOOKUP_SHIM));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    expect_failed_run(result,
                      "Internal error:  Resolving slow.kavlo.test timed out after 1 second\n");
    // One second of deadline, and a margin for a busy machine below the lookup's 8 seconds.
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    EXPECT_LT(elapsed, std::chrono::seconds(6));
  }
}

TEST(SlowNameLookup, HungMembersLeaveRoomForAHealthyOne) {
  // Seventy members whose names hang, more than a run's exchanges at once, and after them a
  // healthy one named by a name that resolves at once.
  SimulatorProcess sim({"--outputs", "1"});
  std::string words;
  for (std::size_t i = 0; i < 70; ++i) {
    words += "http://" + kavlo::test::numbered_slow_host(i) + "/ ";
  }
  const std::string healthy = "http://localhost:" + std::to_string(sim.port()) + sim.path();
  const kavlo::test::TempDir dir;
  const std::string config =
      dir.write("devices.ini", "[rack]\ndevices = " + words + healthy + "\n");
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = kavlo({"-c", config, "-u", "admin", "-p", "admin", "rack", "get"},
                                     kavlo::test::slow_lookup_environment(KAVLO_SLOW_LOOKUP_SHIM));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1);
  std::string err;
  for (std::size_t i = 0; i < 70; ++i) {
    const std::string host = kavlo::test::numbered_slow_host(i);
    err +=
        "http://" + host + "/: Internal error:  Resolving " + host + " timed out after 1 second\n";
  }
  EXPECT_EQ(result.err, err);
  EXPECT_NE(result.out.find(healthy), std::string::npos) << result.out;
  // Three rounds of a second each at 32 exchanges at once, far below the lookups' 8 seconds.
  EXPECT_LT(elapsed, kavlo::test::slow_host_delay);
}

}  // namespace
