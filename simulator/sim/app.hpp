#pragma once

// The kavlo-sim program: command line, start, announcement of the URL, and the wait for a
// stop signal or the --stop-after time.

#include <ostream>
#include <span>
#include <string>

namespace kavlo::sim {

/// Runs kavlo-sim with `args` (the arguments after the program name) and returns the exit
/// status: 0 after help, version or a clean stop, 2 on a usage error, 1 on any other failure.
/// The device URL goes to `out` once the device is ready; messages and the request log go to
/// `err`. Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts)
/// while running, to receive them synchronously, and ignores SIGPIPE.
[[nodiscard]] int run_main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace kavlo::sim
