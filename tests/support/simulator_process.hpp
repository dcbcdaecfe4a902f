#pragma once

// Starts the built kavlo-sim as a child process for a test, and stops it. Header-only, POSIX.
//
// A test target gets the path of kavlo-sim (and builds it first) with
//
//   kavlo_use_simulator(<target>)
//
// (defined in simulator/CMakeLists.txt), which sets KAVLO_SIM_PATH. Then:
//
//   kavlo::test::SimulatorProcess sim({"--outputs", "4", "--user", "bob:pw:ro"});
//   httplib::Client client(sim.origin());
//   ... client.Get(sim.path()) ...
//   EXPECT_EQ(sim.journal().size(), 1u);
//
// Every simulator gets `--port 0 --url-file <tmp>`; unless the arguments name them, also
// `--stop-after <seconds>` (30 by default, so that it stops by itself even if the test never
// gets to stop it), `--journal <tmp>`, and `--ca-out <tmp>` when they hold --tls without --cert.
// Its standard output and error go to files in a temporary directory that is removed with the
// object. The constructor returns once the simulator is ready (its URL file is written), or
// throws ProcessError when it ends or isn't ready within the start-up limit. The destructor
// kills the process (SIGKILL) if it still runs, and reaps it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::test {

struct SimulatorSettings {
#ifdef KAVLO_SIM_PATH
  std::string executable = KAVLO_SIM_PATH;
#else
  std::string executable = "kavlo-sim";
#endif
  double stop_after_seconds = 30.0;
  std::chrono::milliseconds startup_timeout{10000};
};

class SimulatorProcess {
 public:
  explicit SimulatorProcess(std::vector<std::string> args = {},
                            SimulatorSettings settings = SimulatorSettings{}) {
    try {
      start(std::move(args), settings);
    } catch (...) {
      cleanup();
      throw;
    }
  }

