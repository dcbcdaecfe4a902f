#pragma once

// A one-way stop flag that threads can wait on, so that a hanging or dripping reply ends as
// soon as the simulator stops.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kavlo::sim {

class StopSignal {
 public:
  /// Sets the flag and wakes every waiter; later calls do nothing.
  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
    }
    changed_.notify_all();
  }

  [[nodiscard]] bool requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  /// Waits up to `timeout`; true when the stop was requested meanwhile (or before).
  template <class Rep, class Period>
  [[nodiscard]] bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return requested_; });
  }

  /// Waits until the stop is requested.
  void wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return requested_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool requested_ = false;
};

}  // namespace kavlo::sim
