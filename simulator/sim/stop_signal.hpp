#pragma once

// A one-way stop flag, so that a streamed reply ends as soon as the simulator stops.

#include <atomic>

namespace kavlo::sim {

class StopSignal {
 public:
  /// Sets the flag; later calls do nothing.
  void request() { requested_.store(true); }

  [[nodiscard]] bool requested() const { return requested_.load(); }

 private:
  std::atomic<bool> requested_{false};
};

}  // namespace kavlo::sim
