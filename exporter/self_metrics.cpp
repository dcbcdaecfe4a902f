/*
 * Keeps the exporter's own counts under one mutex: each recording method takes the lock to change
 * its fields, and text() takes the same lock to render all of them, so a scrape never sees half of
 * an update. The failure kinds and refusal reasons start at zero. A name passed later that isn't
 * among them becomes a new series, since operator[] inserts it. probe_started and probe_ended must
 * pair: only probe_ended lowers the unsigned in_flight_.
 */
#include "exporter/self_metrics.hpp"

#include <vector>

#include <kavlo/failure_kind.hpp>

#include "exporter/metrics_text.hpp"
#include "exporter/probe.hpp"

namespace kavlo::exporter {

namespace {
// The three reasons the server passes to refused().
constexpr std::string_view refusal_reasons[] = {"target", "busy", "request"};
}

SelfMetrics::SelfMetrics() {
  // Every series from the start, so that rates and alerts see a zero rather than nothing.
  for (const FailureKind kind : probe_failure_kinds) {
    device_failures_.emplace(failure_kind_name(kind), 0);
  }
  for (const std::string_view reason : refusal_reasons) {
    refusals_.emplace(reason, 0);
  }
}

void SelfMetrics::probe_started() {
  const std::lock_guard lock(mutex_);
  ++probes_;
  ++in_flight_;
}

void SelfMetrics::probe_ended(std::chrono::duration<double> elapsed) {
  const std::lock_guard lock(mutex_);
  --in_flight_;
  ++duration_count_;
  duration_sum_ += elapsed.count();
  // Buckets are cumulative: 0.03 s counts in every bucket from 0.05 up, six of them. A probe over
  // 10 s counts in none, only in duration_count_, which the +Inf bucket shows.
  for (std::size_t i = 0; i < duration_buckets.size(); ++i) {
    if (elapsed.count() <= duration_buckets[i]) {
      ++bucket_counts_[i];
    }
  }
}

void SelfMetrics::device_failed(std::string_view kind) {
  const std::lock_guard lock(mutex_);
  // A kind not seen before is inserted at zero, then counted.
  ++device_failures_[std::string(kind)];
}

void SelfMetrics::refused(std::string_view reason) {
  const std::lock_guard lock(mutex_);
  ++refusals_[std::string(reason)];
}

void SelfMetrics::config_loaded(bool success, double unix_time) {
  const std::lock_guard lock(mutex_);
  last_load_successful_ = success;
  // A failed load keeps the time of the last success.
  if (success) {
    last_success_time_ = unix_time;
  }
}

std::string SelfMetrics::text() const {
  const std::lock_guard lock(mutex_);
  Family probes{"kavlo_exporter_probes_total", "Probes begun.", "counter", {}};
  probes.add({}, static_cast<double>(probes_));
  Family in_flight{"kavlo_exporter_probes_in_flight", "Probes under way now.", "gauge", {}};
  in_flight.add({}, static_cast<double>(in_flight_));
  Family failures{"kavlo_exporter_device_failures_total",
                  "Devices that a probe could not read, by kind of failure.",
                  "counter",
                  {}};
  // The map keeps the series sorted by label, the same order at every scrape.
  for (const auto& [kind, count] : device_failures_) {
    failures.add({{"kind", kind}}, static_cast<double>(count));
  }
  Family refusals{"kavlo_exporter_probes_refused_total",
                  "Probe requests refused, by reason: an unknown target, no free place, no "
                  "target.",
                  "counter",
                  {}};
  for (const auto& [reason, count] : refusals_) {
    refusals.add({{"reason", reason}}, static_cast<double>(count));
  }
  Family durations{
      "kavlo_exporter_probe_duration_seconds", "How long probes took.", "histogram", {}};
  for (std::size_t i = 0; i < duration_buckets.size(); ++i) {
    durations.samples.push_back({"_bucket",
                                 {{"le", sample_value(duration_buckets[i])}},
                                 static_cast<double>(bucket_counts_[i])});
  }
  // Every probe is at or below +Inf, so this bucket is the count.
  durations.samples.push_back({"_bucket", {{"le", "+Inf"}}, static_cast<double>(duration_count_)});
  durations.samples.push_back({"_sum", {}, duration_sum_});
  durations.samples.push_back({"_count", {}, static_cast<double>(duration_count_)});
  Family reload_successful{"kavlo_exporter_config_last_reload_successful",
                           "Whether the last load of the configuration file succeeded (1) or "
                           "failed, keeping the configuration before it (0).",
                           "gauge",
                           {}};
  reload_successful.add({}, last_load_successful_ ? 1 : 0);
  Family reload_time{"kavlo_exporter_config_last_reload_success_timestamp_seconds",
                     "When the configuration file was last loaded successfully, at the start or "
                     "by a reload.",
                     "gauge",
                     {}};
  // Stays 0 until a load succeeds.
  reload_time.add({}, last_success_time_);
  return render({probes, in_flight, failures, refusals, durations, reload_successful, reload_time});
}

}  // namespace kavlo::exporter
