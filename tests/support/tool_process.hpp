#pragma once

// Runs the built kavlo executable as a process for a test. Header-only, POSIX; a test target
// that includes it defines KAVLO_TOOL_PATH (tests/tool/CMakeLists.txt).
//
//   const kavlo::test::ProcessResult result = kavlo::test::run_tool({"--version"});
//
// Every run gets an empty KAVLO_CONFIG, so that no configuration file of the machine's user is
// read, KAVLO_AUDIT_LOG=off, so that the tests' switching stays out of the system log, and a
// terminal 100 columns wide, unless `env` names them. ToolRunTest is a fixture for
// the tests whose runs read a configuration file that the test writes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::test {

/// kavlo with `args`, to its end or to `timeout`.
[[nodiscard]] inline ProcessResult run_tool(std::vector<std::string> args,
                                            std::map<std::string, std::string> env = {},
                                            std::chrono::seconds timeout = std::chrono::seconds(30),
                                            const StdoutTarget& stdout_target = {}) {
  args.insert(args.begin(), KAVLO_TOOL_PATH);
  env.try_emplace("KAVLO_CONFIG", "");
  env.try_emplace("KAVLO_AUDIT_LOG", "off");
  env.try_emplace("COLUMNS", "100");
  return run_process(std::move(args), std::move(env), timeout, stdout_target);
}

/// A test's directory, and the configuration file that its runs of kavlo read once written.
class ToolRunTest : public testing::Test {
 protected:
  /// kavlo with `-c <configuration>` before `args` once one was written; within 60 s.
  [[nodiscard]] ProcessResult kavlo(std::vector<std::string> args) const {
    if (!config_.empty()) {
      args.insert(args.begin(), {"-c", config_.string()});
    }
    return run_tool(std::move(args), {}, std::chrono::seconds(60));
  }

  /// Writes the configuration file, devices.ini in the test's directory.
  void write_config(const std::string& text) { config_ = dir_.write("devices.ini", text); }

  TempDir dir_;
  std::filesystem::path config_;
};

/// `text` (an `info` listing) without the lines of the device's clock, which moves between two
/// runs.
inline std::string without_clock(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    if (!line.starts_with("   Uptime ") && !line.starts_with("   Time ")) {
      kept += line + "\n";
    }
  }
  return kept;
}

/// kavlo started in the background, its output in files, to be signalled while it runs.
class BackgroundRun {
 public:
  BackgroundRun(std::vector<std::string> argv, const std::filesystem::path& dir) : dir_(dir) {
    detail::SpawnActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    actions.open(STDOUT_FILENO, (dir_ / "out").string(), O_WRONLY | O_CREAT | O_TRUNC);
    actions.open(STDERR_FILENO, (dir_ / "err").string(), O_WRONLY | O_CREAT | O_TRUNC);
    pid_ =
        detail::spawn(std::move(argv),
                      detail::environment_with(
                          {{"KAVLO_CONFIG", ""}, {"KAVLO_AUDIT_LOG", "off"}, {"COLUMNS", "100"}}),
                      actions);
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  ~BackgroundRun() {
    if (!status_) {
      detail::kill_and_reap(pid_);
    }
  }

  void signal(int number) const { ::kill(pid_, number); }

  // The exit status, or minus the signal that killed the process; absent when it still runs at
  // `timeout`.
  std::optional<int> wait(std::chrono::seconds timeout) {
    if (status_) {
      return status_;
    }
    if (const auto status = detail::wait_until(pid_, std::chrono::steady_clock::now() + timeout)) {
      status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
    }
    return status_;
  }

  [[nodiscard]] std::string out() const { return read_file(dir_ / "out"); }
  [[nodiscard]] std::string err() const { return read_file(dir_ / "err"); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kavlo::test
