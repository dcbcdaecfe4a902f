// The audit trail, as a process against kavlo-sim: one record per control document in the file
// that `audit_log` names or in the system log, with the local user, the device and the outcome,
// and never a secret.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/case_names.hpp"
#include "support/process.hpp"
#include "support/simulator_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_process.hpp"

namespace {

using kavlo::test::ProcessResult;
using kavlo::test::SimulatorProcess;
using kavlo::test::TempDir;
using nlohmann::json;
using Env = std::map<std::string, std::string>;
using Words = std::vector<std::string>;

const std::chrono::seconds long_lived(60);

// The records of an audit file, one JSON object a line; a line that isn't one fails the test.
std::vector<json> records_in(const std::filesystem::path& file) {
  std::vector<json> records;
  std::istringstream lines(kavlo::test::read_file(file));
  std::string line;
  while (std::getline(lines, line)) {
    json record = json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(record.is_object()) << line;
    records.push_back(std::move(record));
  }
  return records;
}

std::size_t posts(const SimulatorProcess& sim) {
  return sim.requests("POST");
}

// The user name of the real user ID, as the records name it.
std::string user_name() {
  const std::string from_id = kavlo::test::run_process({"id", "-un"}).out;
  return from_id.substr(0, from_id.find('\n'));
}

class AuditRun : public testing::Test {
 protected:
  // kavlo with `args`, KAVLO_AUDIT_LOG unset (empty) unless `env` names it.
  [[nodiscard]] ProcessResult kavlo(Words args, Env env = {}) const {
    env.try_emplace("KAVLO_AUDIT_LOG", "");
    return kavlo::test::run_tool(std::move(args), std::move(env), long_lived);
  }