  ~SimulatorProcess() { cleanup(); }

  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  /// The device URL, such as http://127.0.0.1:41234/kavlo.json; with --devices, the first one.
  [[nodiscard]] const std::string& url() const { return url_; }
  /// Every device URL, in the order of the devices: one, unless started with --devices.
  [[nodiscard]] const std::vector<std::string>& urls() const { return urls_; }
  /// Scheme, host and port: http://127.0.0.1:41234 (what httplib::Client takes).
  [[nodiscard]] const std::string& origin() const { return origin_; }
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] int port() const { return port_; }
  /// The path of the device URL, such as /kavlo.json.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  /// The generated CA certificate; throws unless the simulator was started with --tls and
  /// without --cert.
  [[nodiscard]] const std::filesystem::path& ca_file() const {
    if (!ca_file_) {
      throw ProcessError("the simulator has no generated CA (start it with --tls, no --cert)");
    }
    return *ca_file_;
  }

  [[nodiscard]] const std::filesystem::path& journal_path() const { return journal_; }

  /// The journal's lines, parsed, one per request handled so far. A line that the simulator is
  /// still writing (no line break yet) is not one yet: a test that polls the journal may read it
  /// half written.
  [[nodiscard]] std::vector<nlohmann::json> journal() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(journal_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) {
        break;  // the last line had no line break
      }
      if (!line.empty()) {
        lines.push_back(nlohmann::json::parse(line));
      }
    }
    return lines;
  }

  /// The methods of the requests handled so far, in the journal's order.
  [[nodiscard]] std::vector<std::string> methods() const {
    std::vector<std::string> methods;
    for (const nlohmann::json& line : journal()) {
      methods.push_back(line["method"].get<std::string>());
    }
    return methods;
  }

  /// How many of the requests handled so far had `method`.
  [[nodiscard]] std::size_t requests(const std::string& method) const {
    std::size_t count = 0;
    for (const nlohmann::json& line : journal()) {
      count += line["method"] == method ? 1U : 0U;
    }
    return count;
  }

  [[nodiscard]] std::string stdout_text() const { return read_file(dir_.path() / "stdout"); }
  [[nodiscard]] std::string stderr_text() const { return read_file(dir_.path() / "stderr"); }

  /// Sends `signal` and waits (up to `timeout`, then kills it) for the process to end; returns
  /// its exit status, or 128 plus the signal that ended it.
  int stop(int signal = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!exit_status_) {
      ::kill(pid_, signal);
      wait_for_exit(timeout);
    }
    if (!exit_status_) {
      exit_status_ = detail::exit_status_of(detail::kill_and_reap(pid_));
    }
    return *exit_status_;
  }

  /// Waits up to `timeout` for the process to end by itself; its exit status (or 128 plus the
  /// signal that ended it), absent when it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    if (!exit_status_) {
      const std::optional<int> status =
          detail::wait_until(pid_, std::chrono::steady_clock::now() + timeout);
      if (status) {
        exit_status_ = detail::exit_status_of(*status);
      }
    }
    return exit_status_;
  }

 private:
  static bool has_option(const std::vector<std::string>& args, const std::string& name) {
    for (const std::string& arg : args) {
      if (arg == name || arg.starts_with(name + "=")) {
        return true;
      }
    }
    return false;
  }

  // The value of `--name VALUE` or `--name=VALUE`, the last one given.
  static std::optional<std::string> option_value(const std::vector<std::string>& args,
                                                 const std::string& name) {
    std::optional<std::string> value;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == name && i + 1 < args.size()) {
        value = args[i + 1];
      } else if (args[i].starts_with(name + "=")) {
        value = args[i].substr(name.size() + 1);
      }
    }
    return value;
  }

  void start(std::vector<std::string> args, const SimulatorSettings& settings) {
    const std::filesystem::path url_file = dir_.path() / "url";
    std::vector<std::string> argv{settings.executable};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--port", "0", "--url-file", url_file.string()});
    if (!has_option(args, "--stop-after")) {
      std::ostringstream stop_after;
      stop_after << settings.stop_after_seconds;
      argv.insert(argv.end(), {"--stop-after", stop_after.str()});
    }
    if (const std::optional<std::string> journal = option_value(args, "--journal")) {
      journal_ = *journal;
    } else {
      journal_ = dir_.path() / "journal.jsonl";
      argv.insert(argv.end(), {"--journal", journal_.string()});
    }
    if (has_option(args, "--tls") && !has_option(args, "--cert")) {
      if (const std::optional<std::string> ca = option_value(args, "--ca-out")) {
        ca_file_ = *ca;
      } else {
        ca_file_ = dir_.path() / "ca.pem";
        argv.insert(argv.end(), {"--ca-out", ca_file_->string()});
      }
    }

    detail::SpawnActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    actions.open(STDOUT_FILENO, (dir_.path() / "stdout").string(), O_WRONLY | O_CREAT | O_TRUNC);
    actions.open(STDERR_FILENO, (dir_.path() / "stderr").string(), O_WRONLY | O_CREAT | O_TRUNC);
    pid_ = detail::spawn(std::move(argv), detail::environment_with({}), actions);
    detail::await_ready(
        pid_, "kavlo-sim", settings.startup_timeout, std::chrono::milliseconds(5),
        [&] { return std::filesystem::exists(url_file); }, [this] { return stderr_text(); });
    std::istringstream lines(read_file(url_file));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (!line.empty()) {
        urls_.push_back(line);
      }
    }
    if (urls_.empty()) {
      throw ProcessError("kavlo-sim wrote an empty URL file");
    }
    url_ = urls_.front();
    split_url();
  }

  void split_url() {
    const std::size_t scheme_end = url_.find("://");
    const std::size_t path_start = url_.find('/', scheme_end + 3);
    const std::size_t colon = url_.rfind(':', path_start);
    if (scheme_end == std::string::npos || path_start == std::string::npos ||
        colon == std::string::npos || colon < scheme_end + 3) {
      throw ProcessError("kavlo-sim wrote an unexpected URL: " + url_);
    }
    origin_ = url_.substr(0, path_start);
    path_ = url_.substr(path_start);
    host_ = url_.substr(scheme_end + 3, colon - scheme_end - 3);
    if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
      host_ = host_.substr(1, host_.size() - 2);
    }
    port_ = std::stoi(url_.substr(colon + 1, path_start - colon - 1));
  }

  void cleanup() noexcept {
    if (pid_ > 0 && !exit_status_) {
      detail::kill_and_reap(pid_);
      exit_status_ = -1;
    }
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::vector<std::string> urls_;
  std::string url_;
  std::string origin_;
  std::string host_;
  std::string path_;
  int port_ = 0;
  std::filesystem::path journal_;
  std::optional<std::filesystem::path> ca_file_;
};

/// The network location of a device URL (host and port), as an INI host section names it:
/// "127.0.0.1:41234" for http://127.0.0.1:41234/kavlo.json.
[[nodiscard]] inline std::string host_of(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

}  // namespace kavlo::test
