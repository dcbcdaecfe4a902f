#include "sim/app.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "cmdline/terminal.hpp"
#include "sim/errors.hpp"
#include "sim/files.hpp"
#include "sim/options.hpp"
#include "sim/simulator.hpp"

namespace kavlo::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Blocks SIGINT and SIGTERM for the calling thread, and so for the threads it starts, so that
// they are only ever taken by wait_for_stop(); restores the old mask when done.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    if (const int error = pthread_sigmask(SIG_BLOCK, &set_, &previous_); error != 0) {
      throw SetupError(std::string("cannot block signals: ") + std::strerror(error));
    }
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

  [[nodiscard]] const sigset_t& set() const { return set_; }

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) {
    throw SetupError(std::string("cannot ignore SIGPIPE: ") + std::strerror(errno));
  }
}

// Waits for SIGINT or SIGTERM, or until `deadline`.
void wait_for_stop(const sigset_t& signals, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (!deadline) {
      int signal_number = 0;
      if (sigwait(&signals, &signal_number) == 0) {
        return;
      }
      continue;
    }
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return;
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole);
    const timespec timeout{static_cast<time_t>(whole.count()), static_cast<long>(nanos.count())};
    if (sigtimedwait(&signals, nullptr, &timeout) > 0) {
      return;
    }
    if (errno != EAGAIN && errno != EINTR) {
      throw SetupError(std::string("cannot wait for signals: ") + std::strerror(errno));
    }
  }
}

std::optional<Clock::time_point> deadline_after(
    const std::optional<std::chrono::duration<double>>& stop_after, Clock::time_point start) {
  if (!stop_after) {
    return std::nullopt;
  }
  return start + std::chrono::duration_cast<Clock::duration>(*stop_after);
}

int run(const Options& options, std::ostream& out, std::ostream& err) {
  const Clock::time_point start = Clock::now();
  const StopSignalsBlocked blocked;
  ignore_sigpipe();

  const std::optional<Clock::time_point> deadline = deadline_after(options.stop_after, start);
  std::optional<Simulator> started;
  try {
    started.emplace(options, err, deadline);
  } catch (const StoppedBeforeReady& stopped) {
    err << "kavlo-sim: " << stopped.what() << "\n";
    return 0;
  }
  Simulator& simulator = *started;
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
  std::thread server([&] {
    if (!simulator.serve()) {
      failed = true;
    }
    finished = true;
    if (failed) {
      // Wakes the wait below, which otherwise only a signal or the deadline would end.
      kill(getpid(), SIGTERM);
    }
  });
  // The URL is announced once the server accepts, so that a stop right after it takes effect.
  while (!simulator.serving() && !finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  bool announced = false;
  try {
    if (!finished) {
      std::string lines;
      for (const std::string& url : simulator.urls()) {
        lines += url + "\n";
      }
      // Standard output first: whoever waits for the URL file may read that output next.
      out << lines << std::flush;
      if (options.url_file) {
        write_file_atomically(*options.url_file, lines, deadline);
      }
      announced = true;
      wait_for_stop(blocked.set(), deadline);
    }
  } catch (...) {
    simulator.stop();
    server.join();
    throw;
  }
  simulator.stop();
  server.join();
  if (failed || !announced) {
    err << "kavlo-sim: " << simulator.failure().value_or("the server stopped unexpectedly") << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int run_main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  try {
    const CommandLine command_line = parse_command_line(args);
    switch (command_line.mode) {
      case CommandLine::Mode::help:
        out << help_text(cmdline::terminal_width()) << std::flush;
        return 0;
      case CommandLine::Mode::version:
        out << version_text() << std::flush;
        return 0;
      case CommandLine::Mode::run:
        break;
    }
    return run(command_line.options, out, err);
  } catch (const UsageError& error) {
    err << "kavlo-sim: " << error.what() << "\nTry 'kavlo-sim --help' for more information.\n";
    return 2;
  } catch (const StoppedBeforeReady& stopped) {
    // Asked for, like any stop: a URL file that no one has read yet is no failure.
    err << "kavlo-sim: " << stopped.what() << "\n";
    return 0;
  } catch (const std::exception& error) {
    err << "kavlo-sim: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace kavlo::sim
