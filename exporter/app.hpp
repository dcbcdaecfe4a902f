#pragma once

// kavlo-exporter as a program: its command line, its configuration, its server until a signal
// or --stop-after ends it.

namespace kavlo::exporter {

/// Runs the program; its exit status: 0 after a clean stop, 1 for a failure, 2 for a usage error.
[[nodiscard]] int main(int argc, char** argv);

}  // namespace kavlo::exporter
