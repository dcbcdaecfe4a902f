// Passwords that the configuration names by a command or a file, kavlo run as a process against
// kavlo-sim: the device takes them, they yield to -p and KAVLO_PASSWORD, a group runs a command
// once for each section that names it, and every way a command or file can fail is a setting
// fault that shows nothing the command printed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/simulator_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_process.hpp"

namespace {

namespace fs = std::filesystem;
using kavlo::test::host_of;
using kavlo::test::ProcessResult;
using kavlo::test::read_file;
using kavlo::test::run_tool;
using kavlo::test::SimulatorProcess;
using Clock = std::chrono::steady_clock;

// How many of the requests that `sim` handled it accepted as admin's; all of them, or -1.
long accepted_as_admin(const SimulatorProcess& sim) {
  // An empty journal gives 0, and a single request from another user or with another status gives
  // -1.
  long count = 0;
  for (const nlohmann::json& line : sim.journal()) {
    if (line["user"] != "admin" || line["status"] != 200) {
      return -1;
    }
    ++count;
  }
  return count;
}

// `text` with every "{dir}" and "{host}" replaced.
std::string expand(std::string text, const std::string& dir, const std::string& host) {
  // Each replacement moves past the value it inserted, so a value that itself holds a mark is not
  // expanded again. For example, "{dir}/print.sh" with dir /tmp/t becomes /tmp/t/print.sh.
  for (const auto& [mark, value] : {std::pair{"{dir}", dir}, std::pair{"{host}", host}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, std::string(mark).size(), value);
      at += value.size();
    }
  }
  return text;
}

class PasswordRun : public kavlo::test::ToolRunTest {
 protected:
  PasswordRun() {
    // print.sh prints its first argument, then "\r\n" and a second line. A device that accepts the
    // password shows that only the first line is taken, without its "\r".
    script("print.sh", "printf '%s\\r\\nnot-this\\n' \"$1\"\n");
    // Run where it must not be: it leaves a mark and fails the run.
    script("tripwire.sh", "echo ran >> \"$0.ran\"\nexit 3\n");
  }

