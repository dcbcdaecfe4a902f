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

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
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

}  // namespace kavlo::test
