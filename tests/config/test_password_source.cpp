// Password commands run in this process: how they end, that each is reaped (no zombie on any
// path) and a hung one killed with its process group, and that a configuration runs each once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "config/password_source.hpp"
#include "support/temp_dir.hpp"

namespace {

using kavlo::config::CommandTimeout;
using kavlo::config::PasswordCommands;
using kavlo::config::run_password_command;
using kavlo::config::SettingError;
using kavlo::test::read_file;
using kavlo::test::TempDir;
using Clock = std::chrono::steady_clock;

// Writes an executable shell script `name` into `dir`; its path.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Whether this process has no child left, running or unreaped.
bool no_children() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Whether the process `pid` has ended: gone, or a zombie of a parent that isn't us.
bool ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// The message of the SettingError that `run` throws; empty when it throws none.
template <typename Run>
std::string failure_of(Run run) {
  try {
    static_cast<void>(run());
  } catch (const SettingError& error) {
    return error.what();
  }
  return {};
}

TEST(PasswordCommand, EachEndIsReportedWithoutItsOutputAndReaped) {
  const TempDir dir;
  const struct {
    const char* what;
    const char* body;  // the script's
    const char* args;
    std::string expected;  // the password, or after "<what> " the failure
    bool fails;
  } cases[] = {
      {"first line, CR dropped", "printf '%s\\r\\nnext\\n' \"$1\"\n", " pw-1", "pw-1", false},
      {"words split on blanks", "printf '%s|%s\\n' \"$1\" \"$2\"\n", " \t a  \tb ", "a|b", false},
      {"no line break", "printf 'pw-2'\n", "", "pw-2", false},
      {"exit status", "printf 'leaked-pw\\n'\nexit 3\n", "", "exited with status 3", true},
      {"signal", "printf 'leaked-pw\\n'\nkill -9 $$\n", "", "was killed by signal 9", true},
      {"no output", "exit 0\n", "", "printed no output", true},
      {"empty first line", "printf '\\r\\nleaked-pw\\n'\n", "", "printed an empty first line",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string program = script(dir, "cmd.sh", c.body);
    const auto run = [&] {
      return run_password_command(program + c.args, "127.0.0.1:8080", CommandTimeout{});
    };
    if (c.fails) {
      EXPECT_EQ(failure_of(run),
                "Password command '" + program + "' of section '127.0.0.1:8080' " + c.expected);
    } else {
      EXPECT_EQ(run(), c.expected);
    }
    EXPECT_TRUE(no_children());
  }
  EXPECT_EQ(failure_of(
                [] { return run_password_command("kavlo-no-such-program --flag", "DEFAULT", {}); }),
            "Password command 'kavlo-no-such-program' of section 'DEFAULT' cannot run: No such "
            "file or directory");
  EXPECT_EQ(failure_of([] { return run_password_command(" \t", "DEFAULT", {}); }),
            "Password command of section 'DEFAULT' names no program");
  EXPECT_TRUE(no_children());
}

TEST(PasswordCommand, AHungCommandIsKilledWithItsGroupAtTheTimeout) {
  const TempDir dir;
  const std::string program = script(dir, "hang.sh",
                                     "sleep 60 &\necho $! > \"$1/grandchild\"\n"
                                     "echo $$ > \"$1/pid\"\nprintf 'leaked-pw\\n'\nwait\n");
  const auto start = Clock::now();
  EXPECT_EQ(failure_of([&] {
              return run_password_command(
                  program + " " + dir.path().string(), "DEFAULT",
                  {.duration = std::chrono::milliseconds(500), .text = "0.5"});
            }),
            "Password command '" + program + "' of section 'DEFAULT' did not finish within 0.5 s");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::milliseconds(500) + std::chrono::seconds(9));
  EXPECT_TRUE(no_children());

  const pid_t grandchild = std::stoi(read_file(dir.path() / "grandchild"));
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!ended(grandchild) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended(grandchild));
}

TEST(PasswordCommand, ADescendantKeepingTheOutputOpenDoesNotHoldTheRun) {
  const TempDir dir;
  const std::string program =
      script(dir, "daemon.sh", "sleep 60 &\necho $! > \"$1/pid\"\nprintf 'pw\\n'\n");
  const auto start = Clock::now();
  EXPECT_EQ(run_password_command(program + " " + dir.path().string(), "DEFAULT",
                                 {.duration = std::chrono::seconds(30), .text = "30"}),
            "pw");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(no_children());
  ::kill(std::stoi(read_file(dir.path() / "pid")), SIGKILL);
}

TEST(PasswordCommand, AConfigurationRunsEachCommandOfASectionOnce) {
  const TempDir dir;
  const std::string counted = script(
      dir, "count.sh", "echo run >> \"$1/count-$2\"\nprintf 'pw-%s\\n' \"$2\"\nexit \"$3\"\n");
  const std::string base = counted + " " + dir.path().string() + " ";
  PasswordCommands commands;
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = commands.password(base + "a 0", "DEFAULT", {}); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(got, std::vector<std::string>(8, "pw-a"));
  EXPECT_EQ(read_file(dir.path() / "count-a"), "run\n");

  // Another section is another run; a failure is kept as a password is.
  EXPECT_EQ(commands.password(base + "a 0", "127.0.0.1:80", {}), "pw-a");
  EXPECT_EQ(read_file(dir.path() / "count-a"), "run\nrun\n");
  const std::string failed =
      "Password command '" + counted + "' of section 'DEFAULT' exited with status 4";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failure_of([&] { return commands.password(base + "b 4", "DEFAULT", {}); }), failed);
  }
  EXPECT_EQ(read_file(dir.path() / "count-b"), "run\n");
  EXPECT_TRUE(no_children());
}

}  // namespace