  // Writes the executable shell script `name` into the test's directory; its path.
  std::string script(const std::string& name, const std::string& body) const {
    // chmod makes the script executable; plain.txt below is written without it and cannot run.
    const std::string path = dir_.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  [[nodiscard]] std::string dir() const { return dir_.path().string(); }

  // kavlo with the configuration `ini` ({dir} and {host} expanded) and `args`.
  [[nodiscard]] ProcessResult run(const std::string& ini, const std::string& host,
                                  std::vector<std::string> args,
                                  std::map<std::string, std::string> env = {}) {
    // The configuration file is rewritten before every run, so each case sees only its own
    // sections.
    write_config(expand(ini, dir(), host));
    args.insert(args.begin(), {"-c", config_.string()});
    return run_tool(std::move(args), std::move(env), std::chrono::seconds(60));
  }
};

TEST_F(PasswordRun, TheDeviceTakesThePasswordOfACommandOrFileUnlessOneIsGiven) {
  SimulatorProcess sim({"--outputs", "1", "--user", "admin:s3cret:rw"});
  fs::create_directory(dir_.path() / "secrets");
  dir_.write("secrets/pw.txt", "s3cret\r\nnot-this\n");
  // The test's directory goes first on PATH, so the bare name print.sh resolves to the script.
  const std::string path_with_dir = dir() + ":" + std::getenv("PATH");
  const struct {
    const char* what;
    const char* ini;  // after "[DEFAULT]\nuser = admin\n"
    std::vector<std::string> args{};
    std::map<std::string, std::string> env{};
  } cases[] = {
      {"DEFAULT's command, its words split", "password_command = {dir}/print.sh  s3cret\n"},
      {"a command found on PATH",
       "password_command = print.sh s3cret\n",
       {},
       {{"PATH", path_with_dir}}},
      {"the host's file, from the configuration's folder",
       "password_command = {dir}/tripwire.sh\n[{host}]\npassword_file = secrets/pw.txt\n"},
      {"the host's password over DEFAULT's command",
       "password_command = {dir}/tripwire.sh\n[{host}]\npassword = s3cret\n"},
      {"-p over the host's command",
       "[{host}]\npassword_command = {dir}/tripwire.sh\n",
       {"-p", "s3cret"}},
      {"KAVLO_PASSWORD over DEFAULT's command",
       "password_command = {dir}/tripwire.sh\n",
       {},
       {{"KAVLO_PASSWORD", "s3cret"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    // The device URL and the get command follow any option that the case gives.
    args.insert(args.end(), {sim.url(), "get"});
    const ProcessResult result =
        run(std::string("[DEFAULT]\nuser = admin\n") + c.ini, host_of(sim.url()), args, c.env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // A get prints a table whose header starts with the id and State columns.
    EXPECT_EQ(result.out.rfind("id\tState\t", 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
    // tripwire.sh leaves a .ran file whenever it runs, so its absence shows that a command another
    // source overrode never ran.
    EXPECT_FALSE(fs::exists(dir_.path() / "tripwire.sh.ran"));
  }
  // A get makes two requests of the device.
  EXPECT_EQ(accepted_as_admin(sim), 2 * static_cast<long>(std::size(cases)));
}

TEST_F(PasswordRun, AGroupRunsACommandOnceForEachSectionThatNamesIt) {
  SimulatorProcess sim({"--devices", "4", "--outputs", "1", "--user", "admin:s3cret:rw"});
  // count.sh appends a line to count.sh.runs on each run, so the file counts the runs.
  script("count.sh", "echo run >> \"$0.runs\"\nprintf 's3cret\\n'\n");
  std::string ini = "[DEFAULT]\nuser = admin\npassword_command = {dir}/count.sh\n[rack]\ndevices =";
  for (const std::string& url : sim.urls()) {
    ini += " " + url;
  }
  // The same command in one member's own section: a section of its own, a run of its own.
  ini += "\n[{host}]\npassword_command = {dir}/count.sh\n";
  // host_of names the last member's section, so that member takes the password from its own
  // section while the other three share DEFAULT's.
  const ProcessResult result = run(ini, host_of(sim.urls().back()), {"rack", "get"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(accepted_as_admin(sim), 2 * 4);
  // There are two runs: one for DEFAULT's command, shared by three members, and one for the last
  // member's section.
  EXPECT_EQ(read_file(dir_.path() / "count.sh.runs"), "run\nrun\n");
}

TEST_F(PasswordRun, AFailingCommandOrFileIsASettingFaultThatShowsNothingItPrinted) {
  script("fails.sh", "printf 'leaked-pw\\n'\nexit 3\n");
  script("silent.sh", "exit 0\n");
  script("blank.sh", "printf '\\nleaked-pw\\n'\n");
  // killed.sh sends signal 9 to its own shell ($$), which gives the "killed by signal 9" case.
  script("killed.sh", "printf 'leaked-pw\\n'\nkill -9 $$\n");
  // This file is written without chmod, so running it as a command fails with Permission denied.
  dir_.write("plain.txt", "printf 'leaked-pw\\n'\n");
  dir_.write("empty.pw", "\nleaked-pw\n");
  const std::string two_keys =
      ": a section sets at most one of password, password_command and "
      "password_file";
  const struct {
    const char* ini;  // after "[DEFAULT]\nuser = admin\n"
    const char* err;  // the run's, a line
  } cases[] = {
      {"password_command = {dir}/fails.sh",
       "Password command '{dir}/fails.sh' of section 'DEFAULT' exited with status 3"},
      {"password_command = {dir}/killed.sh",
       "Password command '{dir}/killed.sh' of section 'DEFAULT' was killed by signal 9"},
      {"[{host}]\npassword_command = {dir}/silent.sh",
       "Password command '{dir}/silent.sh' of section '{host}' printed no output"},
      {"password_command = {dir}/blank.sh",
       "Password command '{dir}/blank.sh' of section 'DEFAULT' printed an empty first line"},
      {"password_command = kavlo-no-such-program leaked-pw",
       "Password command 'kavlo-no-such-program' of section 'DEFAULT' cannot run: No such file "
       "or directory"},
      {"password_command = {dir}/plain.txt",
       "Password command '{dir}/plain.txt' of section 'DEFAULT' cannot run: Permission denied"},
      {"[{host}]\npassword_file = missing.pw",
       "Password file '{dir}/missing.pw' of section '{host}' cannot be read: No such file or "
       "directory"},
      {"password_file = {dir}/empty.pw",
       "Password file '{dir}/empty.pw' of section 'DEFAULT' has an empty first line"},
      {"password_file = {dir}",
       "Password file '{dir}' of section 'DEFAULT' cannot be read: Is a directory"},
      {"password = leaked-pw\npassword_command = {dir}/fails.sh",
       "Section 'DEFAULT' sets password and password_command"},
      {"[{host}]\npassword_command = {dir}/fails.sh\npassword_file = empty.pw",
       "Section '{host}' sets password_command and password_file"},
  };
  // Never reached: the run ends before any exchange.
  const std::string host = "127.0.0.1:9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    const std::string ini = std::string("[DEFAULT]\nuser = admin\n") + c.ini + "\n";
    std::string err = expand(c.err, dir(), host);
    // Messages about a section that sets two password keys end with the explanation held in
    // two_keys.
    if (err.starts_with("Section ")) {
      err += two_keys;
    }
    // Without -v the run prints its message alone: one line on stderr and nothing on stdout.
    const ProcessResult plain = run(ini, host, {"http://" + host, "get"});
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, err + "\n");

    // With -vv the same message comes first, then the trace, which ends with the exception's kind
    // and message.
    const ProcessResult traced = run(ini, host, {"-vv", "http://" + host, "get"});
    EXPECT_EQ(traced.exit_code, 1);
    EXPECT_EQ(traced.err.rfind(err + "\nTrace (most recent step last):\n", 0), 0u) << traced.err;
    EXPECT_NE(traced.err.find("kavlo::KavloException: " + err + "\n"), std::string::npos)
        << traced.err;
    // Every script and file here prints or holds leaked-pw, so its absence shows that nothing
    // taken from a command or file reaches the output, the trace included.
    EXPECT_EQ(traced.err.find("leaked-pw"), std::string::npos) << traced.err;
  }
}

TEST_F(PasswordRun, AHungCommandIsKilledAtTheDevicesTimeout) {
  // hang.sh starts a background sleep, records its process ID in hang.sh.sleep, prints a password
  // and waits for the sleep, so it ends only when it is killed.
  script("hang.sh", "sleep 60 &\necho $! > \"$0.sleep\"\nprintf 'leaked-pw\\n'\nwait\n");
  const std::string host = "127.0.0.1:9";
  const auto start = Clock::now();
  // timeout = 1 sets the devices' timeout, which also bounds the password command.
  const ProcessResult result = run("[DEFAULT]\ntimeout = 1\npassword_command = {dir}/hang.sh\n",
                                   host, {"-v", "http://" + host, "get"});
  const auto took = Clock::now() - start;
  EXPECT_EQ(result.exit_code, 1);
  const std::string err =
      "Password command '" + dir() + "/hang.sh' of section 'DEFAULT' did not finish within 1 s";
  EXPECT_EQ(result.err, err +
                            "\nTrace (most recent step last):\n  parsing the command line\n"
                            "  reading the configuration file " +
                            config_.string() +
                            "\n  completing the device URL\n"
                            "  running the password command of section 'DEFAULT'\n"
                            "kavlo::KavloException: " +
                            err + "\n");
  // The run takes at least the 1 s timeout and stays under 10 s, far below the 60 s the sleep
  // would last.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(1 + 9));

  // The command's process group went with it: its background sleep too.
  const std::string sleeper = "/proc/" + read_file(dir_.path() / "hang.sh.sleep");
  const auto gone = [&] {
    // The ID read from hang.sh.sleep is cut at its newline to form the path. read_file gives an
    // empty string once the /proc entry is gone.
    const std::string stat = read_file(sleeper.substr(0, sleeper.find('\n')) + "/stat");
    // The state letter follows the last ')' of the stat line after one space; rfind is used
    // because the command name inside the parentheses may itself hold ')'. A zombie (Z) counts as
    // gone because it no longer runs.
    return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
  };
  // Polls every 10 ms, for at most 10 s, until the background sleep has gone.
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       !gone() && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone());
}

}  // namespace
