// A sequential stand-in for the fleet: each member's job runs to its end before the next starts.
// It makes the same exchanges as the event-loop core that replaces it.
#include "kavlo/fleet.hpp"

#include <stdexcept>

namespace kavlo {

// Members keep their construction order: slot i of every result vector belongs to members[i].
struct Fleet::State {
  std::vector<FleetMember> members;
  FleetOptions options;
};

Fleet::Fleet(std::vector<FleetMember> members, FleetOptions options)
    : state_(std::make_unique<State>(State{std::move(members), options})) {}
Fleet::Fleet(Fleet&&) noexcept = default;
Fleet& Fleet::operator=(Fleet&&) noexcept = default;
Fleet::~Fleet() = default;
std::size_t Fleet::size() const noexcept {
  return state_->members.size();
}

namespace {
// Copies the member's options with skip_init set, so constructing the device makes no exchange;
// get_info uses it as made, while the others call init() first.
JsonDevice make(const FleetMember& m) {
  JsonDeviceOptions o = m.options;
  o.skip_init = true;
  return JsonDevice(m.url, std::move(o));
}
// Reads the name, serial number and output count, so it is called only after init().
DeviceIdentity identity(const JsonDevice& d) {
  return {d.DeviceName, d.SerialNumber, d.NumOutputs};
}
}  // namespace

std::vector<MemberResult<DeviceStatus>> Fleet::read_status() {
  // Always throws, so callers of read_status get no per-member results here.
  throw std::logic_error("Fleet::read_status is not available in the sequential fleet");
}

std::vector<MemberResult<nlohmann::ordered_json>> Fleet::get_info() {
  std::vector<MemberResult<nlohmann::ordered_json>> r(size());
  // Each member gets a fresh device; an exception from any step lands in that member's failure and
  // the loop moves on.
  for (std::size_t i = 0; i < size(); ++i) {
    try {
      auto d = make(state_->members[i]);
      r[i].value = d.get_info();
    } catch (...) {
      r[i].failure = std::current_exception();
    }
  }
  return r;
}

std::vector<MemberResult<std::vector<OUTPUT>>> Fleet::get_outputs(const SelectOutputs& select) {
  std::vector<MemberResult<std::vector<OUTPUT>>> r(size());
  for (std::size_t i = 0; i < size(); ++i) {
    try {
      auto d = make(state_->members[i]);
      d.init();
      // An exception thrown by select is recorded as this member's failure, like a device error.
      auto ids = select(i, identity(d));
      r[i].value = d.get_outputs_filtered(ids).collect();
    } catch (...) {
      r[i].failure = std::current_exception();
    }
  }
  return r;
}

std::vector<MemberResult<nlohmann::ordered_json>> Fleet::set_outputs(const DecideActions& decide) {
  std::vector<MemberResult<nlohmann::ordered_json>> r(size());
  for (std::size_t i = 0; i < size(); ++i) {
    try {
      auto d = make(state_->members[i]);
      d.init();
      d.set_outputs(decide(i, identity(d)));
      // Success is recorded as an empty JSON object.
      r[i].value = nlohmann::ordered_json::object();
    } catch (...) {
      r[i].failure = std::current_exception();
    }
  }
  return r;
}

}  // namespace kavlo
