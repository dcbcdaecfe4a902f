#pragma once

// One probe: every device of a target read once, concurrently, by a deadline; and its figures in
// the Prometheus text format.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavlo/fleet.hpp>

#include "exporter/target.hpp"

namespace kavlo::exporter {

/// What reading one device gave: its status, or the failure that ended the read.
struct DeviceReading {
  std::string label;
  std::optional<DeviceStatus> status;
  std::exception_ptr failure;
};

/// Reads every device of `plan` with one status exchange each, under the plan's bound on
/// concurrent exchanges. A device not done by `deadline` fails with TimeoutError.
[[nodiscard]] std::vector<DeviceReading> read_devices(
    ProbePlan plan, std::chrono::steady_clock::time_point deadline);

/// The probe's figures: per device `kavlo_up`, and for a device that answered its info, mains,
/// totals and outputs; then the probe's duration. A figure the device didn't send (or sent as
/// anything but a number) is left out.
[[nodiscard]] std::string probe_metrics(const std::vector<DeviceReading>& readings,
                                        std::chrono::duration<double> elapsed);

/// A short name for the kind of a failure: timeout, transport, auth, reply, document or settings.
[[nodiscard]] std::string_view failure_kind(const std::exception_ptr& failure);

/// Every kind that failure_kind gives.
inline constexpr std::string_view failure_kinds[] = {"timeout", "transport", "auth",
                                                     "reply",   "document",  "settings"};

/// A failure's message, for logs and errors; messages of the library never hold a password.
[[nodiscard]] std::string failure_message(const std::exception_ptr& failure);

}  // namespace kavlo::exporter
