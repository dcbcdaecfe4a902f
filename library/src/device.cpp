#include "kavlo/device.hpp"

#include <ostream>
#include <utility>

#include "output_index.hpp"
#include "write_access.hpp"

namespace kavlo {

std::vector<OUTPUT> Device::get_outputs() {
  return _get_outputs();
}

FilteredOutputs Device::get_outputs_filtered(std::vector<OutputId> ids) & {
  return FilteredOutputs(*this, std::move(ids));
}

OUTPUT Device::get_output(OutputId id) {
  std::vector<OUTPUT> outputs = get_outputs();
  for (OUTPUT& output : outputs) {
    if (detail::numeric_id(output.ID) == id) {
      return std::move(output);
    }
  }
  throw UnknownOutputId(detail::invalid_output_id);
}

void Device::set_outputs(const ActionMap& actions) {
  detail::check_write_access(_write_access);
  _set_outputs(actions);
}

void Device::set_output(OutputId id, ACTION action) {
  set_outputs(ActionMap{{id, action}});
}

std::string Device::to_string() const {
  return "<Kavlo " + DeviceName + " [" + SerialNumber + "]>";
}

std::ostream& operator<<(std::ostream& out, const Device& device) {
  return out << device.to_string();
}

}  // namespace kavlo
