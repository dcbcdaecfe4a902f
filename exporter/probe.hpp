#pragma once

// One probe: every device of a target read once, concurrently, by a deadline; and its figures in
// the Prometheus text format, with the loads that name the devices' outputs.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kavlo/failure_kind.hpp>
#include <kavlo/fleet.hpp>

#include "exporter/target.hpp"

namespace kavlo::exporter {

/// What reading one device gave: its status, or the failure that ended the read; and which of
/// its outputs the probe exports.
struct DeviceReading {
  std::string label;
  std::optional<DeviceStatus> status;
  std::exception_ptr failure;
  config::OutputSelection outputs;
};

/// One kavlo_load_info series: a load, the `device` label of a probed device, and the ID of an
/// output of it that the load names.
struct LoadLabel {
  std::string load;
  std::string device;
  std::size_t output = 0;

  friend bool operator==(const LoadLabel&, const LoadLabel&) = default;
};

/// Reads every device of `plan` with one status exchange each, under the plan's bound on
/// concurrent exchanges. A device not done by `deadline` fails with TimeoutError. With `tls`, the
/// HTTPS devices' TLS contexts and sessions come from it and stay there for later probes.
[[nodiscard]] std::vector<DeviceReading> read_devices(
    ProbePlan plan, std::chrono::steady_clock::time_point deadline, TlsCache* tls = nullptr);

/// read_devices, each reading handed to `take` instead, in the plan's order, as soon as it and
/// every reading before it are known, so that a probe holds a handful of readings at a time.
void read_devices(ProbePlan plan, std::chrono::steady_clock::time_point deadline, TlsCache* tls,
                  const std::function<void(DeviceReading&&)>& take);

/// The kavlo_load_info series of a probe of `plan`: for each member whose settings were resolved,
/// in order, the outputs that `loads` holds for its device (by URL identity) and that the member
/// exports, each series once.
[[nodiscard]] std::vector<LoadLabel> load_labels(const ProbePlan& plan, const LoadIndex& loads);

/// A probe's text, written as the devices' readings come, one at a time and in the probe's
/// order: each family keeps the text of its samples so far, never a reading or a sample, so that
/// a reading may go as soon as it is added. The text is probe_metrics' for the same readings.
class ProbeText {
 public:
  ProbeText();
  ProbeText(const ProbeText&) = delete;
  ProbeText& operator=(const ProbeText&) = delete;
  ~ProbeText();

  /// Writes the figures of the next device.
  void add(const DeviceReading& reading);

  /// The whole text: the devices' families, kavlo_load_info for `loads` and the probe's
  /// duration. The families' texts are moved into it; nothing is to be added after.
  [[nodiscard]] std::string finish(const std::vector<LoadLabel>& loads,
                                   std::chrono::duration<double> elapsed);

 private:
  struct Families;
  std::unique_ptr<Families> families_;
};

/// The probe's figures: per device `kavlo_up`, and for a device that answered its info, uptime,
/// mains, totals and the outputs it exports (all, or the selected ones in their order); then
/// kavlo_load_info for `loads`; then the probe's duration. A figure the device didn't send (or
/// sent as anything but a number) is left out.
[[nodiscard]] std::string probe_metrics(const std::vector<DeviceReading>& readings,
                                        std::chrono::duration<double> elapsed,
                                        const std::vector<LoadLabel>& loads = {});

/// The selected outputs of a device that answered which its status lacks, in the selection's
/// order: none when the reading exports all outputs or failed.
[[nodiscard]] std::vector<config::SelectedOutput> missing_outputs(const DeviceReading& reading);

/// The kinds of failure (kavlo::failure_kind) that reading a device's status can end in: a probe
/// sends no command words, switches nothing and catches no signal.
inline constexpr FailureKind probe_failure_kinds[] = {
    FailureKind::timeout,    FailureKind::transport, FailureKind::tls,      FailureKind::auth,
    FailureKind::permission, FailureKind::reply,     FailureKind::document, FailureKind::settings};

/// A failure's message, for logs and errors; messages of the library never hold a password.
[[nodiscard]] std::string failure_message(const std::exception_ptr& failure);

}  // namespace kavlo::exporter
