#pragma once

// The descriptors a run may open, and how many exchanges they leave room for: each exchange
// holds a socket, and a name lookup reads files of its own while it runs.

#include <cstddef>

namespace kavlo::cli {

/// How many exchanges may run at once, at most `wanted`, at least 1: the limit on open files
/// (its soft limit raised towards the hard one first, when `wanted` needs more), less the
/// descriptors open now and a reserve for the event loop, signals and certificate files, at two
/// descriptors per exchange.
[[nodiscard]] std::size_t exchanges_within_open_files(std::size_t wanted);

}  // namespace kavlo::cli
