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
#include "kavlo/exceptions.hpp"
#include "kavlo/exchange.hpp"
#include "kavlo/json_device.hpp"
#include "kavlo/output.hpp"
#include "kavlo/tls_cache.hpp"

namespace kavlo {

/// A member of a fleet: its URL and how to reach it, exactly as for a JsonDevice. Each member's
/// `on_exchange` and `on_control` are called on the thread that runs the fleet.
struct FleetMember {
  std::string url{};
  JsonDeviceOptions options{};  ///< skip_init is ignored: a fleet reads nothing until asked
};

/// Stop signals caught from construction to destruction, across several fleet operations and the
/// pauses between them: while one lives, its signals' default action doesn't apply. Give it to
/// each fleet as FleetOptions::watch, so that a signal that came before an operation began still
/// stops that operation. The first of its signals to come is kept; later ones are caught too.
///
/// Thread safety: used from one thread at a time, the thread that runs the fleets.
class StopSignals {
 public:
  explicit StopSignals(std::vector<int> signals);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  [[nodiscard]] const std::vector<int>& signals() const noexcept;

  /// The first signal that has come, if one has.
  [[nodiscard]] std::optional<int> caught();

  /// Waits until `until`, or less when a signal comes (or had come); returns caught().
  std::optional<int> wait_until(std::chrono::steady_clock::time_point until);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Options of a Fleet, for designated initialisers.
struct FleetOptions {
  std::size_t parallel = 32;  ///< at most this many exchanges at once (0 counts as 1)
  /// When every operation must have ended: an exchange under way then ends with TimeoutError
  /// "Exchange with URL did not end before the deadline", and one not yet started fails so
  /// without being sent. Each exchange still keeps its own timeout when that ends it sooner.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  /// Signals (such as SIGINT, SIGTERM) that stop an operation while it runs: when one comes, the
  /// exchanges under way end at once, no exchange starts any more, and each member whose job
  /// hadn't ended fails with Interrupted. The operation then returns as usual, and
  /// `Fleet::stop_signal()` names the signal. Each operation catches them only while it runs.
  std::vector<int> stop_signals{};
  /// With stop_signals: a watch that outlives the fleet, asked as each operation begins (once the
  /// operation watches its own signals, before anything is sent). A signal it has caught stops the
  /// operation at once, as if that signal had come during it.
  StopSignals* watch = nullptr;
  /// Where the fleet takes its TLS contexts from and keeps its TLS sessions, so that later fleets
  /// given the same cache, on any thread, make short handshakes with the same devices; it must
  /// outlive the fleet. Without one, the fleet keeps its own for as long as it lives.
  TlsCache* tls_cache = nullptr;
  /// Whether TLS sessions are kept for later exchanges (see Fleet). False for a fleet whose
  /// members are each contacted once, or whose reads share their connection anyway
  /// (get_outputs): then no session outlives its connection, and the fleet's memory doesn't
  /// grow with its members.
  bool keep_tls_sessions = true;
};

/// The failure of a member whose job a stop signal ended (FleetOptions::stop_signals): nothing
/// was sent to it after the signal.
class Interrupted : public KavloException {
 public:
  /// `switching`: whether the job was one of set_outputs; `under_way`: whether its control
  /// document was on its way then, so that the device may or may not have switched.
  Interrupted(int signal, bool switching, bool under_way);
  [[nodiscard]] int signal() const noexcept { return signal_; }
  [[nodiscard]] bool under_way() const noexcept { return under_way_; }

 private:
  int signal_;
  bool under_way_;
};

/// Fleet::set_outputs refused to switch anything: two members would have been switched as one
/// device. Nothing was sent to any member.
class SameDevice : public KavloException {
 public:
  /// What tells that the members are, or may be, one device.
  enum class Evidence {
    address,        ///< both identity reads reached one address, port and path
    serial_number,  ///< both status documents report one "SerialNumber"
  };
  /// `shared`: the address, port and path ("127.0.0.1:8080/kavlo.json"), or the serial number
  /// (as the device sent it); `first_url` and `second_url` as messages show them (no password).
  SameDevice(std::size_t first, std::size_t second, Evidence evidence, std::string shared,
             std::string first_url, std::string second_url);
  /// The members' indexes, the first one first.
  [[nodiscard]] std::size_t first() const noexcept { return first_; }
  [[nodiscard]] std::size_t second() const noexcept { return second_; }
  [[nodiscard]] Evidence evidence() const noexcept { return evidence_; }
  [[nodiscard]] const std::string& shared() const noexcept { return shared_; }
  [[nodiscard]] const std::string& first_url() const noexcept { return first_url_; }
  [[nodiscard]] const std::string& second_url() const noexcept { return second_url_; }
  /// "both reach 127.0.0.1:8080/kavlo.json", "both report serial number 'KS-1'": the evidence as
  /// a message shows it, the device's text escaped.
  [[nodiscard]] std::string evidence_text() const;

