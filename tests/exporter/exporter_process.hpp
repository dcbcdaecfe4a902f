#pragma once

// Starts the built kavlo-exporter as a child process for a test, on a free port of 127.0.0.1,
// and stops it. Header-only, POSIX.
//
//   kavlo::test::ExporterProcess exporter({"--config", ini});
//   httplib::Client client(exporter.origin());
//
// Every exporter gets `--listen 127.0.0.1:0 --address-file <tmp>` and, unless the arguments name
// it, `--stop-after 60`, so that it stops by itself even if the test never gets to stop it. Its
// standard output and error go to files in a temporary directory removed with the object. The
// destructor kills the process (SIGKILL) if it still runs, and reaps it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::test {

class ExporterProcess {
 public:
  explicit ExporterProcess(std::vector<std::string> args,
                           std::map<std::string, std::string> env = {}) {
    const std::filesystem::path address_file = dir_.path() / "address";
    std::vector<std::string> argv{KAVLO_EXPORTER_PATH};
    bool stops = false;
    for (const std::string& arg : args) {
      stops = stops || arg.starts_with("--stop-after");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--listen", "127.0.0.1:0", "--address-file", address_file.string()});
    if (!stops) {
      argv.insert(argv.end(), {"--stop-after", "60"});
    }
    detail::SpawnActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    actions.open(STDOUT_FILENO, (dir_.path() / "stdout").string(), O_WRONLY | O_CREAT | O_TRUNC);
    actions.open(STDERR_FILENO, (dir_.path() / "stderr").string(), O_WRONLY | O_CREAT | O_TRUNC);
    pid_ = detail::spawn(std::move(argv), detail::environment_with(env), actions);
    detail::await_ready(
        pid_, "kavlo-exporter", std::chrono::seconds(10), std::chrono::milliseconds(5),
        [&] { return std::filesystem::exists(address_file); }, [this] { return stderr_text(); });
    std::ifstream(address_file) >> address_;
  }
  ExporterProcess(const ExporterProcess&) = delete;
  ExporterProcess& operator=(const ExporterProcess&) = delete;
  ~ExporterProcess() {
    if (pid_ > 0) {
      detail::kill_and_reap(pid_);
    }
  }

  /// "127.0.0.1:PORT"
  [[nodiscard]] const std::string& address() const { return address_; }
  /// "http://127.0.0.1:PORT", as httplib::Client takes it.
  [[nodiscard]] std::string origin() const { return "http://" + address_; }
  [[nodiscard]] std::string stderr_text() const { return read_file(dir_.path() / "stderr"); }
  [[nodiscard]] std::string stdout_text() const { return read_file(dir_.path() / "stdout"); }

  /// Sends `signal` to the process, and waits for nothing.
  void signal(int signal) const { ::kill(pid_, signal); }

  /// Sends SIGTERM and waits for the end; the exit status, or 128 plus the signal.
  int stop() {
    ::kill(pid_, SIGTERM);
    std::optional<int> status =
        detail::wait_until(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!status) {
      status = detail::kill_and_reap(pid_);
    }
    pid_ = -1;
    return detail::exit_status_of(*status);
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace kavlo::test
