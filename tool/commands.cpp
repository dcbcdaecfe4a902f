#include "tool/commands.hpp"

#include <ostream>
#include <vector>

#include "tool/arguments.hpp"
#include "tool/value_text.hpp"

namespace kavlo::cli {

namespace {

void step(const StepNote& note, std::string what) {
  if (note) {
    note(std::move(what));
  }
}

// A device's text as it is printed: on a terminal, a control character in it would act on the
// terminal (set its title, clear the screen) instead of being seen.
std::string shown(const std::string& text, DeviceText style) {
  return style == DeviceText::visible_controls ? visible_controls(text) : text;
}

// The delimiter is the user's own and stays as typed.
void print_row(std::ostream& out, const std::string& delim, const std::vector<std::string>& cells,
               DeviceText style) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) {
      line += delim;
    }
    line += shown(cells[i], style);
  }
  line += '\n';
  out << line;
}

// Characters, not bytes: a name in UTF-8 counts each code point once.
std::size_t character_count(const std::string& text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

constexpr std::size_t info_name_width = 18;

}  // namespace

void print_table(std::ostream& out, const GetRequest& args, DeviceText text,
                 const std::vector<OUTPUT>& records, const std::string& device) {
  const bool with_device = !device.empty();
  if (!args.no_header) {
    std::vector<std::string> names = {"id",      "State", "Action", "Delay", "Current",
                                      "PFactor", "Load",  "Energy", "Name"};
    if (with_device) {
      names.insert(names.begin(), "device");
    }
    print_row(out, args.delim, names, text);
  }
  for (const OUTPUT& record : records) {
    std::vector<std::string> cells = {value_text(record.ID),
                                      value_text(record.State),
                                      args.action_int ? std::to_string(to_int(record.Action))
                                                      : std::string(action_name(record.Action)),
                                      value_text(record.Delay),
                                      value_text(record.Current),
                                      value_text(record.PowerFactor),
                                      value_text(record.Load),
                                      value_text(record.Energy),
                                      value_text(record.Name)};
    if (with_device) {
      cells.insert(cells.begin(), device);
    }
    print_row(out, args.delim, cells, text);
  }
}

void print_info(std::ostream& out, const nlohmann::ordered_json& info, DeviceText text) {
  for (const auto& [name, value] : info.items()) {
    out << shown(name, text) << '\n';
    if (!value.is_object()) {
      out.flush();
      throw DocumentError("Device information member " + quoted_text(name, '"') +
                          " is not an object");
    }
    for (const auto& [inner_name, inner_value] : value.items()) {
      // Aligned by what the terminal shows: an escaped name is longer than the one sent.
      const std::string shown_name = shown(inner_name, text);
      const std::size_t length = character_count(shown_name);
      const std::size_t padding = length < info_name_width ? info_name_width - length : 0;
      out << "   " << shown_name << std::string(padding + 2, ' ')
          << shown(value_text(inner_value), text) << '\n';
    }
  }
}

std::vector<OUTPUT> read_outputs(JsonDevice& device, const std::vector<std::string>& id,
                                 const StepNote& note) {
  step(note, "reading the device's identity");
  device.init();
  step(note, "checking the output IDs");
  const std::vector<OutputId> ids = get_ids(id, device.NumOutputs);
  step(note, "reading the outputs");
  return device.get_outputs_filtered(ids).collect();
}

void command_get(JsonDevice& device, const GetRequest& args, std::ostream& out, DeviceText text,
                 const StepNote& note) {
  const std::vector<OUTPUT> records = read_outputs(device, args.id, note);

  step(note, "printing the table");
  print_table(out, args, text, records);
}

void command_set(JsonDevice& device, const std::vector<std::string>& id_and_action,
                 const StepNote& note) {
  command_set(device, SetRequest(id_and_action), note);
}

void command_set(JsonDevice& device, const SetRequest& request, const StepNote& note) {
  // The identity is read first, so an unreachable device is reported before any error in the
  // words.
  step(note, "reading the device's identity");
  device.init();
  step(note, "checking the output IDs and actions");
  const ActionMap actions = request.actions(device.NumOutputs);
  step(note, "switching the outputs");
  device.set_outputs(actions);
}

void command_info(JsonDevice& device, std::ostream& out, DeviceText text, const StepNote& note) {
  step(note, "reading the device information");
  const nlohmann::ordered_json info = device.get_info();
  step(note, "printing the device information");
  print_info(out, info, text);
}

}  // namespace kavlo::cli