 private:
  std::size_t first_;
  std::size_t second_;
  Evidence evidence_;
  std::string shared_;
  std::string first_url_;
  std::string second_url_;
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
/// At most `FleetOptions::parallel` members are worked on at once, taken up in their order, and a
/// member's exchange waits for a free place under that bound before it starts; its timeout counts
/// from then. get_outputs makes a member's two reads on one connection where the device keeps it
/// open (a read whose kept connection the device closed before sending any reply is made again
/// on a new connection); a control document always goes on a connection of its own. The TLS context
/// of each distinct certificate setting (its trust store loaded) is built once per fleet, when
/// first needed, and the last TLS session of each member's host and port is kept for its next
/// exchange, in this operation or a later one, so that a fleet used again makes short handshakes
/// where the device allows them (with FleetOptions::tls_cache, contexts and sessions come from
/// there instead); host names are looked up on the process's lookup threads, left behind at an
/// exchange's deadline as by a JsonDevice. A member without credentials fails every job with
/// AuthError "No auth provided.".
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

  /// Takes the results of a streamed operation one member at a time: the member's index in the
  /// fleet and what its job gave.
  template <typename Value>
  using ResultSink = std::function<void(std::size_t index, MemberResult<Value>&& result)>;

  /// One read exchange per member: its whole status.
  [[nodiscard]] std::vector<MemberResult<DeviceStatus>> read_status();

  /// read_status(), get_info() and get_outputs(select) streamed: the same jobs, each
  /// result handed to `sink` instead of returned, in the members' order, as soon as that member
  /// and every member before it have ended, and let go of once `sink` returns. A fleet works
  /// through its members roughly in their order, so what an operation holds depends on
  /// FleetOptions::parallel and not on the number of members (a member that takes long holds
  /// back the results after it). `sink` runs on the fleet's thread, between exchanges. When it
  /// throws, it isn't called again, and its failure is rethrown once every job has ended.
  void stream_status(const ResultSink<DeviceStatus>& sink);

  /// read_status() for some members only, named by their index in the fleet (each at most once,
  /// in any order): one result per index, in the order given; the other members see nothing.
  /// Throws std::out_of_range for an index past the members, std::invalid_argument for an index
  /// given twice, before anything is sent.
  [[nodiscard]] std::vector<MemberResult<DeviceStatus>> read_status(
      const std::vector<std::size_t>& indexes);

  /// One read exchange per member: `get_info` of each.
  [[nodiscard]] std::vector<MemberResult<nlohmann::ordered_json>> get_info();
  /// get_info(), streamed as stream_status(sink).
  void stream_info(const ResultSink<nlohmann::ordered_json>& sink);

  /// Chooses the outputs to read of member `index` once its identity is known; throwing ends that
  /// member's job with the failure.
  using SelectOutputs =
      std::function<std::vector<OutputId>(std::size_t index, const DeviceIdentity& identity)>;

  /// Per member what `init()` then `get_outputs_filtered(select(...)).collect()` do on a
  /// JsonDevice: one read exchange for the identity, then `select`, then one read exchange for
  /// the outputs (UnknownOutputId for an ID the device lacks).
  [[nodiscard]] std::vector<MemberResult<std::vector<OUTPUT>>> get_outputs(
      const SelectOutputs& select);
  /// get_outputs(select), streamed as stream_status(sink).
  void stream_outputs(const SelectOutputs& select, const ResultSink<std::vector<OUTPUT>>& sink);

  /// Chooses the actions for member `index` once its identity is known; throwing ends that
  /// member's job with the failure, before anything is sent.
  using DecideActions = std::function<ActionMap(std::size_t index, const DeviceIdentity& identity)>;

  /// Per member what `init()` then `set_outputs(decide(...))` do on a JsonDevice: one read
  /// exchange for the identity, then `decide`, then the write-access check and one control
  /// exchange. The value holds the checked reply document of the control exchange.
  ///
  /// No control document is sent before every member's identity has been read, so that one
  /// device named twice is never switched twice: when two members that are to be switched
  /// reached one address, port and path with their identity reads (after name resolution, an
  /// IPv4 address mapped into IPv6 counting as IPv4), or report one non-empty serial number,
  /// nothing is sent to any member and SameDevice is thrown, naming the first such pair.
  [[nodiscard]] std::vector<MemberResult<nlohmann::ordered_json>> set_outputs(
      const DecideActions& decide);

  /// set_outputs(decide) for some members only, named as for read_status(indexes): `decide` and
  /// SameDevice name members by their index in the fleet, results come in the order given, and
  /// only these members are compared with each other.
  [[nodiscard]] std::vector<MemberResult<nlohmann::ordered_json>> set_outputs(
      const DecideActions& decide, const std::vector<std::size_t>& indexes);

  /// The stop signal that ended the last operation early (see FleetOptions::stop_signals).
  [[nodiscard]] std::optional<int> stop_signal() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kavlo
