#include "exporter/app.hpp"

#include <malloc.h>
#include <signal.h>

#include <kavlo/version.hpp>

#include <cerrno>
#include <ctime>
#include <exception>
#include <iostream>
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

// SIGINT and SIGTERM, blocked in every thread so that one thread can wait for them.
class BlockedStopSignals {
 public:
  BlockedStopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    if (const int error = pthread_sigmask(SIG_BLOCK, &set_, &previous_); error != 0) {
      throw std::system_error(error, std::generic_category(), "cannot block signals");
    }
  }
  BlockedStopSignals(const BlockedStopSignals&) = delete;
  BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;
  ~BlockedStopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  // Waits for one of the signals, or until `limit` has passed when one is given.
  void wait(const std::optional<std::chrono::milliseconds>& limit) const {
    if (!limit) {
      int signal = 0;
      while (sigwait(&set_, &signal) != 0) {
      }
      return;
    }
    const auto end = std::chrono::steady_clock::now() + *limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return;
      }
      timespec wait_time{.tv_sec = static_cast<std::time_t>(left.count() / 1'000'000'000),
                         .tv_nsec = static_cast<long>(left.count() % 1'000'000'000)};
      if (sigtimedwait(&set_, nullptr, &wait_time) >= 0 || errno != EINTR) {
        return;  // a signal, or the time is up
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
  config::Configuration configuration(options.config, config::process_environment());
  if (!configuration.path()) {
    std::cerr << "kavlo-exporter: no configuration file: give --config FILE or set KAVLO_CONFIG\n";
    return 1;
  }
  const BlockedStopSignals signals;
  Server server(options, std::move(configuration), std::cerr);
  const std::string address = server.bind();
  if (options.address_file) {
    try {
      publish_file(*options.address_file, address + "\n",
                   options.stop_after ? std::optional(start + *options.stop_after) : std::nullopt);
    } catch (const PublishStopped& stopped) {
      // Asked for, like any stop: an address file that no one has read yet is no failure.
      std::cerr << "kavlo-exporter: " << stopped.what() << '\n';
      return 0;
    }
  }
  std::cerr << "kavlo-exporter: listening on http://" << address << '\n' << std::flush;
  std::thread stopper([&] {
    signals.wait(options.stop_after);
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
    std::cerr << "kavlo-exporter: " << error.what() << '\n';
    return 1;
  }
}

}  // namespace kavlo::exporter
