// Reads the outputs of a Kavlo device, switches some of them, and reads them again.
// Usage: switch_outputs URL USER PASSWORD ID ACTION [ID ACTION ...]
//   switch_outputs http://192.0.2.10 admin secret 1 OFF 2 ON
// ACTION is a name: OFF, ON, SHORT_OFF, SHORT_ON, TOGGLE, NOCHANGE or IGNORED.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <kavlo/kavlo.hpp>

namespace {

std::string text(const std::optional<nlohmann::ordered_json>& field) {
  return field ? kavlo::json_text(*field) : "-";
}

void print_outputs(kavlo::Kavlo& device) {
  for (const kavlo::OUTPUT& output : device.get_outputs()) {
    std::cout << text(output.ID) << ' ' << text(output.State) << ' '
              << kavlo::action_name(output.Action) << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 4) % 2 != 0) {
    std::cerr << "usage: switch_outputs URL USER PASSWORD ID ACTION [ID ACTION ...]\n";
    return 2;
  }
  try {
    kavlo::ActionMap actions;
    for (int i = 4; i + 1 < argc; i += 2) {
      const std::optional<kavlo::ACTION> action = kavlo::action_from_name(argv[i + 1]);
      if (!action) {
        std::cerr << "switch_outputs: no such action: " << argv[i + 1] << '\n';
        return 2;
      }
      actions.set(std::stoll(argv[i]), *action);
    }

    // Reads the device's identity at once; every call below is one exchange of its own.
    kavlo::Kavlo device(argv[1], {.auth_rw = kavlo::Credentials{argv[2], argv[3]}});
    std::cout << device << " with library " << kavlo::version << '\n';
    std::cout << "before:\n";
    print_outputs(device);
    device.set_outputs(actions);
    std::cout << "after:\n";
    print_outputs(device);
  } catch (const kavlo::KavloException& failure) {
    // The failures that Kavlo words itself: refused credentials, unknown outputs, bad replies.
    std::cerr << "switch_outputs: " << failure.what() << '\n';
    return 1;
  } catch (const std::exception& failure) {
    std::cerr << "switch_outputs: internal error: " << failure.what() << '\n';
    return 1;
  }
  return 0;
}
