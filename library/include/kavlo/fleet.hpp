#pragma once

/// Many devices at once: reads and writes of every member run concurrently on one event loop in
/// the calling thread, under a bound on concurrent exchanges. Each member gets its own result.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavlo/action_map.hpp"
#include "kavlo/exchange.hpp"
#include "kavlo/json_device.hpp"
#include "kavlo/output.hpp"

namespace kavlo {

/// A member of a fleet: its URL and how to reach it, exactly as for a JsonDevice. Each member's
/// `on_exchange` is called on the thread that runs the fleet.
struct FleetMember {
  std::string url{};
  JsonDeviceOptions options{};  ///< skip_init is ignored: a fleet reads nothing until asked
};

/// Options of a Fleet, for designated initialisers.
struct FleetOptions {
  std::size_t parallel = 32;  ///< at most this many exchanges at once (0 counts as 1)
  /// When every operation must have ended: an exchange under way then ends with TimeoutError
  /// "Exchange with URL did not end before the deadline", and one not yet started fails so
  /// without being sent. Each exchange still keeps its own timeout when that ends it sooner.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

/// A device's identity, as `Device::init` reads it from the status document.
struct DeviceIdentity {
  std::string DeviceName{};
  std::string SerialNumber = "Unknown";
  std::int64_t NumOutputs = 0;
};

/// What one member's job gave: its value, or the failure that ended it (exactly the failure the
/// same operation on a JsonDevice would have thrown).
template <typename Value>
struct MemberResult {
  std::optional<Value> value{};
  std::exception_ptr failure{};
  [[nodiscard]] bool ok() const noexcept { return failure == nullptr; }
};

/// The status document of one read: identity, the device information (the document without
/// "Outputs", as `JsonDevice::get_info`) and every output record.
struct DeviceStatus {
  DeviceIdentity identity{};
  nlohmann::ordered_json info{};
  std::vector<OUTPUT> outputs{};
};

/// Runs jobs over many devices. Each operation runs every member's job to its end (a failed
/// member doesn't stop the others) and returns one result per member, in the members' order.
/// Every member's exchanges are the ones a JsonDevice makes for the same calls, with the same
/// checks and the same failures; no control document is ever sent twice.
///
/// A member's exchange waits for a free place under `FleetOptions::parallel` before it starts;
/// its timeout counts from then. The TLS context of each distinct certificate setting (its trust
/// store loaded) is built once per fleet, when first needed; host names are looked up on the
/// process's lookup threads, left behind at an exchange's deadline as by a JsonDevice. A member
/// without credentials fails every job with AuthError "No auth provided.".
///
/// Thread safety: a Fleet is used from one thread at a time; its operations block that thread
/// until every member's job has ended. Callbacks run on that thread, one at a time. Distinct
/// fleets are independent.
///
///     kavlo::Fleet fleet({{"http://pdu1/kavlo.json", {.auth_rw = creds}},
///                         {"http://pdu2/kavlo.json", {.auth_rw = creds}}});
///     for (const auto& result : fleet.read_status()) { /* result.value->outputs ... */ }
class Fleet {
 public:
  explicit Fleet(std::vector<FleetMember> members, FleetOptions options = {});
  Fleet(Fleet&&) noexcept;
  Fleet& operator=(Fleet&&) noexcept;
  ~Fleet();

  /// The number of members; 0 for a fleet moved from.
  [[nodiscard]] std::size_t size() const noexcept;

  /// One read exchange per member: its whole status.
  [[nodiscard]] std::vector<MemberResult<DeviceStatus>> read_status();

  /// One read exchange per member: `get_info` of each.
  [[nodiscard]] std::vector<MemberResult<nlohmann::ordered_json>> get_info();

  /// Chooses the outputs to read of member `index` once its identity is known; throwing ends that
  /// member's job with the failure.
  using SelectOutputs =
      std::function<std::vector<OutputId>(std::size_t index, const DeviceIdentity& identity)>;

  /// Per member what `init()` then `get_outputs_filtered(select(...)).collect()` do on a
  /// JsonDevice: one read exchange for the identity, then `select`, then one read exchange for
  /// the outputs (UnknownOutputId for an ID the device lacks).
  [[nodiscard]] std::vector<MemberResult<std::vector<OUTPUT>>> get_outputs(
      const SelectOutputs& select);

  /// Chooses the actions for member `index` once its identity is known; throwing ends that
  /// member's job with the failure, before anything is sent.
  using DecideActions = std::function<ActionMap(std::size_t index, const DeviceIdentity& identity)>;

  /// Per member what `init()` then `set_outputs(decide(...))` do on a JsonDevice: one read
  /// exchange for the identity, then `decide`, then the write-access check and one control
  /// exchange. The value holds the checked reply document of the control exchange.
  [[nodiscard]] std::vector<MemberResult<nlohmann::ordered_json>> set_outputs(
      const DecideActions& decide);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kavlo
