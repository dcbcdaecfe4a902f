#pragma once

// The exporter's build and its process, for /metrics: kavlo_exporter_build_info, and the process
// figures under the names, types and help texts that Prometheus's client libraries give them on
// Linux, read from /proc as they read them.

#include <vector>

#include "exporter/metrics_text.hpp"

namespace kavlo::exporter {

/// kavlo_exporter_build_info 1, labelled by version, revision (the git commit, or "unknown")
/// and compiler.
[[nodiscard]] Family build_info_family();

/// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
/// process_start_time_seconds, process_open_fds and process_max_fds, as far as /proc tells them:
/// a figure that can't be read is left out (an unlimited descriptor limit too).
[[nodiscard]] std::vector<Family> process_families();

}  // namespace kavlo::exporter
