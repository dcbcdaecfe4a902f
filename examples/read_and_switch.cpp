// Reads every output of a device, then toggles output 1.
// Usage: read_and_switch URL USER PASSWORD
#include <iostream>
#include <kavlo/kavlo.hpp>

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  kavlo::Kavlo device(argv[1], {.auth_rw = kavlo::Credentials{argv[2], argv[3]}});
  std::cout << device.to_string() << '\n';
  for (const kavlo::OUTPUT& output : device.get_outputs())
    std::cout << kavlo::json_text(*output.ID) << ' ' << kavlo::action_name(output.Action) << '\n';
  device.set_output(1, kavlo::Kavlo::TOGGLE);
}
