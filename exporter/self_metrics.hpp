#pragma once

// The exporter's own figures, for /metrics: probes, their failures by kind, refusals, probes under
// way, how long probes take, and how the last load of the configuration went. Shared by the
// server's threads.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kavlo::exporter {

class SelfMetrics {
 public:
  SelfMetrics();

  /// A probe began; `probe_ended` must follow.
  void probe_started();
  /// A probe ended after `elapsed`.
  void probe_ended(std::chrono::duration<double> elapsed);
  /// One device of a probe failed with a failure of `kind` (a word of kavlo::failure_kind_name).
  void device_failed(std::string_view kind);
  /// A probe request was refused: "target" (not configured), "busy" (every probe place taken) or
  /// "request" (no target).
  void refused(std::string_view reason);

  /// A load of the configuration file (the one at the start, or a reload) ended: whether it
  /// succeeded, and when, in seconds since the epoch.
  void config_loaded(bool success, double unix_time);

  /// The figures in the Prometheus text format.
  [[nodiscard]] std::string text() const;

  /// Upper bounds of the duration histogram's buckets, in seconds.
  static constexpr std::array<double, 10> duration_buckets{0.005, 0.01, 0.025, 0.05, 0.1,
                                                           0.25,  0.5,  1,     2.5,  10};

 private:
  mutable std::mutex mutex_;
  std::uint64_t probes_ = 0;
  std::uint64_t in_flight_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> device_failures_;
  std::map<std::string, std::uint64_t, std::less<>> refusals_;
  std::array<std::uint64_t, duration_buckets.size()> bucket_counts_{};
  std::uint64_t duration_count_ = 0;
  double duration_sum_ = 0;
  bool last_load_successful_ = false;
  double last_success_time_ = 0;
};

}  // namespace kavlo::exporter
