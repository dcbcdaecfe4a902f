#include "tool/threaded_reads.hpp"

#include <sched.h>

#include <algorithm>

namespace kavlo::cli {

std::size_t read_threads(std::size_t members, std::size_t parallel) {
  constexpr std::size_t most = 8;
  constexpr std::size_t members_per_thread = 32;
  std::size_t cpus = 1;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The CPUs this process may run on (taskset, cgroups), not those the machine has.
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cpus = static_cast<std::size_t>(std::max(CPU_COUNT(&allowed), 1));
  }
  const std::size_t by_size = std::max<std::size_t>(members / members_per_thread, 1);
  return std::max<std::size_t>(std::min({cpus, most, parallel, by_size}), 1);
}

}  // namespace kavlo::cli