  TempDir dir_;
};

TEST_F(AuditRun, EachControlDocumentGivesOneRecordWithTheUserTheDeviceAndTheOutcome) {
  SimulatorProcess rack({"--devices", "3"}, {.stop_after_seconds = 60.0});
  SimulatorProcess lone({"--serial", "KS-LONE"}, {.stop_after_seconds = 60.0});
  std::string config =
      "[DEFAULT]\nuser = admin\npassword = admin\naudit_log = audit.log\n"
      "[rack]\ndevices =";
  for (const std::string& url : rack.urls()) {
    config += " " + url;
  }
  const std::string ini = dir_.write("devices.ini", config + "\n");
  const std::filesystem::path file = dir_.path() / "audit.log";

  // The run prints what it printed before there was an audit trail: nothing.
  ProcessResult run = kavlo({"-c", ini, "rack", "set", "1", "off", "3", "on"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  run = kavlo({"-c", ini, lone.url(), "set", "2", "toggle"}, {{"SUDO_USER", "alice"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  run = kavlo({"-c", ini, lone.url(), "set", "4", "on", "--wait"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Reads are not audited.
  run = kavlo({"-c", ini, "rack", "get"});
  EXPECT_EQ(run.exit_code, 0) << run.err;

  const std::vector<json> records = records_in(file);
  ASSERT_EQ(records.size(), posts(rack) + posts(lone));
  ASSERT_EQ(records.size(), 5u);
  std::map<std::string, int> by_device;
  for (std::size_t i = 0; i < 3; ++i) {
    const json& record = records[i];
    by_device[record["device"].get<std::string>()]++;
    EXPECT_EQ(record["user"], user_name());
    EXPECT_EQ(record["uid"], ::getuid());
    EXPECT_FALSE(record.contains("sudo_user"));
    EXPECT_EQ(record["outputs"],
              json::parse(R"([{"id":1,"action":"OFF"},{"id":3,"action":"ON"}])"));
    EXPECT_EQ(record["outcome"], "accepted");
    EXPECT_EQ(record["status"], 200);
    EXPECT_TRUE(record["serial_number"].get<std::string>().starts_with("KS-"));
    EXPECT_FALSE(record.contains("message"));
    // "2026-12-17T18:05:39.123Z"
    const std::string time = record["time"];
    EXPECT_EQ(time.size(), 24u) << time;
    EXPECT_EQ(time.back(), 'Z') << time;
    EXPECT_EQ(time[10], 'T') << time;
  }
  EXPECT_EQ(by_device.size(), 3u);
  EXPECT_EQ(records[3]["device"], lone.url());
  EXPECT_EQ(records[3]["serial_number"], "KS-LONE");
  EXPECT_EQ(records[3]["sudo_user"], "alice");
  EXPECT_EQ(records[3]["outputs"], json::parse(R"([{"id":2,"action":"TOGGLE"}])"));
  EXPECT_EQ(records[3]["outcome"], "accepted");
  // With --wait, the one record tells what the readings showed.
  EXPECT_EQ(records[4]["outputs"], json::parse(R"([{"id":4,"action":"ON"}])"));
  EXPECT_EQ(records[4]["outcome"], "confirmed");
}

struct OutcomeCase {
  std::string name;
  Words sim;      // kavlo-sim's options
  Words command;  // after the device URL
  int status;     // the run's
  std::string outcome;
  std::string message;  // the record's; "*" when it only has to be there
};

class AuditOutcome : public AuditRun, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(AuditOutcome, TheRecordTellsWhatBecameOfTheDocument) {
  const OutcomeCase& c = GetParam();
  SimulatorProcess sim(c.sim, {.stop_after_seconds = 60.0});
  const std::filesystem::path file = dir_.path() / "audit.log";
  Words args{"-u", "admin", "-p", "admin", sim.url()};
  args.insert(args.end(), c.command.begin(), c.command.end());
  const ProcessResult run = kavlo(args, {{"KAVLO_AUDIT_LOG", file.string()}});
  EXPECT_EQ(run.exit_code, c.status) << run.err;
  const std::vector<json> records = records_in(file);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(posts(sim), 1u);
  EXPECT_EQ(records[0]["outcome"], c.outcome);
  if (c.message.empty()) {
    EXPECT_FALSE(records[0].contains("message")) << records[0];
  } else if (c.message == "*") {
    EXPECT_FALSE(records[0]["message"].get<std::string>().empty());
  } else {
    EXPECT_EQ(records[0]["message"], c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AuditOutcome,
    testing::Values(OutcomeCase{"Accepted", {}, {"set", "1", "on"}, 0, "accepted", ""},
                    OutcomeCase{"RefusedByTheDevice",
                                {"--user", "admin:admin:ro"},
                                {"set", "1", "on"},
                                1,
                                "refused",
                                "Insufficient permissions to write"},
                    OutcomeCase{"TransportFailure",
                                {"--fault", "drop", "--fault-method", "POST"},
                                {"set", "1", "on"},
                                1,
                                "failed",
                                "*"},
                    OutcomeCase{"Confirmed", {}, {"set", "2", "on", "--wait"}, 0, "confirmed", ""},
                    OutcomeCase{"NotConfirmed",
                                {"--stuck-outputs", "2"},
                                {"set", "2", "on", "--wait", "--wait-timeout", "0.5"},
                                1,
                                "unconfirmed",
                                "Output 2 is still off after 0.5 s (asked ON)"}),
    kavlo::test::NameBy<&OutcomeCase::name>());

TEST_F(AuditRun, NoRecordHoldsAPasswordWhereverItCameFrom) {
  const std::string secret = "Pa55-w0rd-Z9";
  SimulatorProcess sim({"--serial", "KS-S", "--user", "admin:" + secret + ":rw", "--user",
                        "viewer:" + secret + ":ro"},
                       {.stop_after_seconds = 60.0});
  const std::string ini =
      dir_.write("devices.ini", "[DEFAULT]\nuser = admin\npassword = " + secret +
                                    "\naudit_log = audit.log\n[pdu]\nurl = " + sim.url() + "\n");
  const std::string bare = dir_.write("bare.ini", "[DEFAULT]\naudit_log = audit.log\n");
  ProcessResult run = kavlo({"-c", ini, "pdu", "set", "1", "on"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  run = kavlo({"-c", bare, "-u", "admin", "-p", secret, sim.url(), "set", "1", "off"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  run = kavlo({"-c", bare, sim.url(), "set", "1", "on", "--wait"},
              {{"KAVLO_USER", "admin"}, {"KAVLO_PASSWORD", secret}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // A user who may only read is refused: the refusal's record has no password either.
  run = kavlo({"-c", bare, "-u", "viewer", "-p", secret, sim.url(), "set", "1", "on"});
  EXPECT_EQ(run.exit_code, 1);

  const std::string text = kavlo::test::read_file(dir_.path() / "audit.log");
  EXPECT_EQ(records_in(dir_.path() / "audit.log").size(), 4u);
  EXPECT_EQ(posts(sim), 4u);
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text.find("Authorization"), std::string::npos) << text;
  EXPECT_EQ(text.find("Basic "), std::string::npos) << text;
}

TEST_F(AuditRun, OffWritesNothingAndTheVariableComesBeforeTheFile) {
  SimulatorProcess sim({}, {.stop_after_seconds = 60.0});
  const std::string off = dir_.write("off.ini",
                                     "[DEFAULT]\nuser = admin\npassword = admin\n"
                                     "audit_log = kept.log\n[" +
                                         kavlo::test::host_of(sim.url()) + "]\naudit_log = off\n");
  const std::string file_ini =
      dir_.write("file.ini", "[DEFAULT]\nuser = admin\npassword = admin\naudit_log = kept.log\n");
  // The device's section turns DEFAULT's file off.
  ProcessResult run = kavlo({"-c", off, sim.url(), "set", "1", "on"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The variable says off, over the file's key.
  run = kavlo({"-c", file_ini, sim.url(), "set", "1", "off"}, {{"KAVLO_AUDIT_LOG", "off"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(posts(sim), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "kept.log"));
  // The variable names another file, from the working directory.
  const std::filesystem::path named = dir_.path() / "named.log";
  run = kavlo({"-c", file_ini, sim.url(), "set", "1", "on"}, {{"KAVLO_AUDIT_LOG", named}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(records_in(named).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "kept.log"));
}

struct UnwritableCase {
  std::string name;
  std::string file;
  std::string line;  // on the error stream
};

class AuditUnwritable : public AuditRun, public testing::WithParamInterface<UnwritableCase> {};

TEST_P(AuditUnwritable, SaysSoOnceAndTheSwitchKeepsItsStatus) {
  const UnwritableCase& c = GetParam();
  SimulatorProcess good({"--serial", "KS-GOOD"}, {.stop_after_seconds = 60.0});
  SimulatorProcess refusing({"--serial", "KS-RO", "--user", "admin:admin:ro"},
                            {.stop_after_seconds = 60.0});
  const std::string ini = dir_.write("devices.ini",
                                     "[DEFAULT]\nuser = admin\npassword = admin\n"
                                     "[rack]\ndevices = " +
                                         good.url() + " " + refusing.url() + "\n");
  ProcessResult run = kavlo({"-u", "admin", "-p", "admin", good.url(), "set", "1", "off"},
                            {{"KAVLO_AUDIT_LOG", c.file}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, c.line);
  // Two records that can't be written: one line; the refusal keeps its own line and status.
  run = kavlo({"-c", ini, "rack", "set", "2", "on"}, {{"KAVLO_AUDIT_LOG", c.file}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, c.line + refusing.url() + ": Insufficient permissions to write\n");
  EXPECT_EQ(posts(good), 2u);
  EXPECT_EQ(posts(refusing), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AuditUnwritable,
    testing::Values(UnwritableCase{"NoSuchDirectory", "/nonexistent-kavlo-dir/audit.log",
                                   "kavlo: audit: can't open /nonexistent-kavlo-dir/audit.log: "
                                   "No such file or directory\n"},
                    UnwritableCase{
                        "DiskFull", "/dev/full",
                        "kavlo: audit: can't write /dev/full: No space left on device\n"}),
    kavlo::test::NameBy<&UnwritableCase::name>());

TEST_F(AuditRun, RunsAtOnceNeverInterleaveALine) {
  constexpr int devices = 16;
  constexpr int runs = 6;
  SimulatorProcess sim({"--devices", std::to_string(devices)}, {.stop_after_seconds = 60.0});
  std::string config =
      "[DEFAULT]\nuser = admin\npassword = admin\naudit_log = audit.log\n"
      "[rack]\ndevices =";
  for (const std::string& url : sim.urls()) {
    config += " " + url;
  }
  const std::string ini = dir_.write("devices.ini", config + "\n");
  std::vector<int> statuses(runs, -1);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < runs; ++i) {
      threads.emplace_back([&, i] {
        // Long records, so that a line split in two writes would show.
        Words args{"-c", ini, "rack", "set"};
        for (int id = 1; id <= 8; ++id) {
          args.push_back(std::to_string(id));
          args.emplace_back(i % 2 == 0 ? "on" : "off");
        }
        statuses[static_cast<std::size_t>(i)] = kavlo(args).exit_code;
      });
    }
  }
  EXPECT_EQ(statuses, std::vector<int>(runs, 0));
  const std::vector<json> records = records_in(dir_.path() / "audit.log");
  EXPECT_EQ(records.size(), std::size_t{devices * runs});
  EXPECT_EQ(records.size(), posts(sim));
  for (const json& record : records) {
    EXPECT_EQ(record["outputs"].size(), 8u);
  }
}

TEST_F(AuditRun, ADocumentASignalCutShortIsRecordedAsInterrupted) {
  // The first device never answers a control document; the second does.
  SimulatorProcess sim(
      {"--devices", "2", "--fault", "hang", "--fault-method", "POST", "--fault-devices", "1"},
      {.stop_after_seconds = 60.0});
  const std::filesystem::path file = dir_.path() / "audit.log";
  const std::string ini = dir_.write("devices.ini",
                                     "[DEFAULT]\nuser = admin\npassword = admin\ntimeout = 60\n"
                                     "[rack]\ndevices = " +
                                         sim.urls()[0] + " " + sim.urls()[1] + "\n");
  Words argv{KAVLO_TOOL_PATH, "-c", ini, "rack", "set", "1", "on"};
  kavlo::test::detail::SpawnActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.open(STDOUT_FILENO, (dir_.path() / "out").string(), O_WRONLY | O_CREAT | O_TRUNC);
  actions.open(STDERR_FILENO, (dir_.path() / "err").string(), O_WRONLY | O_CREAT | O_TRUNC);
  const pid_t pid = kavlo::test::detail::spawn(
      std::move(argv),
      kavlo::test::detail::environment_with(
          {{"KAVLO_CONFIG", ""}, {"KAVLO_AUDIT_LOG", file.string()}, {"COLUMNS", "100"}}),
      actions);
  for (int tries = 0; tries < 3000 && posts(sim) < 2; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both documents are out, and the second one's answer has been recorded.
  for (int tries = 0; tries < 3000 && records_in(file).empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGINT);
  const auto status =
      kavlo::test::detail::wait_until(pid, std::chrono::steady_clock::now() + long_lived);
  if (!status) {
    kavlo::test::detail::kill_and_reap(pid);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 130) << kavlo::test::read_file(dir_.path() / "err");
  const std::vector<json> records = records_in(file);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(posts(sim), 2u);
  EXPECT_EQ(records[0]["device"], sim.urls()[1]);
  EXPECT_EQ(records[0]["outcome"], "accepted");
  EXPECT_EQ(records[1]["device"], sim.urls()[0]);
  EXPECT_EQ(records[1]["outcome"], "interrupted");
  EXPECT_EQ(records[1]["message"], "stopped while switching: it may or may not have switched");
  EXPECT_FALSE(records[1].contains("status"));
}

// A Unix datagram socket that the test owns, as a system logger's /dev/log.
class LogSocket {
 public:
  explicit LogSocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bound_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  LogSocket(const LogSocket&) = delete;
  LogSocket& operator=(const LogSocket&) = delete;
  ~LogSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] bool bound() const { return bound_; }

  // The messages that have come, without waiting.
  [[nodiscard]] std::vector<std::string> messages() const {
    std::vector<std::string> taken;
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (size < 0) {
        return taken;
      }
      taken.emplace_back(buffer.data(), static_cast<std::size_t>(size));
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(AuditRun, ByDefaultEachRecordGoesToTheSystemLog) {
  const std::string secret = "sys-L0g-secret";
  SimulatorProcess sim({"--serial", "KS-SYS", "--user", "admin:" + secret + ":rw", "--user",
                        "viewer:" + secret + ":ro"},
                       {.stop_after_seconds = 60.0});
  LogSocket log(dir_.path() / "log");
  ASSERT_TRUE(log.bound()) << std::strerror(errno);
  // A private mount namespace: a /dev of its own, with the devices a run may open and this
  // test's socket as /dev/log; the machine's /dev and its logger are never touched.
  const std::string saved = (dir_.path() / "dev").string();
  std::filesystem::create_directory(saved);
  std::string script = "set -e; mount --rbind /dev '" + saved +
                       "'; mount -t tmpfs kavlo-test /dev; "
                       "for node in null zero full random urandom; do touch /dev/$node; "
                       "mount --bind '" +
                       saved + "'/$node /dev/$node; done; touch /dev/log; mount --bind '" +
                       (dir_.path() / "log").string() + "' /dev/log; exec '" + KAVLO_TOOL_PATH +
                       "' \"$@\"";
  const auto in_namespace = [&](const Words& args, const Env& env) {
    Words argv{"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "kavlo"};
    argv.insert(argv.end(), args.begin(), args.end());
    Env full = env;
    full.try_emplace("KAVLO_CONFIG", "");
    full.try_emplace("KAVLO_AUDIT_LOG", "");
    full.try_emplace("COLUMNS", "100");
    return kavlo::test::run_process(argv, full, long_lived);
  };
  const ProcessResult probe = in_namespace({"--version"}, {});
  if (probe.exit_code != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  }

  ProcessResult run = in_namespace({"-u", "admin", "-p", secret, sim.url(), "set", "1", "off"}, {});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  run = in_namespace({sim.url(), "set", "2", "on"},
                     {{"KAVLO_USER", "viewer"}, {"KAVLO_PASSWORD", secret}});
  EXPECT_EQ(run.exit_code, 1);

  const std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_EQ(posts(sim), 2u);
  std::vector<json> records;
  for (const std::string& message : messages) {
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    // "<13>Dec 17 18:05:39 kavlo[4242]: {...}": the user facility, the tool's name and its pid.
    const std::size_t name = message.find(" kavlo[");
    ASSERT_NE(name, std::string::npos) << message;
    const std::size_t text = message.find("]: ", name);
    ASSERT_NE(text, std::string::npos) << message;
    records.push_back(json::parse(message.substr(text + 3)));
    EXPECT_EQ(message.substr(name + 7, text - name - 7),
              std::to_string(records.back()["pid"].get<int>()));
  }
  EXPECT_TRUE(messages[0].starts_with("<13>")) << messages[0];  // user.notice
  EXPECT_EQ(records[0]["outcome"], "accepted");
  EXPECT_EQ(records[0]["serial_number"], "KS-SYS");
  EXPECT_EQ(records[0]["device"], sim.url());
  EXPECT_EQ(records[0]["user"], user_name());
  EXPECT_TRUE(messages[1].starts_with("<12>")) << messages[1];  // user.warning
  EXPECT_EQ(records[1]["outcome"], "refused");
  EXPECT_EQ(records[1]["message"], "Insufficient permissions to write");
}

}  // namespace
