#include "exporter/app.hpp"

#include <malloc.h>
#include <signal.h>

#include <kavlo/version.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cmdline/terminal.hpp"
#include "config/settings.hpp"
#include "exporter/options.hpp"
#include "exporter/publish_file.hpp"
#include "exporter/server.hpp"

namespace kavlo::exporter {

namespace {

// SIGINT and SIGTERM (stop) and SIGHUP (reload), blocked in every thread so that one thread
// takes them with sigwait: a reload runs as ordinary code on that thread, never in a handler.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    if (const int error = pthread_sigmask(SIG_BLOCK, &set_, &previous_); error != 0) {
      throw std::system_error(error, std::generic_category(), "cannot block signals");
    }
  }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  // Waits for one of the signals, or until `end` when one is given; the signal, or 0 when the
  // time is up.
  int wait(const std::optional<std::chrono::steady_clock::time_point>& end) const {
    if (!end) {
      int signal = 0;
      while (sigwait(&set_, &signal) != 0) {
      }
      return signal;
    }
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          *end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return 0;
      }
      timespec wait_time{.tv_sec = static_cast<std::time_t>(left.count() / 1'000'000'000),
                         .tv_nsec = static_cast<long>(left.count() % 1'000'000'000)};
      const int signal = sigtimedwait(&set_, nullptr, &wait_time);
      if (signal > 0) {
        return signal;
      }
      if (errno != EINTR) {
        return 0;  // the time is up
      }
    }
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

int run(const ExporterOptions& options) {
  // glibc gives each thread that allocates its own arena and keeps what a probe freed there:
  // with probes spread over the workers, resident memory grew by a group probe's worth per
  // worker (some 15 MiB for 256 devices). Two arenas keep it near one probe's.
  mallopt(M_ARENA_MAX, 2);
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::chrono::steady_clock::time_point> end =
      options.stop_after ? std::optional(start + *options.stop_after) : std::nullopt;
  // Before anything else: a SIGHUP while the file is read is a reload to come, not the end.
  const BlockedSignals signals;
  config::Configuration configuration(options.config, config::process_environment());
  if (!configuration.path()) {
    std::cerr << "kavlo-exporter: no configuration file: give --config FILE or set KAVLO_CONFIG\n";
    return 1;
  }
  Server server(options, std::move(configuration), std::cerr);
  const std::string address = server.bind();
  if (options.address_file) {
    try {
      publish_file(*options.address_file, address + "\n", end);
    } catch (const PublishStopped& stopped) {
      // Asked for, like any stop: an address file that no one has read yet is no failure.
      std::cerr << "kavlo-exporter: " << stopped.what() << '\n';
      return 0;
    }
  }
  std::cerr << "kavlo-exporter: listening on http://" << address << '\n' << std::flush;
  std::thread stopper([&] {
    while (signals.wait(end) == SIGHUP) {
      static_cast<void>(server.reload());  // the server logs the outcome
    }
    server.stop();
  });
  const bool served = server.serve();
  // serve() may also end by itself; the stopper then ends with the signal or the time limit.
  if (!served) {
    // Wakes the stopper's wait for a stop signal, as a stop signal would; it kills nothing.
    pthread_kill(stopper.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  }
  stopper.join();
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const ExporterOptions options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help) {
      std::cout << usage_text(cmdline::terminal_width());
      return 0;
    }
    if (options.version) {
      std::cout << "kavlo-exporter (version " << kavlo::version << ")\n";
      return 0;
    }
    return run(options);
  } catch (const UsageError& error) {
    std::cerr << "kavlo-exporter: " << error.what() << "\nTry 'kavlo-exporter --help'.\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "kavlo-exporter: " << load_failure(error) << '\n';
    return 1;
  }
}

}  // namespace kavlo::exporter
